#pragma once

#include "dsp/EngineSettings.h"

#include <cstdint>

namespace quillane {

// Configuration of the ring and howl detector. The per-hop analysis rewrites
// the copied fields from the settings record before every call
// (refreshRingDetectorConfig), so the detector never reads the record itself.
// A field copied from a millisecond source arrives in seconds (name ending in
// Sec). Construction values are the converted defaults of the sources; fields
// marked fixed are never rewritten.
//
// Fields marked dormant belong to stages that are complete but that the
// settings builder leaves switched off.
struct RingDetectorConfig
{
    static constexpr float msToSec (float ms) noexcept { return ms / 1000.0f; }
    static constexpr uint8_t onWhen (bool condition) noexcept { return condition ? 1 : 0; }

    // 1-5: howl depth hold and release, neighbour cut, residual step.
    float ringHoldSec = defaultEngineSettings.ringHoldSec;
    float ringReleaseDbPerSec = defaultEngineSettings.ringReleaseDbPerSec;
    float ringNeighbourStepDb = defaultEngineSettings.ringNeighbourStepDb;
    float ringResidualStepDb = defaultEngineSettings.ringResidualStepDb;
    float ringResidualMaxDb = defaultEngineSettings.ringResidualMaxDb;
    // 6-16: tonal cut and mask-weighted threshold (dormant).
    float ringTonalThresholdDb = defaultEngineSettings.ringTonalThresholdDb;
    float ringTonalOffsetDb = defaultEngineSettings.ringTonalOffsetDb;
    float ringTonalMaxDb = defaultEngineSettings.ringTonalMaxDb;
    float ringTonalJitterHz = defaultEngineSettings.ringTonalJitterHz;
    float ringMaskKneeDb = defaultEngineSettings.ringMaskKneeDb;
    float ringTonalAttackDb = defaultEngineSettings.ringTonalAttackDb;
    float ringTonalReleaseDbPerSec = defaultEngineSettings.ringTonalReleaseDbPerSec;
    float ringTonalHoldSec = msToSec (defaultEngineSettings.ringTonalHoldMs);
    float ringTonalHysteresis = defaultEngineSettings.ringTonalHysteresis;
    float ringTonalLowHz = defaultEngineSettings.ringTonalLowHz;
    float ringMaskTrigWeight = defaultEngineSettings.ringMaskTrigWeight;
    // 17-40: probes, trials and the obey watch (dormant while ringProbeDepthDb is 0).
    float ringProbeDepthDb = defaultEngineSettings.ringProbeDepthDb;
    float ringProvenDepthDb = defaultEngineSettings.ringProvenDepthDb;
    float ringProbeTimeoutSec = msToSec (defaultEngineSettings.ringProbeTimeoutMs);
    float ringProbeFallDb = defaultEngineSettings.ringProbeFallDb;
    float ringToneScoreMin = defaultEngineSettings.ringToneScoreMin;
    float ringBackoffStartSec = defaultEngineSettings.ringBackoffStartSec;
    int32_t ringProbesPerPass = defaultEngineSettings.ringProbesPerPass;
    float ringProbeMinSec = msToSec (defaultEngineSettings.ringProbeMinMs);
    float ringProbeFailSec = msToSec (defaultEngineSettings.ringProbeFailMs);
    float ringProbeFailDb = defaultEngineSettings.ringProbeFailDb;
    int32_t ringProbeSegments = defaultEngineSettings.ringProbeSegments;
    uint8_t ringProbeStartsTrial = onWhen (defaultEngineSettings.ringProbeStartsTrial != 0);
    float ringTrialHoldMinSec = msToSec (defaultEngineSettings.ringTrialHoldMinMs);
    float ringTrialHoldMaxSec = msToSec (defaultEngineSettings.ringTrialHoldMaxMs);
    float ringTrialReleaseDbPerSec = defaultEngineSettings.ringTrialReleaseDbPerSec;
    float ringTrialListenSec = msToSec (defaultEngineSettings.ringTrialListenMs);
    float ringSecondChanceSec = defaultEngineSettings.ringSecondChanceSec;
    float ringObeySec = msToSec (defaultEngineSettings.ringObeyMs);
    float ringObeyCancelDb = 2.0f; // fixed
    float ringSegOnMinSec = msToSec (defaultEngineSettings.ringSegOnMinMs);
    float ringSegOnMaxSec = msToSec (defaultEngineSettings.ringSegOnMaxMs);
    float ringSegOffMinSec = msToSec (defaultEngineSettings.ringSegOffMinMs);
    float ringSegOffMaxSec = msToSec (defaultEngineSettings.ringSegOffMaxMs);
    float ringProbeReturnDb = defaultEngineSettings.ringProbeReturnDb;
    // 41-48: steady-line count, rise cut, forced candidates, proof hold (dormant but the hold).
    int32_t ringSteadyPasses = defaultEngineSettings.ringSteadyPasses;
    float ringRiseDepthDb = defaultEngineSettings.ringRiseDepthDb;
    float ringRiseRateDb = defaultEngineSettings.ringRiseRateDb;
    float ringRiseMinSec = msToSec (defaultEngineSettings.ringRiseMinMs);
    float ringRiseMinDb = defaultEngineSettings.ringRiseMinDb;
    float ringRiseMaxDb = 24.0f; // fixed
    int32_t ringForceMode = defaultEngineSettings.ringForceMode;
    float ringProofHoldSec = 120.0f; // fixed
    // 49-62: ring-out (room resonance) cut (dormant while ringNotchSource is 0).
    float ringNotchSource = defaultEngineSettings.ringNotchSource;
    float ringoutAttack = defaultEngineSettings.ringoutAttack;
    float ringoutMaxDb = defaultEngineSettings.ringoutMaxDb;
    float ringoutSmoothSec = defaultEngineSettings.ringoutSmoothSec;
    float ringoutReleaseDbPerSec = defaultEngineSettings.ringoutReleaseDbPerSec;
    float ringoutMaskKneeDb = defaultEngineSettings.ringoutMaskKneeDb;
    float ringoutLowHz = defaultEngineSettings.ringoutLowHz;
    float ringoutHighHz = defaultEngineSettings.ringoutHighHz;
    float ringoutRangeDb = defaultEngineSettings.ringoutRangeDb;
    float ringoutConfirmDb = defaultEngineSettings.ringoutConfirmDb;
    float ringoutConfirmRatio = defaultEngineSettings.ringoutConfirmRatio;
    float ringoutLockSec = defaultEngineSettings.ringoutLockSec;
    float ringoutRateCap = defaultEngineSettings.ringoutRateCap;
    float ringoutClarityMin = defaultEngineSettings.ringoutClarityMin;
    // 63-65: hand-over to the notch bank, and the class machine switch.
    uint8_t residualToNotchBank = onWhen (defaultEngineSettings.notchBankMinQ > 0.0f && defaultEngineSettings.notchBankAlt != 0);
    uint8_t ringoutToNotchBank = onWhen (defaultEngineSettings.notchBankMinQ > 0.0f);
    uint8_t ringOn = onWhen (defaultEngineSettings.ringOn != 0);
    // 66-76: class machine.
    float ringConfirmDepthDb = 6.0f; // fixed
    float ringNearFloorDb = -100.0f; // fixed
    float ringClass1MaxDb = defaultEngineSettings.ringClass1MaxDb;
    float ringConfirmFallDb = defaultEngineSettings.ringConfirmFallDb;
    float ringBackgroundFallDb = 3.0f; // fixed
    float ringConfirmFallHighDb = 6.0f; // fixed
    float ringClass1Sec = msToSec (defaultEngineSettings.sharedRingHoldMs);
    float ringRejectReleaseDbPerSec = 60.0f; // fixed
    float ringBlockStartSec = defaultEngineSettings.ringBlockStartSec;
    float ringBlockMaxSec = 16.0f; // fixed
    float ringRepeatWindowSec = 60.0f; // fixed
    // 77 and the fixed stepped broadband test.
    uint8_t ringProbeOn = onWhen (defaultEngineSettings.ringProbeOn != 0);
    float ringStepDb = 3.0f;     // fixed
    float ringStepSec = 0.05f;   // fixed
    float ringStepDropDb = 1.0f; // fixed

    // Constants of the detector; the caller overwrites ringResidualDepthDb and
    // ringHarmonicRangeDb only when their sources are 0 or more.
    float ringHarmonicRangeDb = 9.0f;
    float ringHarmonicScoreFactor = 0.2f;
    float ringHarmonicGrowDb = 10.0f;
    float ringSteadyProminenceDb = 20.0f;
    float ringSteadyLimitMax = 1.0f;
    float ringStableFactor = 0.4f;
    int32_t ringResidualRadius = 0;
    float ringResidualDepthDb = 4.0f;
    float ringResidualLevelDb = 12.0f;
    float ringResidualTimeSec = 0.3f;
    float ringResidualReleaseDbPerSec = 0.02f;

    // Per-hop inputs, set with the refresh: the engine's voice mask (null when
    // there is none yet or the mask is off) and its latest pitch estimate.
    // Only dormant stages read them.
    const float* binMask = nullptr;
    float f0Hz = 0.0f;
    float f0Clarity = 0.0f;
};

} // namespace quillane
