#include "analysis/PitchEstimator.h"

#include "analysis/BinMath.h"
#include "analysis/HopCounter.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
void PitchEstimator::prepare(int fftSize, double sampleRate)
{
    const auto rate = static_cast<float>(sampleRate);
    binHz = rate / static_cast<float>(fftSize);
    half = fftSize / 2;
    fmax = std::min(0.45f * rate, 4000.0f);
    limit = static_cast<int>((350.0f + fmax) / binHz) + 4;
    count = limit <= half ? limit : half + 1;
    logPower.assign(static_cast<std::size_t>(half + 1), 0.0f);

    candidateCount = 0;
    for (float f = lowestCandidateHz; f <= highestCandidateHz && candidateCount < maxCandidates; f *= candidateRatio)
        candidateHz[candidateCount++] = f;

    combIndex.assign(static_cast<std::size_t>(maxCandidates * maxHarmonics * 3), 0);
    combFraction.assign(combIndex.size(), 0.0f);
    // Where each candidate's comb reads: at every harmonic below fmax (30 at
    // most) and half-way to its neighbours, in bins.
    for (int c = 0; c < candidateCount; ++c)
    {
        const float f = candidateHz[static_cast<std::size_t>(c)];
        int harmonics = 0;
        if (!(fmax <= f))
        {
            auto at = static_cast<std::size_t>(c * maxHarmonics * 3);
            const float halfStep = 0.5f * f;
            for (float m = f;; m += f, at += 3)
            {
                placeRead(at, m / binHz);
                placeRead(at + 1, (m - halfStep) / binHz);
                placeRead(at + 2, (m + halfStep) / binHz);
                ++harmonics;
                if (!(m + f < fmax) || harmonics >= maxHarmonics)
                    break;
            }
        }
        combHarmonics[static_cast<std::size_t>(c)] = harmonics;
    }

    reset();
}

void PitchEstimator::reset() noexcept
{
    pitchCounter = 0;
    pitch = 0.0f;
    clarity = 0.0f;
}

void PitchEstimator::advanceHop(std::span<const float> fastPower) noexcept
{
    pitchCounter = advanceHopCounter(pitchCounter);
    if (pitchCounter % hopsPerEstimate == 0)
        estimatePitch(fastPower);
}

void PitchEstimator::estimatePitch(std::span<const float> fastPower) noexcept
{
    float* const lp = logPower.data();
    // In bels, by the vector logarithm (a not-a-number counts as the floor,
    // as in std::max(1e-20f, p)).
    binmath::decibels(fastPower.data(), lp, static_cast<std::size_t>(count), 1.0f, 1e-20f);
    if (limit <= half)
        binmath::decibels(fastPower.data() + half, lp + half, 1, 1.0f, 1e-20f);

    float best = 0.0f;
    int chosen = -1;
    scoreCandidates();
    for (int c = 0; c < candidateCount; ++c)
    {
        const float s = scores[static_cast<std::size_t>(c)];
        // A score that is not a number never compares greater, so it is never chosen.
        if (s > best)
        {
            best = s;
            chosen = c;
        }
    }

    // An odd multiple of the pitch scores about as well as the pitch itself
    // (its harmonics still sit on peaks and its midpoints in troughs), and on
    // the candidate grid a low pitch lines up less well with its upper
    // harmonics than such a multiple does. So a candidate near chosen/k that
    // still holds half of the best contrast is the pitch; a sub-octave of the
    // true pitch puts every other harmonic in a trough and never qualifies.
    if (chosen >= 0)
    {
        const float stepsPerLog = 1.0f / std::log(candidateRatio);
        for (int k = maxSubharmonic; k >= 2; --k)
        {
            const int centre = chosen - static_cast<int>(std::lround(std::log(static_cast<float>(k)) * stepsPerLog));
            int found = -1;
            for (int c = std::max(0, centre - 1); c <= std::min(candidateCount - 1, centre + 1); ++c)
                if (scores[static_cast<std::size_t>(c)] >= subharmonicShare * best
                    && (found < 0 || scores[static_cast<std::size_t>(c)] > scores[static_cast<std::size_t>(found)]))
                    found = c;
            if (found >= 0)
            {
                chosen = found;
                best = scores[static_cast<std::size_t>(found)];
                break;
            }
        }
    }
    pitch = chosen >= 0 ? candidateHz[static_cast<std::size_t>(chosen)] : 0.0f;
    clarity = std::min(1.0f, std::max(0.0f, best));
}

// A read at bin position x: its bin and the fraction to the next, or -1 at
// and above the top bin (which is then read as it stands).
void PitchEstimator::placeRead(std::size_t at, float x) noexcept
{
    const int i = static_cast<int>(x);
    combIndex[at] = i + 1 > half ? -1 : i;
    combFraction[at] = x - static_cast<float>(i);
}

// Each candidate sums the contrast of its harmonics in order; where they are
// read (and how many there are) was found at preparation. Four candidates
// at a time, so that their four sums run side by side.
void PitchEstimator::scoreCandidates() noexcept
{
    const float* const lp = logPower.data();
    const float top = lp[half];
    const int* const index = combIndex.data();
    const float* const fraction = combFraction.data();
    const auto read = [lp, top, index, fraction](std::size_t at) noexcept {
        const int i = index[at];
        return i < 0 ? top : lp[i] + (lp[i + 1] - lp[i]) * fraction[at];
    };
    const auto contrast = [&read](std::size_t at) noexcept {
        const float peak = read(at);
        const float below = read(at + 1);
        const float above = read(at + 2);
        return peak - 0.5f * (below + above);
    };
    const auto first = [](int c) noexcept { return static_cast<std::size_t>(c * maxHarmonics * 3); };
    const auto harmonicsOf = [this](int c) noexcept { return combHarmonics[static_cast<std::size_t>(c)]; };
    const auto finish = [&](int c, float sum) noexcept {
        const int harmonics = harmonicsOf(c);
        scores[static_cast<std::size_t>(c)] = harmonics == 0 ? 0.0f : sum / static_cast<float>(harmonics);
    };
    constexpr int group = 4;
    int c = 0;
    for (; c + group <= candidateCount; c += group)
    {
        std::array<float, group> sum {};
        std::array<std::size_t, group> at {};
        int common = maxHarmonics;
        for (int j = 0; j < group; ++j)
        {
            at[static_cast<std::size_t>(j)] = first(c + j);
            common = std::min(common, harmonicsOf(c + j));
        }
        for (int h = 0; h < common; ++h)
            for (std::size_t j = 0; j < group; ++j)
            {
                sum[j] += contrast(at[j]);
                at[j] += 3;
            }
        for (int j = 0; j < group; ++j)
        {
            float s = sum[static_cast<std::size_t>(j)];
            std::size_t r = at[static_cast<std::size_t>(j)];
            for (int h = common; h < harmonicsOf(c + j); ++h, r += 3)
                s += contrast(r);
            finish(c + j, s);
        }
    }
    for (; c < candidateCount; ++c)
    {
        float s = 0.0f;
        std::size_t r = first(c);
        for (int h = 0; h < harmonicsOf(c); ++h, r += 3)
            s += contrast(r);
        finish(c, s);
    }
}
} // namespace quillane
