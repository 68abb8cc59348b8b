/*
 * Joins the engine's settings record to the ring detector for one hop. The settings, the pitch
 * estimate and the voice mask are first copied into the detector's configuration, then the
 * detector analyses the hop and writes its gains. The copy is repeated on every call, so a changed
 * setting takes effect on the next hop, and a value written straight into a copied field lasts
 * only until then.
 */
#include "feedback/RingDetectionStage.h"

#include "feedback/RingDetector.h"

namespace quillane {

void refreshRingDetectorConfig (RingDetectorConfig& c, const EngineSettings& s, float pitchHz, float pitchClarity,
                                const float* binMask, bool maskValid) noexcept
{
    using C = RingDetectorConfig;

    c.ringHoldSec = s.ringHoldSec;
    c.ringReleaseDbPerSec = s.ringReleaseDbPerSec;
    c.ringNeighbourStepDb = s.ringNeighbourStepDb;
    c.ringResidualStepDb = s.ringResidualStepDb;
    c.ringResidualMaxDb = s.ringResidualMaxDb;
    c.ringTonalThresholdDb = s.ringTonalThresholdDb;
    c.ringTonalOffsetDb = s.ringTonalOffsetDb;
    c.ringTonalMaxDb = s.ringTonalMaxDb;
    c.ringTonalJitterHz = s.ringTonalJitterHz;
    c.ringMaskKneeDb = s.ringMaskKneeDb;
    c.ringTonalAttackDb = s.ringTonalAttackDb;
    c.ringTonalReleaseDbPerSec = s.ringTonalReleaseDbPerSec;
    // Sources ending in Ms are in milliseconds and go through msToSec, so 250 becomes 0.25. Those
    // ending in Sec are copied as they are, and mixing the two would be wrong by a factor of 1000.
    c.ringTonalHoldSec = C::msToSec (s.ringTonalHoldMs);
    c.ringTonalHysteresis = s.ringTonalHysteresis;
    c.ringTonalLowHz = s.ringTonalLowHz;
    c.ringMaskTrigWeight = s.ringMaskTrigWeight;

    c.ringProbeDepthDb = s.ringProbeDepthDb;
    c.ringProvenDepthDb = s.ringProvenDepthDb;
    c.ringProbeTimeoutSec = C::msToSec (s.ringProbeTimeoutMs);
    c.ringProbeFallDb = s.ringProbeFallDb;
    c.ringToneScoreMin = s.ringToneScoreMin;
    c.ringBackoffStartSec = s.ringBackoffStartSec;
    c.ringProbesPerPass = s.ringProbesPerPass;
    c.ringProbeMinSec = C::msToSec (s.ringProbeMinMs);
    c.ringProbeFailSec = C::msToSec (s.ringProbeFailMs);
    c.ringProbeFailDb = s.ringProbeFailDb;
    c.ringProbeSegments = s.ringProbeSegments;
    // Switches are numbers in the record, and any non-zero value counts as on.
    c.ringProbeStartsTrial = C::onWhen (s.ringProbeStartsTrial != 0);
    c.ringTrialHoldMinSec = C::msToSec (s.ringTrialHoldMinMs);
    c.ringTrialHoldMaxSec = C::msToSec (s.ringTrialHoldMaxMs);
    c.ringTrialReleaseDbPerSec = s.ringTrialReleaseDbPerSec;
    c.ringTrialListenSec = C::msToSec (s.ringTrialListenMs);
    c.ringSecondChanceSec = s.ringSecondChanceSec;
    c.ringObeySec = C::msToSec (s.ringObeyMs);
    c.ringSegOnMinSec = C::msToSec (s.ringSegOnMinMs);
    c.ringSegOnMaxSec = C::msToSec (s.ringSegOnMaxMs);
    c.ringSegOffMinSec = C::msToSec (s.ringSegOffMinMs);
    c.ringSegOffMaxSec = C::msToSec (s.ringSegOffMaxMs);
    c.ringProbeReturnDb = s.ringProbeReturnDb;

    c.ringSteadyPasses = s.ringSteadyPasses;
    c.ringRiseDepthDb = s.ringRiseDepthDb;
    c.ringRiseRateDb = s.ringRiseRateDb;
    c.ringRiseMinSec = C::msToSec (s.ringRiseMinMs);
    c.ringRiseMinDb = s.ringRiseMinDb;
    c.ringForceMode = s.ringForceMode;

    c.ringNotchSource = s.ringNotchSource;
    c.ringoutAttack = s.ringoutAttack;
    c.ringoutMaxDb = s.ringoutMaxDb;
    c.ringoutSmoothSec = s.ringoutSmoothSec;
    c.ringoutReleaseDbPerSec = s.ringoutReleaseDbPerSec;
    c.ringoutMaskKneeDb = s.ringoutMaskKneeDb;
    c.ringoutLowHz = s.ringoutLowHz;
    c.ringoutHighHz = s.ringoutHighHz;
    c.ringoutRangeDb = s.ringoutRangeDb;
    c.ringoutConfirmDb = s.ringoutConfirmDb;
    c.ringoutConfirmRatio = s.ringoutConfirmRatio;
    c.ringoutLockSec = s.ringoutLockSec;
    c.ringoutRateCap = s.ringoutRateCap;
    c.ringoutClarityMin = s.ringoutClarityMin;

    // The residual route needs both a positive minimum Q and the alternate switch, while the
    // ring-out route below needs only the Q. With Q 8 and the switch at 0, ring-out goes to the
    // bank and the residual does not.
    c.residualToNotchBank = C::onWhen (s.notchBankMinQ > 0.0f && s.notchBankAlt != 0);
    c.ringoutToNotchBank = C::onWhen (s.notchBankMinQ > 0.0f);
    c.ringOn = C::onWhen (s.ringOn != 0);

    c.ringClass1MaxDb = s.ringClass1MaxDb;
    c.ringConfirmFallDb = s.ringConfirmFallDb;
    // This source has a different name from its target and is in milliseconds, unlike the block
    // time below.
    c.ringClass1Sec = C::msToSec (s.sharedRingHoldMs);
    c.ringBlockStartSec = s.ringBlockStartSec;
    c.ringProbeOn = C::onWhen (s.ringProbeOn != 0);

    // A negative source (the record's default) keeps the detector's own value.
    if (s.ringResidualDepthDb >= 0.0f)
        c.ringResidualDepthDb = s.ringResidualDepthDb;
    // 0 is a real value here and is copied. The configuration outlives the hop, so a negative
    // source after a copied one leaves that last value standing.
    if (s.ringHarmonicRangeDb >= 0.0f)
        c.ringHarmonicRangeDb = s.ringHarmonicRangeDb;

    c.f0Hz = pitchHz;
    c.f0Clarity = pitchClarity;
    // The condition covers both tests before the choice is made. A null mask makes runPass() skip
    // the tonal and ring-out cuts. Only the pointer is stored, so the caller's array must stay
    // valid while the detector runs.
    c.binMask = s.maskOn != 0 && maskValid ? binMask : nullptr;
}

void runRingDetectionStage (RingDetector& detector, const EngineSettings& settings, const float* spectrum,
                            const float* powerSpectrum, float pitchHz, float pitchClarity, const float* binMask,
                            bool maskValid, float* howlGain) noexcept
{
    // The refresh has to come first, because a pass started by processFrame() reads its
    // thresholds, pitch and mask from the configuration.
    refreshRingDetectorConfig (detector.config, settings, pitchHz, pitchClarity, binMask, maskValid);
    detector.processFrame (spectrum, powerSpectrum, settings.engineActive, howlGain);
}

} // namespace quillane
