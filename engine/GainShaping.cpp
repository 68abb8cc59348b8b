#include "engine/VoiceEngine.h"

#include <algorithm>

// The engine side of the stages that shape the gain curve as a whole (the
// broadband gain, the band gate and the feedback-alert shelf): each gathers
// what its stage reads of the hop and hands it over.

namespace quillane
{
void VoiceEngine::updateBroadbandGain() noexcept
{
    refreshBroadbandGainConfig(broadbandGainConfig, settings);
    BroadbandGainInputs in;
    in.power = spectrumAnalysis.powerSpectrum();
    in.netGain = netGain;
    in.reducerGain = feedbackReducer.gain;
    in.howlGain = howlGain;
    in.duckDb = feedbackReducer.duckDb;
    in.armLevel = feedbackReducer.armLevel;
    in.deepCut = feedbackReducer.duckFlag != 0;
    in.howlAlert = ringDetector.howlPresent != 0;
    in.allow = allowFactor(0.0f);
    in.armTimer = armTimer;
    in.ringBroadbandGain = ringDetector.broadbandGain;
    in.binHz = static_cast<float>(sampleRate / fftSize);
    duckAgcGain = broadbandGain.update(broadbandGainConfig, in, hopSeconds);
}

void VoiceEngine::updateBandGate() noexcept
{
    refreshBandGateConfig(bandGateConfig, settings);
    const float feedbackLevel =
        settings.engineActive > 0.0f ? std::max(allowFactor(0.0f), feedbackReducer.armLevel) : 0.0f;
    bandGate.update(bandGateConfig, spectrumAnalysis.powerSpectrum(), bandGrid, voiceMask.guards.maskMeanDb,
                    static_cast<float>(sampleRate / fftSize), hopSeconds, feedbackLevel);
}

void VoiceEngine::applyFeedbackAlertShelf() noexcept
{
    refreshFeedbackAlertShelfConfig(feedbackAlertShelfConfig, settings);
    FeedbackAlertShelfInputs in;
    in.power = spectrumAnalysis.powerSpectrum();
    in.netGain = netGain;
    in.reducerGain = feedbackReducer.gain;
    in.howlGain = howlGain;
    in.hfEventGain = hfEventAnalyser.hfEventGain;
    in.sceneBlend = sceneBlend;
    in.binHz = static_cast<float>(sampleRate / fftSize);
    feedbackAlertShelf.apply(feedbackAlertShelfConfig, in, totalGain, hopSeconds);
}
} // namespace quillane
