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

// All zeros except a 1.0 at the last element: a filter that passes its input
// unchanged (taps are stored reversed).
void makeUnitImpulse(std::vector<float>& taps) noexcept
{
    clear(taps, 0.0f);
    if (! taps.empty())
        taps.back() = 1.0f;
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

    bandShifter.built = 0;
    bandShifter.lastShiftHz = -1.0f;
    sceneBlend = 0.0f;
    sceneTriggerHold = 0.0f;
    sceneHold = 0.0f;
    sceneWarmup = 0.0f;
    frequencyShifter.reset(sampleRate);

    // The child is reset in the middle of its parent's reset; it has no child.
    if (lookaheadEngine != nullptr)
        lookaheadEngine->reset();

    for (auto& ring : lookaheadRings)
        clear(ring, 0.0f);
    lookaheadRingPos = 0;
    lookaheadRingLength = 0;
    for (auto& buffer : analysisBuffers)
        clear(buffer, 0.0f);
    clear(hopBuffer, 0.0f);
    clear(stftOutput, 0.0f);
    hopFill = 0;
    makeUnitImpulse(firTaps);
    makeUnitImpulse(previousFirTaps);
    for (auto& history : firHistory)
        clear(history, 0.0f);
    firHistoryStart = 0;

    refineNet.reset();
    firCrossfadePos = hopSize;

    clear(reverbEstimateA, 0.0f);
    clear(reverbEstimateB, 0.0f);
    clear(noiseFloor, 1e-10f);
    clear(powerHistory, 0.0f);
    maskFeatures.fill(0.0f);

    ringDetector.reset();
    feedbackReducer.reset();

    auxiliaryAnalysisStage.reset();
    hfEventAnalyser.reset();
    bandHistoryNetwork.reset();
    bandDynamicsStage.reset();
    rustleRemover.reset();

    harmonicExcessStage.reset();
    liveNet.reset();
    ensembleNet.reset();
    maskValid = 0;
    clear(binMask, 1.0f);

    roomDecayEstimator.reset(settings.strengthAmount > 0.0f ? settings.strengthAmount : 1.0f);
    updateDecayCurve();

    softReset();

    liveLinkedMics = 0;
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
    feedbackReducer.reset();
    auxiliaryAnalysisStage.reset();
    hfEventAnalyser.reset();
    bandHistoryNetwork.reset();
    bandDynamicsStage.reset();
    harmonicExcessStage.reset();
}
} // namespace quillane
