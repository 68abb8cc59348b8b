/*
 * Turns engine settings into the reducer's configuration in two steps: a plain refresh, then an
 * optional boost that scales with activity. The refresh must come first, because the boost
 * compares its own values with those already in place and the refresh would overwrite them.
 * Refreshing each time is also what lets boosted fields fall back when activity drops. Values are
 * not range-checked in either step.
 */
#include "feedback/FeedbackReducerConfig.h"

#include "dsp/EngineSettings.h"

#include <algorithm>

namespace quillane
{
namespace
{
// Comparing instead of casting matters: 256 cast to a byte would become 0, while here it gives 1.
uint8_t flag(int32_t source) noexcept
{
    return source != 0 ? 1 : 0;
}
} // namespace

// A field without a line here silently keeps its earlier value, so a new setting must be added to
// this list as well.
void refreshFeedbackReducerConfig(FeedbackReducerConfig& c, const EngineSettings& s) noexcept
{
    const bool ringOn = s.ringOn != 0;

    c.candidateProminenceDb = s.frCandidateProminenceDb;
    c.maxJitterHz = s.frMaxJitterHz;
    c.harmonicMarginDb = s.frHarmonicMarginDb;
    c.strongProminenceDb = s.frStrongProminenceDb;

    // Uses the same source as the gate above, so ringOn at 0 switches off the ring test, stand
    // test, active gate and return watch together.
    c.ringTestOn = flag(s.ringOn);
    c.ringFallDb = s.ringConfirmFallDb;
    // 250 ms becomes 0.25 s.
    c.ringStandSec = s.sharedRingHoldMs / 1000.0f;
    c.ringBlockFirstSec = s.ringBlockStartSec;

    c.standTestOn = ringOn ? flag(s.frStandTestOn) : 0;
    c.standMinDepthDb = s.frStandMinDepthDb;
    c.standSec = s.frStandSec;
    c.standFallDb = s.frStandFallDb;
    c.activeGateOn = ringOn ? flag(s.frActiveGateOn) : 0;
    c.standWindowDb = s.frStandWindowDb;
    c.returnWatchOn = ringOn ? flag(s.frReturnWatchOn) : 0;

    c.jitterFrames = s.frJitterFrames;
    c.triggerHits = s.frTriggerHits;
    c.cutOffsetDb = s.frCutOffsetDb;
    c.maxDepthDb = s.frMaxDepthDb;
    c.spreadSlopeDb = s.frSpreadSlopeDb;
    c.cutHoldMs = s.frCutHoldMs;
    c.cutReleaseDbPerSec = s.frCutReleaseDbPerSec;
    c.armedMemorySec = s.frArmedMemorySec;
    c.lowHz = s.frLowHz;
    c.highHz = s.frHighHz;
    c.usePitch = flag(s.frUsePitch);

    c.duckDepthDb = s.frStageAmount;
    c.duckStandMs = s.frDuckStandMs;
    c.duckAttackMs = s.frDuckAttackMs;
    c.duckReleaseMs = s.frDuckReleaseMs;
    c.duckWindowDb = s.frDuckWindowDb;
    c.floorStepDb = s.frFloorStepDb;
    c.floorMaxDb = s.frFloorMaxDb;
    c.floorDecayDbPerSec = s.frFloorDecayDbPerSec;
    c.duckStepDb = s.frDuckStepDb;
    c.duckDecayDbPerSec = s.frDuckDecayDbPerSec;

    c.slotDepthDb = s.frSlotDepthDb;
    c.slotWidthOct = s.frSlotWidthOct;
    c.slotHoldMs = s.frSlotHoldMs;
    c.slotDecayMs = s.frSlotDecayMs;
    c.duckHoldMode = s.frDuckHoldMode;
    c.duckHoldLevel = s.frDuckHoldLevel;

    c.recTimeMs = s.frRecTimeMs;
    c.recHoldSec = s.frRecHoldSec;
    // A count of 0 lets the activity boost put in its own recurrence values.
    c.recCountMin = s.frRecCountMin;
    c.recMemorySec = s.frRecMemorySec;
    c.recToleranceHz = s.frRecToleranceHz;
    c.lowPitchJitterHz = s.frLowPitchJitterHz;
    c.loudWindowDb = s.frLoudWindowDb;
    c.altGainOn = s.frAltGainOn;
    c.unstableMaxDepthDb = s.frUnstableMaxDepthDb;
    c.growHoldMs = s.frGrowHoldMs;
    c.riseDbPerMs = s.frRiseDbPerMs;
    c.lowPitchJitterTopHz = s.frLowPitchJitterTopHz;
    c.jitterCountMax = s.frJitterCountMax;
    c.duckHoldMs = s.frDuckHoldMs;
    c.spreadBins = s.frSpreadBins;
    c.harmonicMode = s.frHarmonicMode;
    c.harmonicToleranceBins = s.frHarmonicToleranceBins;
    c.minHarmonicNumber = s.frMinHarmonicNumber;
    c.restFallDb = s.frRestFallDb;
    c.growDb = s.frGrowDb;
    c.belowTotalDb = s.frBelowTotalDb;
    c.maskThresholdDb = s.frMaskThresholdDb;

    // processHop() runs the persistence path only while this is above 0.
    c.persistDepthDb = s.frPersistDepthDb;
    c.persistProminenceDb = s.frPersistProminenceDb;
    c.persistTimeSec = s.frPersistTimeSec;
    c.persistThreshold = s.frPersistThreshold;
    c.persistSpreadHz = s.frPersistSpreadHz;
    c.persistSpreadPerHz = s.frPersistSpreadPerHz;
    c.persistLowHz = s.frPersistLowHz;
    c.persistHoldSec = s.frPersistHoldSec;
    c.persistArms = s.frPersistArms;

    c.trigMaxHz = s.frTrigMaxHz;
    c.nearHarmonicMs = s.frNearHarmonicMs;
    c.nearHarmonicBins = s.frNearHarmonicBins;
    c.nearHarmonicClarity = s.frNearHarmonicClarity;
    c.trigOn = s.frTrigOn;
    c.trigThreshold = s.frTrigThreshold;
    c.trigEvidence = s.frTrigEvidence;
    c.trigDepthDb = s.frTrigDepthDb;
    c.trigHoldMs = s.frTrigHoldMs;
    c.trigReleaseDbPerSec = s.frTrigReleaseDbPerSec;
    c.trigMaxDepthDb = s.frTrigMaxDepthDb;
    c.trigStepDb = s.frTrigStepDb;
    c.binTestMode = s.frBinTestMode;
    c.proofMs = s.frProofMs;
    c.proofDb = s.frProofDb;
    c.embedOn = s.frEmbedOn;

    // With trigOn set, any non-zero mode makes processHop() run the cut under test.
    c.proofMode = s.detectorMode;
    c.proofMemorySec = s.frProofMemorySec;
    c.lockInDepthDb = s.frLockInDepthDb;
    c.lockInHz = s.frLockInHz;
    c.lockInMs = s.frLockInMs;
    c.lockInMinDb = s.frLockInMinDb;
    c.lockInRatio = s.frLockInRatio;
    c.lockInMemorySec = s.frLockInMemorySec;
    c.lockInMaxTests = s.frLockInMaxTests;
}

// Most changes are one-sided, so a setting already stronger than the boost survives. Repeating the
// call with a smaller activity would not lower anything, hence the refresh beforehand.
void applyFeedbackReducerActivityBoost(FeedbackReducerConfig& c, float a) noexcept
{
    // Written this way so that NaN returns as well.
    if (!(a > 0.0f))
        return;
    // At an activity of 0.5 the duck gets at least 5 dB and the bell cuts 7.5 dB; a duck set to 8
    // dB stays at 8.
    c.duckDepthDb = std::max(10.0f * a, c.duckDepthDb);
    c.slotDepthDb = std::max(15.0f * a, c.slotDepthDb);
    c.duckHoldMode = 1;
    c.duckHoldLevel = std::max(a, c.duckHoldLevel);
    // This limit and the next two do not scale: the smallest positive activity applies them in
    // full.
    c.duckHoldMs = std::max(200.0f, c.duckHoldMs);
    // A minimum, since the boost shortens this time: 600 ms becomes 400, while 250 stays.
    c.recTimeMs = std::min(400.0f, c.recTimeMs);
    c.loudWindowDb = std::max(3.0f, c.loudWindowDb);
    // The three values are replaced as a set, even a memory or tolerance that was already given. A
    // non-zero count keeps all three.
    if (c.recCountMin == 0)
    {
        c.recCountMin = 3;
        c.recMemorySec = 10.0f;
        c.recToleranceHz = 4.0f;
    }
    // Starts from 1.5 and not from 0: an activity of 0.5 gives 3.75 Hz, full activity 6 Hz.
    c.lowPitchJitterHz = std::max(4.5f * a + 1.5f, c.lowPitchJitterHz);
    c.altGainOn = 1;
    // Any positive activity therefore also switches the persistence path on, with 6 dB at 0.5.
    c.persistDepthDb = std::max(12.0f * a, c.persistDepthDb);
}
} // namespace quillane
