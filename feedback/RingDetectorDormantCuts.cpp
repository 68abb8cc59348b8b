// The rise cut, the mask-weighted tonal cut and the ring-out (room resonance)
// cut. Complete, but dormant: the settings builder leaves their switches at 0.
#include "feedback/RingDetector.h"

#include <algorithm>
#include <cmath>

namespace quillane {

// Puts a moving ceiling over a loud peak that keeps rising, and cuts whatever stands above it.
// Rise time and rise sum gather evidence, riseTimer keeps the ceiling alive, and riseDepth is the
// resulting cut.
void RingDetector::updateRiseCut (const PassContext& pass) noexcept
{
    const float* level = bins.levelDb.data();
    for (int k = scanLo; k < scanHi; ++k)
    {
        const auto i = static_cast<size_t> (k);
        const float g = level[k] - oldestHistoryMax (k);
        const bool loudPeak = ! (level[k] < level[k - 1]) && ! (level[k] < level[k + 1]) && level[k] >= pass.globalMax - 6.0f;
        if (loudPeak && g > 2.0f)
        {
            bins.riseTime[i] += passSec;
            // A rise of 5 dB over the old history adds 0.5 to the sum. Passes with a smaller rise
            // of at least 0.5 dB, or without a loud peak, keep the totals; only a rise below 0.5
            // dB clears them.
            bins.riseSum[i] += g / 10.0f;
        }
        else if (! (g >= 0.5f))
        {
            bins.riseTime[i] = 0.0f;
            bins.riseSum[i] = 0.0f;
        }

        // A running ceiling is not set again, or it would follow the rising tone and never cut it.
        if (bins.riseTimer[i] <= 0.0f && bins.riseTime[i] >= config.ringRiseMinSec && bins.riseSum[i] >= config.ringRiseMinDb)
        {
            bins.riseTarget[i] = level[k] + config.ringRiseDepthDb;
            bins.riseTimer[i] = 2.0f;
        }

        float cut = 0.0f;
        if (bins.riseTimer[i] > 0.0f)
        {
            const float peak = std::max ({ level[k - 1], level[k], level[k + 1] });
            bins.riseTimer[i] -= passSec;
            bins.riseTarget[i] += config.ringRiseRateDb * passSec;
            // With the ceiling at -20 dB and the peak at -14 dB the cut is 6 dB. The ceiling
            // itself moves by ringRiseRateDb per second.
            cut = std::clamp (peak - bins.riseTarget[i], 0.0f, config.ringRiseMaxDb);
            if (peak < bins.riseTarget[i] - 12.0f)
                bins.riseTimer[i] = 0.0f;
        }
        // The cut deepens at once but lets go at no more than 60 dB per second, also after the
        // timer has ended.
        bins.riseDepth[i] = std::max ({ 0.0f, bins.riseDepth[i] - 60.0f * passSec, cut });
    }
}

// Each local peak gets a target depth from its prominence and from how absent the voice is;
// attack, hold and release then lead the depth to it.
void RingDetector::updateTonalCut (const PassContext&) noexcept
{
    const float* level = bins.levelDb.data();
    const float f0 = config.f0Clarity >= 0.5f ? config.f0Hz : 0.0f;
    const int first = std::max (scanLo, static_cast<int> (config.ringTonalLowHz / binHz));
    float deepest = 0.0f;
    for (int k = first; k < scanHi; ++k)
    {
        const auto i = static_cast<size_t> (k);
        float target = 0.0f;
        const bool localMax = ! (level[k] < level[k - 1]) && ! (level[k] < level[k + 1]);
        if (localMax && level[k] > -100.0f)
        {
            const float v = voiceAbsence (k, config.ringMaskKneeDb);
            if (v > 0.0f)
            {
                // The depth already applied is added in part, so a working cut does not switch
                // itself off by lowering the peak. A prominence of 8 dB with a depth of 6 dB and a
                // hysteresis of 0.5 counts as 11 dB.
                const float p = mirroredProminence (k, 0) + config.ringTonalHysteresis * bins.tonalDepth[i];
                // A harmonic position protects the bin only while some voice may be present; at
                // full absence it is cut all the same.
                const bool voiced = v < 1.0f && nearHarmonic (k, f0, 0);
                const bool steady = ! (config.ringTonalJitterHz > 0.0f) || jitterOverRows (k, RingBinState::deviationRows) < config.ringTonalJitterHz;
                if (p > config.ringTonalThresholdDb && ! voiced && steady)
                    target = v * std::min (p - config.ringTonalOffsetDb, config.ringTonalMaxDb);
            }
        }

        if (target > bins.tonalDepth[i])
        {
            bins.tonalDepth[i] = std::min (target, bins.tonalDepth[i] + config.ringTonalAttackDb);
            bins.tonalHold[i] = config.ringTonalHoldSec;
        }
        else if (target >= bins.tonalDepth[i] - 1.0f)
        {
            bins.tonalHold[i] = config.ringTonalHoldSec;
        }
        else if (bins.tonalHold[i] > 0.0f)
        {
            bins.tonalHold[i] -= passSec;
        }
        else
        {
            // The release stops at the present target instead of passing below it.
            bins.tonalDepth[i] = std::max (std::max (0.0f, target), bins.tonalDepth[i] - config.ringTonalReleaseDbPerSec * passSec);
        }
        deepest = std::max (deepest, bins.tonalDepth[i]);
    }
    maxTonalDepth = deepest;
}

// Works in two loops, because the second compares each prominence with both neighbours and needs
// the upper one smoothed for this pass as well. A cut grows to a trial depth first, and goes
// further only if the prominence falls in response.
void RingDetector::updateRingoutCut (const PassContext& pass) noexcept
{
    const float* level = bins.levelDb.data();
    const int first = std::max (scanLo, static_cast<int> (config.ringoutLowHz / binHz));
    const int end = std::min (scanHi, static_cast<int> (config.ringoutHighHz / binHz));
    // The floor of 0.05 s prevents a division by 0. With passes of 10 ms and 1 s of smoothing,
    // each pass covers about 1 % of the remaining distance.
    const float a = std::exp (-passSec / std::max (0.05f, config.ringoutSmoothSec));
    const float f0 = config.ringoutClarityMin > 0.0f && config.f0Clarity >= config.ringoutClarityMin ? config.f0Hz : 0.0f;
    const int newestRow = (ringRow + RingBinState::deviationRows - 1) % RingBinState::deviationRows;

    // Smoothed prominence, weighted by how surely the voice is absent.
    for (int k = first; k < end; ++k)
    {
        const auto i = static_cast<size_t> (k);
        if (nearHarmonic (k, f0, 24))
        {
            // Weight 0 stops both the smoothing here and the growth in the second loop, so the bin
            // keeps its last prominence while a harmonic covers it.
            bins.ringoutWeight[i] = 0.0f;
            continue;
        }
        const float v = config.ringoutMaskKneeDb == 0.0f ? 1.0f : voiceAbsence (k, config.ringoutMaskKneeDb);
        bins.ringoutWeight[i] = v;
        if (! (v > 0.0f))
            continue;
        // A bin too far below the loudest level counts as -6 dB, so its smoothed prominence sinks
        // instead of standing still.
        const float p = level[k] > pass.globalMax - config.ringoutRangeDb ? std::clamp (mirroredProminence (k, 1), -6.0f, 30.0f) : -6.0f;
        bins.ringoutProminence[i] += (p - bins.ringoutProminence[i]) * (1.0f - a) * v;
        if (p > config.ringNotchSource)
        {
            const float centre = static_cast<float> (k) * binHz;
            const float estimate = std::clamp (centre + bins.deviationAt (newestRow, k), centre - 0.6f * binHz, centre + 0.6f * binHz);
            bins.ringoutHz[i] += (1.0f - a) * v * (estimate - bins.ringoutHz[i]);
        }
    }

    const bool confirming = config.ringoutConfirmDb > 0.0f;
    float deepest = 0.0f;
    for (int k = first; k < end; ++k)
    {
        const auto i = static_cast<size_t> (k);
        float& depth = bins.ringoutDepth[i];
        // A locked bin gives back its cut at 6 dB per second and takes no part in growth or
        // judgement until the lock ends.
        if (bins.ringoutLock[i] > 0.0f)
        {
            bins.ringoutLock[i] = std::max (0.0f, bins.ringoutLock[i] - passSec);
            depth = std::max (0.0f, depth - 6.0f * passSec);
            continue;
        }
        const float prominence = bins.ringoutProminence[i];
        const float v = bins.ringoutWeight[i];
        const float e = prominence - config.ringNotchSource;
        const bool growth = e > 0.0f && ! (prominence < bins.ringoutProminence[i - 1]) && ! (prominence < bins.ringoutProminence[i + 1]);

        if (depth >= 0.3f)
        {
            bins.ringoutWeightedTime[i] += v * passSec;
            bins.ringoutTime[i] += passSec;
        }
        else
        {
            bins.ringoutWeightedTime[i] = 0.0f;
            bins.ringoutTime[i] = 0.0f;
            // Below 0.3 dB the cut has no real effect yet, so the reference follows the prominence
            // and freezes once the cut takes hold.
            bins.ringoutStartProminence[i] = prominence;
            if (depth <= 0.0f)
                bins.ringoutDone[i] = 0;
        }

        const bool judging = confirming && bins.ringoutDone[i] == 0;
        const float cap = judging ? config.ringoutConfirmDb : config.ringoutMaxDb;
        if (growth)
            depth = std::min (cap, depth + std::min (e * config.ringoutAttack, config.ringoutRateCap) * passSec * v);
        else if (judging && depth < cap)
            depth = std::max (0.0f, depth - 2.0f * passSec);
        else if (e <= -2.0f)
            depth = std::max (0.0f, depth - config.ringoutReleaseDbPerSec * passSec);

        if (judging && depth >= cap)
        {
            // The smoothed prominence lags behind the cut, so the verdict waits for more than two
            // smoothing times, counted by voice absence.
            if (bins.ringoutWeightedTime[i] <= 2.0f * config.ringoutSmoothSec)
            {
                // Too little voice-free time to judge: give up after a while.
                if (bins.ringoutTime[i] > std::max (8.0f, 4.0f * config.ringoutSmoothSec))
                    depth = 0.0f;
            }
            else if (bins.ringoutStartProminence[i] - prominence < config.ringoutConfirmRatio * depth)
            {
                bins.ringoutLock[i] = config.ringoutLockSec;
            }
            else
            {
                // From the next pass on the cap is ringoutMaxDb, and the bin is not judged again
                // until its depth has returned to 0.
                bins.ringoutDone[i] = 1;
            }
        }
        // Locked bins are left out, so a cut that is only fading does not count as the deepest
        // one.
        if (bins.ringoutLock[i] <= 0.0f)
            deepest = std::max (deepest, depth);
    }
    maxRingoutDepth = deepest;
}

} // namespace quillane
