/*
 * Models the reverberation and steady noise in each bin with per-hop recursions, fed from a ring
 * of past clean-power rows. Each hop, estimate() has to run before learnDecayRatio(): it reads the
 * oldest row as the late input, and the learner then overwrites that same row with the current
 * hop's clean power. The two form a loop, because the learned decayRatio scales the next
 * reverberation estimates, which the learner then compares with the measured power. The recursive
 * estimates themselves live in the caller's view, while the ring and the learned ratios live here.
 */
#include "analysis/ReverbEstimator.h"

#include "analysis/InterferenceTiming.h"
#include "platform/VectorTarget.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
constexpr float threeDb = 1.9952624f;
// Log-domain step per hop. A candidate is clamped to 1000, so one step is at most 0.002 x 6.9 =
// 0.0138, and climbing from ratio 1 to the upper limit of 10 takes at least 167 candidate hops.
constexpr float learnRate = 0.002f;
constexpr float minLogRatio = -3.4538777f; // ln 10^-1.5
constexpr float maxLogRatio = 2.3025851f;  // ln 10
} // namespace

void ReverbEstimator::prepare(int32_t bins, float hopSeconds)
{
    numBins = bins;
    lateDelayHops = lateDelayHopsFor(hopSeconds);
    earlyDelayHops = earlyDelayHopsFor(hopSeconds, lateDelayHops);
    fastCoefficient = onePole(hopSeconds, 0.006f);
    noiseCoefficient = onePole(hopSeconds, 0.6f);
    // Multiplied in once per hop: at 10 ms, 100 hops give 10^0.05 = 1.122, which is 0.5 dB.
    noiseGrowth = std::pow(10.0f, 0.5f * hopSeconds / 10.0f);

    const auto n = static_cast<std::size_t>(bins);
    // One row more than the late delay, so the newest row and the one lateDelayHops older exist
    // together.
    cleanPowerHistory.assign(n * static_cast<std::size_t>(lateDelayHops + 1), 0.0f);
    lastSmoothedPower.assign(n, 1e-10f);
    logDecayRatio.assign(n, 0.0f);
    decayRatio.assign(n, 1.0f);
    candidateBins.assign(n, 0);
    candidateRatios.assign(n, 0.0f);
    reset();
}

void ReverbEstimator::reset() noexcept
{
    std::fill(cleanPowerHistory.begin(), cleanPowerHistory.end(), 0.0f);
    std::fill(lastSmoothedPower.begin(), lastSmoothedPower.end(), 1e-10f);
    std::fill(logDecayRatio.begin(), logDecayRatio.end(), 0.0f);
    std::fill(decayRatio.begin(), decayRatio.end(), 1.0f);
    // Any start row would do, since all rows are zero; the first learnDecayRatio() writes the row
    // after this one.
    historyPos = 0;
}

void ReverbEstimator::resetView(const InterferenceView& view) noexcept
{
    // Separate from reset(), which leaves these recursive values as they are; a full restart needs
    // both calls.
    std::fill(view.fastPower.begin(), view.fastPower.end(), 1e-10f);
    std::fill(view.noiseFloor.begin(), view.noiseFloor.end(), 1e-10f);
    std::fill(view.noiseEstimate.begin(), view.noiseEstimate.end(), 1e-10f);
    std::fill(view.reverbEstimateA.begin(), view.reverbEstimateA.end(), 0.0f);
    std::fill(view.reverbEstimateB.begin(), view.reverbEstimateB.end(), 0.0f);
}

namespace
{
// The per-bin pass of estimate(), its arrays as unaliased parameters (the
// compiler takes the promise from parameters, not from local pointers), so
// it runs as one vector loop with a select for the noise estimate's
// condition; the arithmetic is the plain loop's, term for term.
[[gnu::always_inline]] inline void estimateBins(std::size_t n, const float* __restrict decayPerHop,
                                                const float* __restrict decayA, const float* __restrict decayB,
                                                const float* __restrict ratio, const float* __restrict lateRow,
                                                const float* __restrict earlyRow, const float* __restrict floors,
                                                const float* __restrict smoothedPower, const float* __restrict power,
                                                float* __restrict estimateA, float* __restrict estimateB,
                                                float* __restrict noiseEstimate, float* __restrict fast, float phi,
                                                float beta, float g) noexcept
{
    for (std::size_t k = 0; k < n; ++k)
    {
        const float a = decayPerHop[k];
        // The factor (1 - a) gives the recursion unit gain: with a = 0.9 and ratio 1, a constant
        // row x settles at 0.1 x decayA x / (1 - 0.9) = decayA x.
        const float c = (1.0f - a) * ratio[k];
        const float late = a * estimateA[k] + c * decayA[k] * lateRow[k];
        estimateA[k] = late;
        estimateB[k] = a * estimateB[k] + c * decayB[k] * earlyRow[k];

        // The noise estimate follows only while the power is explained, within
        // 3 dB, by reverberation and noise; otherwise it creeps up slowly.
        const float floor = floors[k];
        const float smoothed = smoothedPower[k];
        const float noise = noiseEstimate[k];
        const float followed = beta * noise + (1.0f - beta) * std::max(floor, smoothed - late);
        // With late 2, noise 1 and floor 0.5 the limit is about 5.99: a smoothed power of 5 pulls
        // the estimate toward 5 - 2 = 3, while 8 leaves it at 1.
        const float next = smoothed < threeDb * (late + std::max(noise, floor)) ? followed : noise;
        // The growth applies on both branches, so after a jump in noise too large to follow, the
        // limit itself still rises.
        noiseEstimate[k] = g * std::max(floor, next);

        fast[k] = phi * fast[k] + (1.0f - phi) * power[k];
    }
}

// 1-3-4-3-1 / 12 across frequency, edges clamped: the clamped edges apart,
// the inner bins read straight through; every bin is summed the same way.
[[gnu::always_inline]] inline void spreadBins(std::size_t n, const float* __restrict f, float* __restrict spread) noexcept
{
    // Signed, so that k - 2 can go below zero before the clamp and n = 0 gives last = -1, with
    // which none of the loops run.
    const auto last = static_cast<std::ptrdiff_t>(n) - 1;
    auto at = [f, last](std::ptrdiff_t i) { return f[std::clamp<std::ptrdiff_t>(i, 0, last)]; };
    auto spreadEdge = [&](std::ptrdiff_t k) {
        spread[k] = (1.0f / 12.0f) * at(k - 2) + 0.25f * at(k - 1) + (1.0f / 3.0f) * at(k) + 0.25f * at(k + 1) +
                    (1.0f / 12.0f) * at(k + 2);
    };
    // First bin whose k + 2 would pass the end. For n = 6 it is 4: bins 0, 1, 4 and 5 take the
    // clamped path, 2 and 3 the direct one.
    const std::ptrdiff_t innerEnd = std::max<std::ptrdiff_t>(2, last - 1);
    for (std::ptrdiff_t k = 0; k < std::min<std::ptrdiff_t>(2, last + 1); ++k)
        spreadEdge(k);
    for (std::ptrdiff_t k = 2; k < innerEnd; ++k)
        spread[k] = (1.0f / 12.0f) * f[k - 2] + 0.25f * f[k - 1] + (1.0f / 3.0f) * f[k] + 0.25f * f[k + 1] +
                    (1.0f / 12.0f) * f[k + 2];
    for (std::ptrdiff_t k = innerEnd; k <= last; ++k)
        spreadEdge(k);
}
} // namespace

// On AVX2 machines the per-bin passes run as 8-wide vector loops.
QUILLANE_AVX2_CLONE void ReverbEstimator::estimate(const InterferenceView& view, const DecayCurve& curve) noexcept
{
    const int32_t rows = lateDelayHops + 1;
    // historyPos is the newest row, so the next one round the ring is the oldest, lateDelayHops
    // older.
    const float* lateRow = historyRow((historyPos + 1) % rows);
    // The second modulo brings a negative index back into the ring: historyPos 0, delay 1 and 4
    // rows give -1, then 3.
    const float* earlyRow = historyRow(((historyPos - earlyDelayHops) % rows + rows) % rows);
    const auto n = static_cast<std::size_t>(numBins);
    estimateBins(n, curve.reverbDecayPerHop.data(), curve.reverbDecayA.data(), curve.reverbDecayB.data(),
                 decayRatio.data(), lateRow, earlyRow, view.noiseFloor.data(), view.smoothedPower.data(),
                 view.powerSpectrum.data(), view.reverbEstimateA.data(), view.reverbEstimateB.data(),
                 view.noiseEstimate.data(), view.fastPower.data(), fastCoefficient, noiseCoefficient, noiseGrowth);
    // Needs the fastPower just updated above.
    spreadBins(n, view.fastPower.data(), view.fastPowerSpread.data());
}

void ReverbEstimator::learnDecayRatio(const InterferenceView& view, std::span<const float> suppressionGain) noexcept
{
    const int32_t rows = lateDelayHops + 1;
    const int32_t written = (historyPos + 1) % rows;
    float* clean = historyRow(written);
    const auto n = static_cast<std::size_t>(numBins);
    for (std::size_t k = 0; k < n; ++k)
        clean[k] = suppressionGain[k] * suppressionGain[k] * view.powerSpectrum[k];

    // Candidates: cut by more than about 10 dB, decaying, and well above the floor.
    int32_t count = 0;
    for (std::size_t k = 0; k < n; ++k)
    {
        const float power = view.powerSpectrum[k];
        // A gain of 0.3 passes the first test (0.09 < 0.1), 0.32 does not. The second test needs
        // the previous hop's smoothed power, which is why lastSmoothedPower is replaced only after
        // this loop.
        if (0.1f * power > clean[k] && lastSmoothedPower[k] > view.smoothedPower[k] && power > 4.0f * view.noiseFloor[k])
        {
            const float ratio = (view.smoothedPower[k] - view.noiseFloor[k]) / std::max(1e-12f, view.reverbEstimateA[k]);
            candidateBins[count] = static_cast<int32_t>(k);
            // The lower bound also catches a smoothed power at or below the floor, whose ratio is
            // zero or negative and has no logarithm.
            candidateRatios[count] = std::clamp(ratio, 0.001f, 1000.0f);
            ++count;
        }
    }

    std::copy(view.smoothedPower.begin(), view.smoothedPower.end(), lastSmoothedPower.begin());

    // Only candidates pay for a log and an exp; other bins keep their ratio. In the log domain a
    // ratio of 2 and one of 0.5 cancel, and the clamp keeps decayRatio between about 0.032 and 10.
    for (int32_t i = 0; i < count; ++i)
    {
        const auto k = static_cast<std::size_t>(candidateBins[i]);
        logDecayRatio[k] = std::clamp(logDecayRatio[k] + learnRate * std::log(candidateRatios[i]), minLogRatio, maxLogRatio);
        decayRatio[k] = std::exp(logDecayRatio[k]);
    }

    historyPos = written;
}
} // namespace quillane
