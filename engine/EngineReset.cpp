#include "engine/VoiceEngine.h"

#include <algorithm>

// The two resets. Both only write into storage sized by preparation, so they
// run on the audio thread as well (soft reset on a fully-off change, full
// reset inside a re-preparation).

namespace quillane
{
namespace
{
template <typename T>
void clear(std::vector<T>& vector, T value) noexcept
{
    std::fill(vector.begin(), vector.end(), value);
}
} // namespace

void VoiceEngine::reset() noexcept
{
    maskOutputHistory.fill(1.0f);
    maskOutputRowValues.fill(0.0f);
    clear(bandHistoryRows, 1.0f);

    nlmsCanceller.reset();
    feedbackCanceller1.reset();
    feedbackCanceller2.reset();
    dualCancellerActive = false;
    notchBank.reset();
    loopNotch1.reset();
    loopNotch2.reset();
    armTimer = 0.0f;

    bandShifter.reset();
    sceneBlend = 0.0f;
    sceneTriggerHold = 0.0f;
    sceneHold = 0.0f;
    sceneWarmup = 0.0f;
    frequencyShifter.reset(sampleRate);

    // The child is reset in the middle of its parent's reset; it has no child.
    if (lookaheadEngine != nullptr)
        lookaheadEngine->reset();

    lookaheadDelay.reset();
    spectrumAnalysis.reset();
    clear(hopBuffer, 0.0f);
    clear(stftOutput, 0.0f);
    overlapAdd.reset();
    hopFill = 0;
    for (auto& history : firHistory)
        clear(history, 0.0f);
    firHistoryStart = 0;

    refineNet.reset();
    // Both filters the identity, no crossfade pending: the signal passes
    // unchanged until the first hop is analysed.
    resetGainFir(firTaps, previousFirTaps, firCrossfadePos, hopSize);
    gainFilterTail.filtersReset(firTaps.data(), previousFirTaps.data());
    gainFilterTail.historyBroken();

    // The running estimates of the view (fast power, noise floor and
    // estimate, both reverberation estimates), the stages' own state, the room
    // estimate and the decay model rebuilt from it.
    refreshDecayCurveConfig(decayCurveConfig, settings);
    interference.reset(decayCurveConfig, &interferenceView);
    hopCount = 0;
    rolloffLevel = 0.0f;
    hfShelf.reset();
    broadbandGain.reset();
    feedbackAlertShelf.reset();
    bandGate.reset();
    duckAgcGain = 1.0f;
    highBandRolloffDb = 0.0f;
    highBandCornerBin = numBins;
    resetVoicePath();

    ringDetector.reset();
    feedbackReducer.reset();

    auxiliaryAnalysisStage.reset();
    hfEventAnalyser.reset();
    bandHistoryNetwork.reset();
    // Cleared here too, so that a value gone bad is gone after the
    // re-preparation that non-finite output triggers.
    feedbackActivity = 0.0f;
    bandDynamicsStage.reset();
    rustleRemover.reset();

    harmonicExcessStage.reset();
    liveNet.reset();
    ensembleNet.reset();
    maskValid = 0;
    clear(binMask, 1.0f);

    softReset();

    liveLinkedMics = 0;
    // The slot stays held: the next hop rejoins or releases it.
    lastLinkGroup = 0;
    fadeGain = 1.0f;
    fadeRemaining = 0.0f;
    pitchEstimator.reset();
    removedDb = 0.0f;
    finalGainCrossfadeSeconds = 0.0f;
}

void VoiceEngine::softReset() noexcept
{
    nlmsCanceller.reset();
    feedbackCanceller1.reset();
    feedbackCanceller2.reset();
    dualCancellerActive = false;
    notchBank.reset();
    loopNotch1.reset();
    loopNotch2.reset();
    armTimer = 0.0f;
    ringDetector.reset();
    clear(howlGain, 1.0f);
    broadbandGain.softReset();
    feedbackReducer.reset();
    resetFeedbackDrive();
    auxiliaryAnalysisStage.reset();
    hfEventAnalyser.reset();
    bandHistoryNetwork.reset();
    bandDynamicsStage.reset();
    harmonicExcessStage.softReset();
    softResetVoicePath();
}
} // namespace quillane
