// The feedback reducer's spectral front end: levels, instantaneous-frequency
// deviations, level histories, the analysed range, the usable pitch, the peak
// map and the block-maximum index, with the helpers the decisions read.

#include "feedback/FeedbackReducer.h"

#include "analysis/BinMath.h"
#include "feedback/FeedbackReducerKernels.h"
#include "feedback/ReducerPhaseKernel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillane
{
namespace
{
constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;
// Added to each power before the logarithm, so that an empty bin reads about -200 dB and not minus
// infinity.
constexpr float powerFloor = 1e-20f;
} // namespace

// Only the power sum is computed before the check, so a false return leaves the levels, rings and
// peak map as the previous hop left them.
bool FeedbackReducer::analyseSpectrum(const float* spectrum, const float* power, float f0Hz, float clarity) noexcept
{
    auto& f = frontEnd;
    const int n = numBins;

    // The power sum first, so that nothing of a broken hop enters the rings.
    const double sum = sumOfPowers(power, n);
    // Narrowed before the check, so that a sum finite in double but beyond the float range is
    // refused as well.
    const float sumAsFloat = static_cast<float>(sum);
    if (!std::isfinite(sumAsFloat))
        return false;
    f.powerSum = sum;
    f.totalLevelDb = 10.0f * std::log10(sumAsFloat + powerFloor);
    hopPower = power;

    // Spectrum, levels and the deviation row: the phases and deviations in a
    // vector pass, the levels through the vector logarithm.
    float* deviation = f.deviationRing.data() + static_cast<std::size_t>(f.deviationPos) * n;
    // Phase is counted in radians per hop. With fftSize four times hopSize, the advance is a
    // quarter turn per bin, and one radian of deviation is worth 4 / (2 pi), about 0.64 bin widths
    // in Hz.
    const float expectedAdvance = -twoPi * static_cast<float>(hopSize) / static_cast<float>(fftSize);
    const float toHz = static_cast<float>(fftSize) / (static_cast<float>(hopSize) * twoPi) * binHz;
    reducerPhaseStep(spectrum, expectedAdvance, toHz, { f.phase.data(), f.prevPhase.data(), deviation }, n);
    float* const levelDb = f.levelDb.data();
    for (int k = 0; k < n; ++k)
    {
        f.spectrumRe[k] = spectrum[2 * k];
        f.spectrumIm[k] = spectrum[2 * k + 1];
        levelDb[k] = power[k] + powerFloor;
    }
    binmath::log10Of(levelDb, levelDb, static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
        levelDb[k] *= 10.0f;

    // Level history for the network's lag features.
    if (config.trigOn != 0)
    {
        // Advanced before the write, so historyPos names the newest row. deviationPos and
        // recentPos advance after theirs and name the next row to overwrite.
        f.historyPos = (f.historyPos + 1) % historyRowCount;
        std::copy(f.levelDb.begin(), f.levelDb.end(), f.historyRows.begin() + static_cast<std::ptrdiff_t>(f.historyPos) * n);
        f.historyTotals[f.historyPos] = f.totalLevelDb;
    }

    f.deviationPos = (f.deviationPos + 1) % deviationRowCount;
    f.deviationFill = std::min(f.deviationFill + 1, deviationRowCount);

    // Analysed range, usable pitch, the comparison with 15 hops back.
    f.frames = std::clamp(config.jitterFrames, 4, deviationRowCount);
    // The range is half open, kLo to kHi - 1. Its limits leave room for the 8 bins that mean12 and
    // the peak map read on either side.
    f.kLo = std::max(9, static_cast<int>(config.lowHz / binHz));
    f.kHi = std::min(n - 10, static_cast<int>(std::min(config.highHz / binHz, 1e9f)));
    f.f0Eff = (config.usePitch != 0 && clarity >= 0.5f) ? f0Hz : 0.0f;
    // Only a NaN differs from itself; it becomes 0, the same value as no usable pitch.
    if (!(f.f0Eff == f.f0Eff))
        f.f0Eff = 0.0f;
    // The slot at recentPos still holds the oldest stored hop here. storeRecentLevels overwrites
    // it, so it must run after the last use of oldRow.
    f.levelChangeDb = f.totalLevelDb - f.recentTotals[f.recentPos];
    f.oldRow = f.recentRows.data() + static_cast<std::size_t>(f.recentPos) * n;
    maxCutDb = 0.0f;
    maxActiveCutDb = 0.0f;
    growFlag = 0;
    prevJitterCount = jitterCount;
    jitterCount = 0;

    // Peak map over the analysed range.
    if (f.kLo < f.kHi)
    {
        // At least 3 dB looser than the candidate limit and never above 8 dB: a limit of 9 gives
        // 6, a limit of 12 gives 8.
        const float minProminence = std::min(config.candidateProminenceDb - 3.0f, 8.0f);
        markReducerPeaks(f.levelDb.data(), f.isPeak.data(), f.kLo, f.kHi, minProminence);
    }
    // octaveMax answers from this index, so it is built once the levels are final.
    f.levelIndex.build(f.levelDb.data(), n);
    return true;
}

void FeedbackReducer::storeRecentLevels() noexcept
{
    auto& f = frontEnd;
    std::copy(f.levelDb.begin(), f.levelDb.end(),
              f.recentRows.begin() + static_cast<std::ptrdiff_t>(f.recentPos) * numBins);
    f.recentTotals[f.recentPos] = f.totalLevelDb;
    f.recentPos = (f.recentPos + 1) % recentRowCount;
}

// Averages decibels, not powers, and skips k and its two nearest bins on each side, so that a
// narrow peak does not lift its own background. Needs 8 bins on either side of k.
float FeedbackReducer::mean12(int k) const noexcept
{
    const float* l = frontEnd.levelDb.data();
    float sum = 0.0f;
    for (int j = 3; j <= 8; ++j)
        sum += l[k - j] + l[k + j];
    return sum / 12.0f;
}

float FeedbackReducer::near3(int k) const noexcept
{
    const float* l = frontEnd.levelDb.data();
    return std::max({ l[k - 1], l[k], l[k + 1] });
}

float FeedbackReducer::oldNear3(int k) const noexcept
{
    const float* l = frontEnd.oldRow;
    return std::max({ l[k - 1], l[k], l[k + 1] });
}

// For k = 100 the range is bins 70 to 140, k itself included.
float FeedbackReducer::octaveMax(int k) const noexcept
{
    const int lo = std::max(1, static_cast<int>(0.7f * static_cast<float>(k)));
    const int hi = std::min(numBins - 1, static_cast<int>(1.4f * static_cast<float>(k)));
    return frontEnd.levelIndex.rangeMax(lo, hi);
}

// Takes up to 25 bins around k out of the hop's power sum. It reads the caller's power array
// through hopPower, which must still hold this hop. Rounding can leave a tiny negative rest, hence
// the limit at 0.
float FeedbackReducer::restLevelDb(int k) const noexcept
{
    double rest = frontEnd.powerSum;
    const int lo = std::max(0, k - 12);
    const int hi = std::min(numBins - 1, k + 12);
    for (int j = lo; j <= hi; ++j)
        rest -= hopPower[j];
    return 10.0f * std::log10(static_cast<float>(std::max(0.0, rest)) + powerFloor);
}

float FeedbackReducer::windowMax(int c) const noexcept
{
    float m = emptyDb;
    if (c - 1 >= 2 && c - 1 < numBins)
        m = std::max(m, level(c - 1));
    if (c >= 0 && c < numBins)
        m = std::max(m, level(c));
    if (c + 1 >= 0 && c + 1 < numBins)
        m = std::max(m, level(c + 1));
    return m;
}

void FeedbackReducer::jitter(int k, float& mu, float& sigma) const noexcept
{
    const auto& f = frontEnd;
    const int frames = f.frames;
    float values[deviationRowCount];
    float sum = 0.0f;
    for (int i = 0; i < frames; ++i)
    {
        // Counts back from the newest row. The added multiple keeps the left side of the remainder
        // from going negative: at deviationPos 0, i = 0 gives the last row.
        const int row = (f.deviationPos - 1 - i + 2 * deviationRowCount) % deviationRowCount;
        values[i] = f.deviationRing[static_cast<std::size_t>(row) * numBins + k];
        sum += values[i];
    }
    mu = sum / static_cast<float>(frames);
    float squares = 0.0f;
    for (int i = 0; i < frames; ++i)
        squares += (values[i] - mu) * (values[i] - mu);
    // Divides by the number of frames, not one less: deviations 1, 1, 3, 3 give mu 2 and sigma 1.
    sigma = std::sqrt(squares / static_cast<float>(frames));
}
} // namespace quillane
