/*
 * Finds narrow lines that keep ringing while the rest of the band falls silent, and sets
 * gapLineArmed once such a line has recurred in enough pauses. processHop() takes one power
 * spectrum per call: it detects a pause by comparing the band's level, less its strongest peak,
 * with a falling hold, then tests the bins in decibels. A bin that passes on six hops goes to
 * count(), which carries a tally from pause to pause. prepare() has to come first, as it sizes the
 * per-bin vectors and sets the band from lo to hi.
 */
#include "feedback/GapLineDetector.h"

#include "analysis/BinMath.h"
#include "analysis/SpectrumAnalysis.h"
#include "dsp/EngineSettings.h"
#include "platform/VectorTarget.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quillane
{
namespace
{
constexpr int hopsToCount = 6;

float levelDb(float power) noexcept
{
    return 10.0f * std::log10(power + 1e-20f);
}

float peakOfThreeDb(std::span<const float> p, int m) noexcept
{
    const int n = static_cast<int>(p.size());
    float b = 0.0f;
    for (int i = m - 1; i <= m + 1; ++i)
        if (i >= 0 && i < n)
            b = std::max(b, p[static_cast<std::size_t>(i)]);
    return levelDb(b);
}
} // namespace

void GapLineDetector::prepare(int bins, double sampleRate, int fftSize)
{
    numBins = bins;
    const double binHz = sampleRate / fftSize;
    // At 48 kHz and 4096 points a bin is 11.72 Hz wide, so lo is 14 and 12 kHz falls on bin 1024.
    // hi is exclusive; its margin of ten bins keeps the k + 8 reads of isIsolatedLine() inside the
    // spectrum.
    lo = std::max(3, static_cast<int>(std::ceil(160.0 / binHz)));
    hi = std::min(numBins - 10, static_cast<int>(12000.0 / binHz));
    const auto n = static_cast<std::size_t>(numBins);
    gapHeldLevelDb.assign(n, emptyDb);
    gapRunHops.assign(n, 0.0f);
    lineHits.assign(n, 0.0f);
    lineCountTime.assign(n, neverCounted);
    lineGapId.assign(n, -1);
    gapLevelDb.assign(n, emptyDb);
    reset();
}

void GapLineDetector::reset() noexcept
{
    gapHeldDb = emptyDb;
    clockHops = 0;
    inGap = false;
    gapIndex = 0;
    gapLineArmed = false;
    std::fill(gapHeldLevelDb.begin(), gapHeldLevelDb.end(), emptyDb);
    std::fill(gapRunHops.begin(), gapRunHops.end(), 0.0f);
    std::fill(lineHits.begin(), lineHits.end(), 0.0f);
    std::fill(lineCountTime.begin(), lineCountTime.end(), neverCounted);
    // Inside a pause gapIndex is at least 1, so -1 matches none.
    std::fill(lineGapId.begin(), lineGapId.end(), -1);
}

void GapLineDetector::processHop(std::span<const float> power, std::span<const float> noiseFloor,
                                 const EngineSettings& settings, float hopSeconds) noexcept
{
    const auto n = static_cast<std::size_t>(numBins);
    // The negated comparisons also turn away a not-a-number setting. Returning here leaves holds,
    // runs and clock as they were.
    if (! (settings.gapLineCount > 0.0f) || ! (settings.engineActive > 0.0f) || numBins == 0
        || gapHeldLevelDb.size() != n || gapRunHops.size() != n || power.size() < n || noiseFloor.size() < n
        || hi <= lo)
        return;
    const auto P = [&](int k) { return power[static_cast<std::size_t>(k)]; };

    // Broadband level of the band without its strongest peak: a line that
    // rings on must not hold the gap open by itself.
    double sum = 0.0;
    int kp = lo;
    for (int k = lo; k < hi; ++k)
    {
        sum += P(k);
        if (P(k) > P(kp))
            kp = k;
    }
    const double rest = sum - P(kp - 1) - P(kp) - P(kp + 1);
    const float level = 10.0f * std::log10(static_cast<float>(std::max(rest, 1e-20)));

    // The hold rises at once and falls 60 dB per second. With gapDepthDb at 20, a drop from -20 to
    // -60 dB opens a pause that closes about a third of a second later, when the hold has come
    // down to -40 dB.
    gapHeldDb = std::max(gapHeldDb - 60.0f * hopSeconds, level);
    clockHopSeconds = hopSeconds;
    ++clockHops;

    const bool gap = gapHeldDb - settings.gapDepthDb >= level;
    if (gap && ! inGap)
        ++gapIndex;
    inGap = gap;

    // Has to precede the steps below, which read this hop's gapLevelDb.
    levelsInDb(power.data());

    const float fall = 20.0f * hopSeconds;
    if (! gap)
    {
        holdLevels(fall);
        return;
    }

    const float mx = loudestLevel();

    for (int k = lo; k < hi; ++k)
    {
        const auto i = static_cast<std::size_t>(k);
        // Taken before the update, so the stay test measures the drop from the level held up to
        // the previous hop.
        const float held = gapHeldLevelDb[i];
        gapHeldLevelDb[i] = std::max(held - fall, gapLevelDb[i]);
        if (lineGapId[i] == gapIndex)
        {
            gapRunHops[i] = 0.0f;
            continue;
        }
        const float l = gapLevelDb[i];
        // A candidate is within 6 dB of the loudest bin, has not dropped more than gapLineStayDb
        // below its hold, and has at least 100 times (20 dB) the noise floor's power.
        if (l < mx - 6.0f || l < held - settings.gapLineStayDb || ! (P(k) >= 100.0f * noiseFloor[i]))
        {
            gapRunHops[i] = 0.0f;
            continue;
        }
        // Not a local peak: the run neither grows nor restarts.
        if (P(k - 1) > P(k) || P(k + 1) > P(k))
            continue;
        if (! isIsolatedLine(power, k, settings))
        {
            gapRunHops[i] = 0.0f;
            continue;
        }
        gapRunHops[i] += 1.0f;
        if (gapRunHops[i] >= static_cast<float>(hopsToCount))
            count(k, settings);
    }
}

// The band's levels in decibels, in vector passes: the power plus the
// floor, its logarithm, the scale.
QUILLANE_AVX2_CLONE void GapLineDetector::levelsInDb(const float* power) noexcept
{
    float* const __restrict out = gapLevelDb.data();
    for (int k = lo; k < hi; ++k)
        out[k] = power[k] + 1e-20f;
    const auto n = static_cast<std::size_t>(hi - lo);
    binmath::log10Of(out + lo, out + lo, n);
    for (int k = lo; k < hi; ++k)
        out[k] = 10.0f * out[k];
}

// Used outside pauses. Clearing the runs means the six hops have to fall within a single pause.
QUILLANE_AVX2_CLONE void GapLineDetector::holdLevels(float fall) noexcept
{
    float* const __restrict held = gapHeldLevelDb.data();
    float* const __restrict run = gapRunHops.data();
    const float* const __restrict level = gapLevelDb.data();
    for (int k = lo; k < hi; ++k)
    {
        held[k] = std::max(held[k] - fall, level[k]);
        run[k] = 0.0f;
    }
}

// The loudest level of the band, in lanes of its own: a maximum does not
// depend on the order it is taken in (a not-a-number never replaces it, in
// any lane).
QUILLANE_AVX2_CLONE float GapLineDetector::loudestLevel() const noexcept
{
    const float* const __restrict level = gapLevelDb.data();
    constexpr int lanes = 8;
    std::array<float, lanes> loudest;
    loudest.fill(emptyDb);
    int k = lo;
    for (; k + lanes <= hi; k += lanes)
        for (int j = 0; j < lanes; ++j)
            loudest[j] = loudest[j] < level[k + j] ? level[k + j] : loudest[j];
    float mx = emptyDb;
    for (; k < hi; ++k)
        mx = std::max(mx, level[k]);
    for (const float x : loudest)
        mx = std::max(mx, x);
    return mx;
}

bool GapLineDetector::isIsolatedLine(std::span<const float> power, int k, const EngineSettings& settings) const noexcept
{
    const auto P = [&](int j) { return power[static_cast<std::size_t>(j)]; };
    const float l = gapLevelDb[static_cast<std::size_t>(k)];

    // Prominence over the neighbourhood three to eight bins away.
    float around = 0.0f;
    int terms = 0;
    // The nearest two bins on each side are skipped, as the line can spread into them. Bin 0 and
    // below are left out too: k = 5 gives six terms above and two below, hence the running count.
    for (int j = 3; j <= 8; ++j)
    {
        around += levelDb(P(k + j));
        ++terms;
        if (k - j >= 1)
        {
            around += levelDb(P(k - j));
            ++terms;
        }
    }
    if (l - around / static_cast<float>(terms) < 12.0f)
        return false;

    // A harmonic family (the octave above or below, the twelfth below) near
    // the line's level marks a voice or an instrument, not a loop.
    const float limit = l - settings.gapHarmonicMarginDb;
    const auto bins = power.first(static_cast<std::size_t>(numBins));
    if (2 * k + 1 < numBins && peakOfThreeDb(bins, 2 * k) >= limit)
        return false;
    // The three-bin search makes up for the integer halving: k = 101 looks at bins 49 to 51,
    // around 50.5.
    if (k >= 6 && peakOfThreeDb(bins, k / 2) >= limit)
        return false;
    if (k >= 9 && peakLevelDb(bins, static_cast<unsigned>(k / 3)) >= limit)
        return false;
    return true;
}

void GapLineDetector::count(int k, const EngineSettings& settings) noexcept
{
    const auto i = static_cast<std::size_t>(k);
    gapRunHops[i] = 0.0f;

    // The tally may be taken over from a neighbour: a loop drifts by a bin
    // between pauses.
    double t0 = neverCounted;
    float hits = 0.0f;
    for (int j = k - 1; j <= k + 1; ++j)
    {
        const auto b = static_cast<std::size_t>(j);
        // Neighbours already handled in this pause are passed over, so a hit is not built on a hit
        // from the same pause. Among the others, the latest counted bin supplies the tally.
        if (lineGapId[b] != gapIndex && lineCountTime[b] > t0)
        {
            t0 = lineCountTime[b];
            hits = lineHits[b];
        }
    }
    lineGapId[i] = gapIndex;

    const double now = clockSeconds();
    const double dt = now - t0;
    // Too soon after the last hit: none is added, and the time stays at t0 rather than now, so the
    // spacing is still measured from that hit.
    if (dt < 1.0)
    {
        lineCountTime[i] = std::max(lineCountTime[i], t0);
        return;
    }
    // With a window of 20 s and gapLineCount at 3, hits at 0, 4 and 9 s give 1, 2 and 3 and arm
    // the detector. A hit 20 s or more after the last starts again at 1.
    lineHits[i] = dt < static_cast<double>(settings.gapLineWindowSec) ? hits + 1.0f : 1.0f;
    lineCountTime[i] = now;
    if (lineHits[i] >= settings.gapLineCount)
        gapLineArmed = true;
}
} // namespace quillane
