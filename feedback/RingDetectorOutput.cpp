// End of the analysis pass: the broadband gain and the per-bin cut curve.
#include "feedback/RingDetector.h"
#include "feedback/RingDetectorKernels.h"

#include <algorithm>
#include <cmath>

namespace quillane {

// With the probes off, a howl hop takes the gain down by a fifth to no less than 0.25, and other
// passes recover it. With them on, stepState 1 means a downward step is waiting to be judged, and
// stepCooldown keeps new steps away after one that did not help.
void RingDetector::updateBroadbandGain (const PassContext& pass) noexcept
{
    const auto recover = [this] (float dbPerSec) {
        // At 6 dB per second a pass of 0.1 s multiplies the gain by 10^0.03, about 1.07, up to
        // full gain.
        broadbandGain = std::min (1.0f, broadbandGain * std::pow (10.0f, dbPerSec * passSec / 20.0f));
    };

    if (config.ringProbeOn == 0)
    {
        if (pass.howlHop)
            broadbandGain = std::max (0.25f, 0.8f * broadbandGain);
        else
            recover (6.0f);
        return;
    }

    // Stepped test: step the whole curve down while each step brings the howl down.
    const float step = std::pow (10.0f, -config.ringStepDb / 20.0f);
    if (stepCooldown > 0.0f)
        stepCooldown -= passSec;

    if (stepState == 1)
    {
        stepTime += passSec;
        if (stepTime < config.ringStepSec)
            return;
        const float peak = stepBin >= 1 && stepBin <= numBins - 2
                               ? std::max ({ bins.levelDb[static_cast<size_t> (stepBin - 1)], bins.levelDb[static_cast<size_t> (stepBin)],
                                             bins.levelDb[static_cast<size_t> (stepBin + 1)] })
                               : -200.0f;
        const float drop = stepLevel - peak;
        // Another step needs a sufficient drop, a howl that is still there and a gain above the
        // floor; the margin over 0.25 ends the test once the floor is reached. The new peak
        // becomes the reference, so steps are judged one at a time.
        if (drop >= config.ringStepDropDb && pass.howlHop && broadbandGain > 0.2501f)
        {
            broadbandGain = std::max (0.25f, step * broadbandGain);
            stepLevel = peak;
            stepTime = 0.0f;
            return;
        }
        stepState = 0;
        // The negated comparison also counts a NaN drop as a failure. The gain then returns at 40
        // dB per second, since lowering it did not help; after a successful test it returns at 6.
        if (! (drop >= config.ringStepDropDb))
            stepCooldown = 0.5f;
        recover (stepCooldown > 0.0f ? 40.0f : 6.0f);
        return;
    }

    if (pass.howlHop && stepCooldown <= 0.0f && pass.bestBin >= 1)
    {
        stepState = 1;
        stepTime = 0.0f;
        stepBin = pass.bestBin;
        stepLevel = pass.bestLevel;
        broadbandGain = std::max (0.25f, step * broadbandGain);
        return;
    }
    recover (stepCooldown > 0.0f ? 40.0f : 6.0f);
}

void RingDetector::buildCutCurve() noexcept
{
    float* cut = bins.cutGain.data();
    std::fill (bins.cutGain.begin(), bins.cutGain.end(), 0.0f);
    const bool classes = config.ringOn != 0;
    float confirmedMax = 0.0f;
    for (int k = 1; k <= numBins - 2; ++k)
    {
        const auto i = static_cast<size_t> (k);
        const float residual = config.residualToNotchBank != 0 ? 0.0f : bins.residualDepth[i];
        const float base = std::max (residual, bins.howlDepth[i]);
        confirmedMax = std::max (confirmedMax, bins.residualDepth[i]);
        // A cut still on trial is not confirmed, and with the classes on only class 2 counts. The
        // residual depth above counts even when the notch bank carries it.
        if (bins.trialActive[i] == 0 && (! classes || bins.ringClass[i] == 2))
            confirmedMax = std::max (confirmedMax, base);
        const float ringout = config.ringoutToNotchBank != 0 ? 0.0f : bins.ringoutDepth[i];
        const float c = std::max ({ base, bins.probeDepth[i], bins.riseDepth[i], bins.tonalDepth[i], ringout });
        if (c > 0.0f)
        {
            cut[k] = std::max (cut[k], c);
            // With c = 9 and a step of 6 dB the neighbours get at least 3 dB. A negative value is
            // lost against the initial 0, and the loop bounds keep k - 1 and k + 1 inside the
            // array.
            const float beside = c - config.ringNeighbourStepDb;
            cut[k - 1] = std::max (cut[k - 1], beside);
            cut[k + 1] = std::max (cut[k + 1], beside);
        }
    }
    maxConfirmedCut = confirmedMax;
    // Up to here the array holds depths in dB, where the larger one wins; the conversion to gains
    // therefore has to come last.
    cutDepthsToGains (cut, numBins);
}

} // namespace quillane
