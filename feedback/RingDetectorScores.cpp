// Analysis pass, first half: levels, candidates and the ring and tone scores.
#include "feedback/RingDetector.h"
#include "feedback/RingDetectorKernels.h"

#include "analysis/BinMath.h"

#include <algorithm>
#include <cmath>

namespace quillane {

// Prepares what updateScores reads, so it has to run first in a pass: the levels in dB, their
// range index, the mean deviations and the candidate flags.
void RingDetector::updateLevelsAndCandidates (PassContext& pass) noexcept
{
    float* level = bins.levelDb.data();
    const float* smoothed = bins.smoothedPower.data();
    for (int k = 0; k < numBins; ++k)
        level[k] = smoothed[k] + 1e-20f;
    // Works in place and leaves plain log10 values; the next call makes them dB and finds the
    // loudest. The index is built after that, or its maxima would be on another scale.
    binmath::log10Of (level, level, static_cast<size_t> (numBins));
    pass.globalMax = scaleLevelsAndFindLargest (level, numBins, -200.0f);
    levelIndex.build (level, numBins);

    float* row = bins.deviationRing.data() + static_cast<size_t> (ringRow * numBins);
    float* deviationSum = bins.deviationSum.data();
    const float perHop = 1.0f / static_cast<float> (passHops);
    for (int k = 0; k < numBins; ++k)
    {
        // The sum gathered over the pass becomes a mean per hop in the current row and starts
        // again from 0.
        row[k] = deviationSum[k] * perHop;
        deviationSum[k] = 0.0f;
    }
    // After the step ringRow points at the oldest row, the one overwritten next.
    ringRow = (ringRow + 1) % RingBinState::deviationRows;

    // Below bin 9 a local maximum is a candidate as it stands; from there on
    // the vector pass adds the prominence test.
    int32_t* candidate = bins.candidate.data();
    // A scan from 4 to 200 gives 4 to 8 to the scalar loop and the rest to the vector pass. If the
    // scan ends at 6, vectorFirst is 6 and the vector pass gets an empty range.
    const int vectorFirst = std::min (scanHi, std::max (scanLo, 9));
    markRingCandidates (level, candidate, vectorFirst, scanHi, pass.forcedCandidates);
    for (int k = scanLo; k < vectorFirst; ++k)
    {
        const bool localMax = ! (level[k] < level[k - 1]) && ! (level[k] < level[k + 1]);
        bool isCandidate = localMax;
        if (k >= 9 && localMax && ! pass.forcedCandidates)
        {
            float sum = 0.0f;
            for (int d = 3; d <= 8; ++d)
                sum += level[k - d] + level[k + d];
            isCandidate = level[k] - sum / 12.0f > 16.0f;
        }
        candidate[k] = isCandidate ? 1 : 0;
    }
}

// Looks for other partials at the places where they would lie if k belonged to a harmonic series.
// A partner counts when it is louder than x less ringHarmonicRangeDb.
bool RingDetector::isHarmonic (int k, float x) const noexcept
{
    const float* level = bins.levelDb.data();
    const float threshold = x - config.ringHarmonicRangeDb;
    const auto partner = [&] (int j) {
        float best = -200.0f;
        // One bin either side allows for rounding. Beyond the top of the spectrum the loop is
        // empty and the level stays at -200.
        for (int i = std::max (2, j - 1); i <= std::min (numBins - 1, j + 1); ++i)
            best = std::max (best, level[i]);
        return best > threshold;
    };
    // The distance to the next lower partial is the fundamental itself, which must be at least 70
    // Hz.
    const auto spacingOk = [&] (int lower) { return static_cast<float> (k - lower) * binHz >= 70.0f; };

    if (partner (2 * k))
        return true;
    if (k >= 6 && partner (k / 2))
        return true;
    // k as the 2nd, 3rd and 4th harmonic of a lower fundamental.
    const int above2 = (3 * k + 1) / 2, below2 = (k + 1) / 2;
    // The divisions round to the nearest bin. For k = 100 the pairs are 150 and 50 here, then 133
    // and 67, then 125 and 75; both partners of a pair must be present.
    if (above2 < numBins - 1 && spacingOk (below2) && partner (above2) && partner (below2))
        return true;
    const int above3 = (4 * k + 1) / 3, below3 = (2 * k + 1) / 3;
    if (above3 < numBins - 1 && spacingOk (below3) && partner (above3) && partner (below3))
        return true;
    const int above4 = (5 * k + 2) / 4, below4 = (3 * k + 2) / 4;
    return above4 < numBins - 1 && spacingOk (below4) && partner (above4) && partner (below4);
}

// The scores are leaky sums that lose 4 % per pass: a constant weight of 1 settles at 1 / 0.04 =
// 25. The growth and steady counts instead drop to 0 as soon as their condition breaks.
void RingDetector::updateScores (PassContext& pass) noexcept
{
    const float* level = bins.levelDb.data();
    const float* oldest = bins.historyRow (historyRow);
    const int32_t* candidate = bins.candidate.data();
    const bool steadyLineTest = config.ringSteadyPasses >= 1 && config.ringProbeDepthDb > 0.0f;

    for (int k = scanLo; k < scanHi; ++k)
    {
        const auto i = static_cast<size_t> (k);
        if (candidate[k] == 0)
        {
            bins.growPasses[i] = 0.0f;
            bins.growSum[i] = 0.0f;
            bins.steadyPasses[i] = 0.0f;
            bins.ringScore[i] *= 0.96f;
            bins.toneScore[i] *= 0.96f;
            continue;
        }

        const float x = level[k];
        float wr = 0.0f;
        float wt = 0.0f;
        bool scored = false;
        bool localMax = false;
        float ref = -200.0f;
        float steadyLine = 0.0f;
        if (! (x < level[k - 1]) && ! (x < level[k + 1]))
        {
            localMax = true;
            // For k = 100 the reference is the loudest level from about bin 70 to 140. More than
            // 30 dB under it the prominence is not computed, and its 0 fails the test below.
            const int a = std::max (1, static_cast<int> (0.7f * static_cast<float> (k)));
            const int b = std::min (numBins - 1, static_cast<int> (1.4f * static_cast<float> (k)));
            ref = levelIndex.rangeMax (a, b);
            const float p = x > ref - 30.0f ? mirroredProminence (k, 0) : 0.0f;
            if (x > ref - 30.0f && p > 16.0f)
            {
                scored = true;
                const float jit = jitterOverRows (k, RingBinState::deviationRows);
                // The jitter limit widens from 1 to ringSteadyLimitMax over 6 dB of prominence:
                // with a maximum of 3, a peak 3 dB past the start gets 2.
                const float limit = 1.0f + (config.ringSteadyLimitMax - 1.0f)
                                               * std::clamp ((p - config.ringSteadyProminenceDb) / 6.0f, 0.0f, 1.0f);
                const bool steady = jit < limit;
                const float w = steady ? 1.0f : 0.1f;

                const bool harmonic = isHarmonic (k, x);
                bins.harmonic[i] = harmonic ? 1 : 0;
                wr = harmonic ? config.ringHarmonicScoreFactor * w : w;
                wt = w;

                // Compared with the loudest of three old bins, so a peak that moved by one bin
                // does not pass for growth.
                const float g = x - std::max ({ oldest[k - 1], oldest[k], oldest[k + 1] });
                // Growth of 3 dB gives a factor of 2, 1 dB gives 1.4, 0 dB the stable factor and
                // -1 dB 0.5.
                const float factor = g > 2.0f ? 2.0f : g > 0.5f ? 1.4f : g > -0.5f ? config.ringStableFactor : 0.5f;
                wr *= factor;
                wt *= factor;

                // Growth has to be steady and unbroken; one pass without it clears both counters.
                // The negated comparison clears them for a NaN as well.
                if (! steady || ! (g > 0.5f))
                {
                    bins.growPasses[i] = 0.0f;
                    bins.growSum[i] = 0.0f;
                }
                else
                {
                    bins.growPasses[i] += 1.0f;
                    bins.growSum[i] += g / 10.0f;
                }

                // Otherwise steadyLine keeps its 0, which is stored at the end and restarts the
                // count.
                if (steadyLineTest && g > 2.0f)
                    steadyLine = rmsDeviation (k, 12) < 1.0f ? bins.steadyPasses[i] + 1.0f : 0.0f;
            }
        }

        if (! scored)
        {
            bins.growPasses[i] = 0.0f;
            bins.growSum[i] = 0.0f;
            if (pass.forcedCandidates && localMax && x > ref - 30.0f)
            {
                // Forced mode: a plain local maximum may still earn a tone weight.
                const float near = (level[k - 2] + level[k + 2] + level[k - 3] + level[k + 3]) / 4.0f;
                if (x - near > 10.0f)
                {
                    const float g = x - std::max ({ oldest[k - 1], oldest[k], oldest[k + 1] });
                    // These weights go to the tone score alone; wr stays 0, so the ring score just
                    // decays.
                    if (g > 3.0f && x > pass.globalMax - 6.0f && rmsDeviation (k, 8) < 3.0f)
                        wt = 3.0f;
                    else if (config.ringForceMode == 2 && jitterOverRows (k, RingBinState::deviationRows) < 1.0f)
                        wt = g > 2.0f ? 2.0f : g > 0.5f ? 1.4f : g > -0.5f ? config.ringStableFactor : 0.5f;
                }
            }
        }

        bins.ringScore[i] = 0.96f * bins.ringScore[i] + wr;
        bins.toneScore[i] = 0.96f * bins.toneScore[i] + wt;
        bins.steadyPasses[i] = steadyLine;
    }
}

} // namespace quillane
