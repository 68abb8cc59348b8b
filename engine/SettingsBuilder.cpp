/*
 * Turns the raw plug-in parameter values into one complete engine settings record. Each call
 * starts from the defaults, then writes shared groups and Live or Ensemble groups in turn, so a
 * field ends with the last value written along the chosen path. The Clean fraction scales only a
 * few fields; the rest are constants picked by algorithm. The link group is settled near the end,
 * and the look-ahead values come last so that they win over both algorithms.
 */
#include "engine/SettingsBuilder.h"

#include "dsp/Rounding.h"

#include <algorithm>

namespace quillane
{
namespace
{
// Clean as 0..1; anything that is not a number counts as 0.
float cleanFraction(float amount) noexcept
{
    // The comparison is negated because a NaN fails every ordered comparison and so lands here
    // together with zero and negative amounts; testing amount <= 0 would let it through.
    if (!(amount > 0.0f))
        return 0.0f;
    // The upper clamp keeps an out-of-range amount from scaling fields beyond their full values:
    // 80 gives 0.8, 250 gives 1.
    return std::min(amount / 100.0f, 1.0f);
}
} // namespace

// The values are written in a fixed sequence of groups, shared values and
// per-algorithm values in turn; a later group overwrites what an earlier one
// wrote, so the order matters and is kept as the values were tuned.
void buildEngineSettings(EngineSettings& s, const ParameterValues& parameters, int switchPending) noexcept
{
    const float a = cleanFraction(parameters.amount);
    const bool ensemble = parameters.group > 0.5f;
    const bool rustleOn = parameters.rustle > 0.5f;
    const bool bypassed = parameters.bypass > 0.5f;
    const bool lookaheadSwitch = switchPending == 1;

    // Several fields are written on one path only, such as sceneAdaptOn for Ensemble and
    // loopNotch2On for Live. Without this reset, a record reused after an algorithm change would
    // keep the other algorithm's values in them.
    s.resetToDefaults();

    // Shared: noise, mask, gain shaping, ring detector and link section.
    s.noiseDepthDb = 40.0f;
    s.noiseWeight1 = 1.2f;
    s.noiseWeight2 = 1.2f;
    s.noiseSmoothing = 12.0f;
    s.netStrengthExponent = 0.0f;
    s.cleanAmount = a;
    s.maskOn = 1;
    s.shapeExpandSlope = 3.0f;
    s.shapeSlowMs = 150.0f;
    s.shapeBaseKneeDb = 10.0f;
    s.shapeExpandDb = 8.0f;
    s.shapeLowHz = 250.0f;
    s.gainTuning18 = 0.0f;
    s.gainTuning19 = 0;
    s.gainTuning10 = 2;
    s.useMinPhaseFir = 1;
    s.detailPeakBins = 4;
    s.detailTopHz = 16000.0f;
    s.detailInterferenceWeight = 1.0f;
    s.detailWienerWeight = 0.5f;
    s.detailFloorDb = 10.0f;
    s.detailFallMs = 60.0f;
    s.detailInstantRise = 1;
    s.maskFloorA = 0.7f;
    s.engineActive = 0.5f;
    s.maskBBlendLowDb = 0.0f;
    s.maskBBlendHighDb = 0.01f;
    s.maskBSmoothMs = 300.0f;
    s.maskReleaseMs = 150.0f;
    s.maskQuietDb = 6.0f;
    s.maskQuietMs = 150.0f;
    s.maskQuietReleaseMs = 0.0f;
    s.maskMeanReleaseSec = 3.0f;
    s.maskQuietOffsetDb = 4.0f;
    s.refineHowlOnly = 1;
    s.howlDecisionMode = 2;
    s.ringProbeTimeoutMs = 300.0f;
    s.ringProbeFailMs = 200.0f;
    s.netSmoothMs = 60.0f;
    s.netSmoothRangeDb = 15.0f;
    s.levelTuning18 = 0.0f;
    s.levelTuning19 = 800.0f;
    s.levelTuning23 = 12.0f;
    s.levelTuning24 = 15.0f;
    s.levelTuning25 = 10.0f;
    s.maskReleaseJumpDb = 0.0f;
    s.levelTuning20 = 18.0f;
    s.levelTuning21 = 150.0f;
    s.maskBInterval = 2;
    s.shelfTuning7 = 2.0f * a;
    s.shelfTuning1 = a;
    // This value lasts only in Ensemble with a look-ahead switch pending. At Clean 80 it is 1.6
    // there, against 3.2 in Ensemble otherwise and 0 in Live.
    s.ringShelfMaxDb = 2.0f * a;
    s.analysisOnly = 0;
    s.ringProvenDepthDb = 0.0f;
    s.ringProbeDepthDb = 0.0f;
    s.linkStatFlags = 0xD4D0;
    s.linkTuning14 = 8.0f;
    s.ringResidualStepDb = 0.0f;
    s.ringResidualMaxDb = 15.0f;
    s.notchBankMinQ = 0.0f;
    s.notchBankAlt = 0;
    s.ringResidualDepthDb = 4.0f;
    s.ringHarmonicRangeDb = 9.0f;
    s.ringHoldSec = 2.0f;
    s.ringReleaseDbPerSec = 1.5f;
    s.ringOn = 1;
    s.ringProbeOn = 1;
    s.frReturnWatchOn = 1;
    s.reducerHoldClears = 1;
    s.guardMode = 2;
    s.howlLevelDb = 1.0f;
    s.bandHowlHoldSec = 2.0f;
    s.gapArmExtendsHold = 1;
    s.repeatProofHoldSec = 300.0f;
    s.guardPickB = 6.0f;

    // Per algorithm: mask release, HF bell and (Ensemble) broadband lift.
    if (!ensemble)
    {
        s.shelfTuning1 = 0.0f;
        s.shelfTuning7 = 0.0f;
        s.maskReleaseMs = 250.0f;
        s.refineHowlOnly = 1;
        s.howlLevelDb = 1.0f;
        s.maskBInterval = 2;
        s.ringShelfMaxDb = 4.0f * a;
        s.ringShelfWidthOct = 0.65f;
        s.ringShelfBaseDb = 0.0f;
        s.ringShelfAllowDb = 4.0f * a;
    }
    else
    {
        s.useEnsembleModel = 1;
        s.liftMarginDb = 4.0f;
        s.liftHowlMode = 0;
        s.liftActiveLimitDb = 4.0f;
        s.liftActiveRangeDb = 6.0f;
        s.levelTuning16 = 1;
        // While a look-ahead switch is pending the HF bell keeps its shared
        // values.
        if (!lookaheadSwitch)
        {
            s.ringShelfMaxDb = 4.0f * a;
            s.ringShelfWidthOct = 0.65f;
            s.ringShelfBaseDb = 0.0f;
            s.ringShelfAllowDb = 4.0f * a;
            s.shelfTuning1 = 0.0f;
            s.ringScoreLow = 1.0f;
            s.ringScoreHigh = 4.0f;
            s.ringShelfAttackSec = 0.05f;
        }
    }

    // Shared: feedback reducer.
    s.frMix = 1.0f;
    // The floor step, floor maximum, trigger hits, cut hold, cut release and floor decay set in
    // this group are replaced by later shared groups for both algorithms. To change what the
    // engine gets, edit the later writes.
    s.frFloorStepDb = 4.0f;
    s.frFloorMaxDb = 12.0f;
    s.frSpreadBins = 2;
    s.frSpreadSlopeDb = 4.0f;
    s.frCutHoldMs = 1000.0f;
    s.frCutReleaseDbPerSec = 10.0f;
    s.frJitterFrames = 16;
    s.frTriggerHits = 4;
    s.frFloorDecayDbPerSec = 0.03f;
    s.allowEnabled = 1;
    s.frRecTimeMs = 1e9f;

    // Per algorithm: reducer trigger and HF-event level.
    if (!ensemble)
    {
        s.frTrigOn = 1;
        s.frTrigThreshold = 0.9f;
        s.frTrigEvidence = 2.0f;
        s.frTrigDepthDb = 6.0f;
        s.frTrigHoldMs = 80.0f;
        s.frTrigMaxHz = 5000.0f;
        s.reducerGainChoice = 1;
        s.frNearHarmonicMs = 200.0f;
        s.triggerTuning14 = 0.0f;
        s.hfEventAltLevel = 1.0f;
        s.maskQuietFallRate = 120.0f;
        s.maskHowlFallRate = 300.0f;
        s.bandHistoryAmount = a;
        s.cleanExtra = 0.0f;
        s.netBlendLowSolo = 0.01f;
        s.netBlendHighSolo = 1.0f;
        s.maskTuning2 = 1.0f;
    }
    else
    {
        s.hfEventAltLevel = 1.0f;
        s.hfEventAltConfig = 1;
    }

    // Shared: reducer stages, first loop-notch analyser, gap lines, arming.
    s.guardStageAmount = 4.0f;
    s.frStageAmount = 4.0f;
    s.frDuckHoldMs = 300.0f;
    s.frPersistDepthDb = 0.0f;
    s.frPersistArms = 1;
    s.frHarmonicMode = 2;
    s.frTuning59 = 1;
    s.frTuning57 = 6.0f;
    s.loopNotchOn = 1;
    s.loopTrialMode = 0.0f;
    s.loopChangeScoreDb = 100.0f;
    s.loopOnsetOn = 1.0f;
    s.loopHarmonicLevelDb = 30.0f;
    s.loopOnsetHoldSeconds = 0.3f;
    s.loopOnsetEvidence = 5.0f;
    s.loopOnsetCountNeeded = 2.0f;
    s.loopOnsetFromNeighbour = 1.0f;
    s.loopScoreThreshold = 40.0f;
    s.loopOnsetMinGapSeconds = 2.0f;
    s.loopFirstDepthDb = 6.0f;
    s.loopDepthStepDb = 3.0f;
    s.gapLineCount = 2.0f;
    s.gapLineWindowSec = 20.0f;
    s.armHoldTime = 300.0f;
    s.guardTuning2 = 0.05f;
    s.guardStageAmount = 8.0f;
    // From here the earlier ring and reducer timings give way to far slower ones: ringHoldSec goes
    // from 2 to 180, frCutHoldMs from 1000 to 60000, and frCutReleaseDbPerSec from 10 to 0.1.
    s.ringHoldSec = 180.0f;
    s.ringReleaseDbPerSec = 0.05f;
    s.frCutHoldMs = 60000.0f;
    s.frCutReleaseDbPerSec = 0.1f;
    s.frFloorDecayDbPerSec = 0.005f;
    s.loopHoldSeconds = 300.0f;
    s.loopReleaseDbPerSec = 0.05f;
    s.loopStepHoldSeconds = 300.0f;

    // Shared: guard section, leveller, high band and band tracker.
    s.reducerBandCheckOn = 1;
    s.duckGateHoldSec = 0.5f;
    s.duckGateReleaseSec = 0.7f;
    s.guardTuning1 = 0.0f;
    s.frDuckReleaseMs = 500.0f;
    s.levellerReleaseMs = 700.0f;
    s.frFloorStepDb = 6.0f;
    s.frFloorMaxDb = 15.0f;
    s.frTriggerHits = 3;
    s.broadbandFloorDb = 5.0f;
    s.howlDecisionMode = 3;
    s.frHighHz = 16000.0f;
    s.loopMinHz = 150.0f;
    s.highBandAmountDb = 12.0f;
    s.highBandTopHz = 19000.0f;
    s.trackerLowHz = 5000.0f;
    // Follows Clean in Live, where 50 gives 6. Ensemble sets it back to 0 below but leaves
    // trackerOn at 1.
    s.trackerAmount = 12.0f * a;
    s.trackerThresholdDb = 4.0f;
    s.trackerOpenMs = 20.0f;
    s.trackerFastOpenDb = 8.0f;
    s.trackerSpread = 0.65f;
    s.trackerCloseMs = 150.0f;
    s.trackerOn = 1.0f;

    // Shared: loop-notch depths.
    s.loopDepthMaxDb = 6.0f;
    s.loopFirstDepthDb = 6.0f;
    s.loopOnsetFirstDepthDb = 0.0f;
    s.loopSignalsCanceller = 0;

    // Per algorithm: second loop-notch analyser in Live; in Ensemble the scene
    // adaptation and the Ensemble detector, mask and blend values.
    if (!ensemble)
    {
        s.loopNotch2On = 1;
        s.loop2MinEpisodes = 2.0f;
        s.loop2EpisodeResetSeconds = 20.0f;
        // Cancels the 4 x Clean bell values that the first Live group wrote, so in Live these
        // three fields do not depend on Clean. The 12 in highBandAmountDb likewise remains for
        // Ensemble alone.
        s.ringShelfBaseDb = 0.0f;
        s.ringShelfAllowDb = 0.0f;
        s.ringShelfMaxDb = 0.0f;
        s.highBandAmountDb = 0.0f;
    }
    else
    {
        s.trackerAmount = 0.0f;
        // Ensemble starts from weight 1.0 where Live keeps 1.2. The scene rewrite then adds
        // (sceneNoiseBoost - 1) x blend, so with the boost of 1.2 set below, a blend of 1 brings
        // both weights to 1.2.
        s.noiseWeight1 = 1.0f;
        s.noiseWeight2 = 1.0f;
        s.shelfTuning7 = 0.0f;
        s.maskQuietDb = 8.0f;
        s.maskQuietMs = 250.0f;
        s.bandReleaseFloorDb = 6.0f;
        s.liftMaxDb = 30.0f;
        s.liftActiveHoldMs = 100.0f;
        s.levelTuning16 = 0;
        s.maskExponentBoost = 1.5f;
        s.bandHistoryEnsemble = 1;
        s.frTrigOn = 1;
        s.frTrigThreshold = 0.9f;
        s.frTrigEvidence = 2.0f;
        s.frTrigDepthDb = 6.0f;
        s.frTrigHoldMs = 80.0f;
        s.detectorMode = 3;
        s.frProofMemorySec = 0.0f;
        s.frLockInMemorySec = 20.0f;
        s.frLockInMaxTests = 0;
        s.bandHistoryHoldSec = 0.5f;
        s.bandHistoryActivityWeight = 1.0f;
        s.bandHistoryRatioThreshold = 0.15f;
        s.netBlendHigh = 1.0f;
        s.detailWienerWeight = 0.35f;
        s.detailFloorDb = 9.0f;
        s.liftActiveLimitDb = 5.0f;
        s.liftActiveRangeDb = 20.0f;
        s.frEmbedOn = 1;
        // This switch makes the push keep a base copy and run the scene rewrite; with it off, the
        // push does not use the scene fields below.
        s.sceneAdaptOn = 1;
        s.sceneHoldThreshold = 0.7f;
        s.sceneTriggerThreshold = 0.95f;
        s.sceneShiftHz = 0.0f;
        s.sceneShiftFlaggedHz = 0.0f;
        s.sceneNoiseBoost = 1.2f;
        // The lower bound keeps the amount above zero at Clean 0, where Live passes a plain 0.
        s.bandHistoryAmount = std::max(a, 0.0001f);
        s.cleanExtra = 0.0f;
        // Becomes frTrigHoldMs when the scene blend is above 0.5. It equals the 80 set above for
        // the normal case, so the hold stays the same on both sides of the switch.
        s.sceneTuning2 = 80.0f;
        s.sceneShelfAmount = 0.5f;
        s.maskFloorA = 0.2f;
        s.bhBlendLowDb = -20.0f;
        s.bhBlendHighDb = -8.0f;
        s.bhBlendTop = 1.0f;
        s.maskTuning2 = 1.0f;
        s.triggerTuning6 = 0.0f;
    }

    // Riz Ivazov is offered in Live only.
    if (rustleOn && !ensemble)
        s.rustleAmount = cleanFraction(parameters.amount);

    // The Automix number: none while bypassed or at Clean 0.
    s.linkGroup = bypassed ? 0 : roundHalfToEven(static_cast<double>(parameters.link));
    // Tests the raw amount with the same negated comparison as cleanFraction, so a NaN or negative
    // Clean also leaves the link group at 0.
    if (bypassed || !(parameters.amount > 0.0f))
        s.linkGroup = 0;
    s.freqShiftHz = 0.0f;

    // Must stay last: maskReleaseMs, maskQuietMs and trackerOpenMs already hold Live or Ensemble
    // values that these replace, for example a mask release of 250 or 150 with 120.
    if (lookaheadSwitch)
    {
        s.lookaheadHops = 18;
        s.lookaheadMaskOn = 1;
        s.lookaheadMode = 1;
        s.lookaheadMaskDelay = 18;
        s.lookaheadParam = 18;
        s.lookaheadMaskRiseDb = 3.0f;
        s.lookaheadMaskFloorDb = 6.0f;
        s.maskReleaseMs = 120.0f;
        s.maskQuietMs = 50.0f;
        s.childTrackerOn = 20.0f;
        s.trackerOpenMs = 40.0f;
    }
}
} // namespace quillane
