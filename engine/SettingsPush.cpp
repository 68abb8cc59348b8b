/*
 * Copies a built settings record into an engine's live record and adapts it there. Both the main
 * push and the child copy replace the whole record first, then share one closing step: the
 * fully-off zeroing, followed, when scene adaptation is on, by a base copy and the scene rewrite.
 * That order makes the base hold exactly the values the rewrite starts from.
 */
#include "engine/SettingsPush.h"

namespace quillane
{
namespace
{
// The part of the push that follows the copy, shared with the child copy.
void finishPush(EngineSettings& settings, EngineSettings& baseSettings, bool fullyOff, float sceneBlend) noexcept
{
    if (fullyOff)
        zeroStageSwitches(settings);
    // With scene adaptation off, baseSettings is left as it was and may hold an older record.
    if (settings.sceneAdaptOn != 0)
    {
        // Taken before the rewrite so that the noise boost is added to unblended weights. Without
        // a separate base, repeated rewrites would add up: at a boost of 1.2 and a blend of 0.5,
        // 1.0 would become 1.1 and then 1.2.
        baseSettings = settings;
        applySceneRewrite(settings, baseSettings, sceneBlend);
    }
}
} // namespace

void zeroStageSwitches(EngineSettings& settings) noexcept
{
    settings.engineActive = 0.0f;
    settings.linkGroup = 0;
    settings.loopNotchOn = 0;
    settings.gapLineCount = 0.0f;
    settings.loopNotch2On = 0;
    settings.afcAmount = 0.0f;
    settings.frMix = 0.0f;
    settings.activityWindowSec = 0.0f;
    settings.frTuning76 = 0.0f;
    settings.highBandAmountDb = 0.0f;
    settings.guardStageAmount = 0.0f;
    settings.frStageAmount = 0.0f;
    settings.guardAuxThreshold = 0.0f;
}

void applySceneRewrite(EngineSettings& settings, const EngineSettings& base, float sceneBlend) noexcept
{
    settings.noiseWeight1 = base.noiseWeight1 + (base.sceneNoiseBoost - 1.0f) * sceneBlend;
    settings.noiseWeight2 = base.noiseWeight2 + (base.sceneNoiseBoost - 1.0f) * sceneBlend;

    // A hard switch, not a mix: exactly 0.5 still takes the base values.
    if (sceneBlend > 0.5f)
    {
        settings.frTrigMaxHz = 5000.0f;
        settings.detectorMode = 0;
        settings.frNearHarmonicMs = base.sceneTuning3;
        settings.frNearHarmonicBins = base.sceneTuning4;
        settings.frNearHarmonicClarity = base.sceneTuning5;
        settings.frTrigThreshold = base.sceneTuning8;
        settings.frTrigEvidence = base.sceneTuning9;
        settings.frTrigDepthDb = base.sceneTuning6;
        settings.frTrigHoldMs = base.sceneTuning2;
        settings.frTrigMaxDepthDb = base.sceneTuning1;
        settings.frTrigStepDb = base.sceneTuning7;
    }
    else
    {
        // Writing the base values back matters when the blend falls again, since settings may
        // still hold the alternates from an earlier rewrite.
        settings.frTrigMaxHz = base.frTrigMaxHz;
        settings.detectorMode = base.detectorMode;
        settings.frNearHarmonicMs = base.frNearHarmonicMs;
        settings.frNearHarmonicBins = base.frNearHarmonicBins;
        settings.frNearHarmonicClarity = base.frNearHarmonicClarity;
        settings.frTrigThreshold = base.frTrigThreshold;
        settings.frTrigEvidence = base.frTrigEvidence;
        settings.frTrigDepthDb = base.frTrigDepthDb;
        settings.frTrigHoldMs = base.frTrigHoldMs;
        settings.frTrigMaxDepthDb = base.frTrigMaxDepthDb;
        settings.frTrigStepDb = base.frTrigStepDb;
    }
}

void pushEngineSettings(EngineSettings& settings,
                        EngineSettings& baseSettings,
                        bool fullyOff,
                        float sceneBlend,
                        const EngineSettings& built) noexcept
{
    settings = built;
    finishPush(settings, baseSettings, fullyOff, sceneBlend);
}

void copyChildEngineSettings(EngineSettings& childSettings,
                             EngineSettings& childBaseSettings,
                             bool childFullyOff,
                             float childSceneBlend,
                             const EngineSettings& mainSettings) noexcept
{
    childSettings = mainSettings;
    // These overrides come before finishPush so that the child's base record, when one is taken,
    // carries them too.
    childSettings.lookaheadHops = 0;
    childSettings.guardStageAmount = 0.0f;
    childSettings.guardAuxThreshold = 0.0f;

    const bool feeding = mainSettings.lookaheadEnabled != 0;
    const bool childMask = mainSettings.lookaheadMaskOn != 0;
    const float mainBlendLow = mainSettings.maskBBlendLowDb;
    const float modeBlendLow = mainSettings.lookaheadMode == 1 ? -1.0f : mainBlendLow;

    // Only a fed child that runs the look-ahead model keeps the tracker and
    // the reducer mix of the main engine.
    if (!(feeding && childMask))
    {
        childSettings.trackerOn = 0.0f;
        childSettings.frMix = 0.0f;
    }
    // Gives -1 without the look-ahead mask or in mode 1; any other mode with the mask on passes
    // the main value through.
    childSettings.maskBBlendLowDb = childMask ? modeBlendLow : -1.0f;

    finishPush(childSettings, childBaseSettings, childFullyOff, childSceneBlend);
}
} // namespace quillane
