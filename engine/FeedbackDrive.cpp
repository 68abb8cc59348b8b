#include "engine/VoiceEngine.h"

#include "engine/SettingsPush.h"
#include "feedback/FeedbackReducerConfig.h"
#include "feedback/FeedbackReducerSceneInputs.h"
#include "feedback/SceneAdaptation.h"

#include <cmath>

// The per-hop drive of the feedback reducer and the Ensemble scene adaptation
// around it: the reducer reads no settings itself and does not decide how
// freely it may cut; the engine smooths its strength, copies its
// configuration, couples it to the band-history estimate, runs the scene
// classifier on its embedding outputs and arms it.

namespace quillane
{
void VoiceEngine::applySceneBlend() noexcept
{
    if (isLookaheadChild)
        return;
    const SceneAdaptationState state { sceneBlend, sceneTriggerHold, sceneWarmup };
    if (advanceSceneAdaptation(state, feedbackReducer.scene.sceneProbability, armTimer, settings, hopSeconds))
        applySceneRewrite(settings, baseSettings, sceneBlend);
    if (settings.sceneAdaptOn != 0)
    {
        if (sceneHopCount < static_cast<int>(sceneHoldLog.size()))
            sceneHoldLog[static_cast<std::size_t>(sceneHopCount)] = sceneHold > 0.0f ? 1 : 0;
        ++sceneHopCount;
    }
}

void VoiceEngine::driveFeedbackReducer(const float* spectrum, const float* power) noexcept
{
    reducerStrength = smoothReducerStrength(reducerStrength, settings.frMix, hopSeconds);
    if (! (reducerStrength > 0.0f) || ! (settings.engineActive > 0.0f))
    {
        // Gated off: neutral gains, and no allowance, so that the stages that
        // follow the reducer's arm level do not read a fully engaged reducer
        // while it is not running at all.
        feedbackReducer.processHop(spectrum, power, 0.0f, 0.0f, nullptr, 0.0f, 0.0f);
        return;
    }

    refreshFeedbackReducerConfig(feedbackReducer.config, settings);

    // The band-history ratio is the engine's own output returning into the
    // microphone over the input: 0 without feedback, so neither the coupling
    // nor the scene statistics see anything then.
    const bool bandHistoryOn = settings.bandHistoryAmount > 0.0f
                               && bandHistoryNetwork.bandHistoryRatio.size() == static_cast<std::size_t>(numBins);
    const float* const ratio = bandHistoryOn ? bandHistoryNetwork.bandHistoryRatio.data() : nullptr;
    if (settings.bandHistoryRatioThreshold > 0.0f && ratio != nullptr)
        raiseFeedbackReducerLockInMemory(feedbackReducer, ratio, settings.bandHistoryRatioThreshold,
                                         settings.bandHistoryHoldSec);

    if (feedbackReducer.config.embedOn != 0)
        runSceneStatistics(feedbackReducer, sceneClassifier, ratio);

    float allow = 1.0f;
    if (settings.allowEnabled != 0)
        allow = armFeedbackReducer({ armTimer, gapLineDetector.gapLineArmed, loopArmRequest }, feedbackHold,
                                   allowFactor(0.0f), settings, hopSeconds);

    const float* const mask = settings.maskOn && maskValid != 0 ? binMask.data() : nullptr;
    feedbackReducer.processHop(spectrum, power, pitchEstimator.pitchHz(), pitchEstimator.pitchClarity(), mask,
                               reducerStrength, allow);
}

void VoiceEngine::resetFeedbackDrive() noexcept
{
    reducerStrength = 0.0f;
    feedbackHold.timer = 0.0f;
    feedbackHold.lastLoopProofCount = ringDetector.confirmCount;
    gapLineDetector.reset();
}
} // namespace quillane
