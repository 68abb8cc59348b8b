#include "engine/VoiceEngine.h"

#include <algorithm>

// The voice path of the hop: the mask features and networks (stage 11), the
// net gain formed from the mask (stage 12) and the net gain finishing
// (stage 14). The stages keep their own state; this file hands them the
// engine's vectors and the other stages' outputs.

namespace quillane
{
void VoiceEngine::prepareVoicePath()
{
    const float stepSeconds = 2.0f * hopSeconds;
    maskFeatureStage.prepare(bandGrid, sampleRate, hopSize);
    voiceMask.prepare(bandGrid, broadbandFirstBin, broadbandEndBin, stepSeconds);
    netGainFormation.prepare(numBins, hopSeconds, sampleRate, fftSize);
    netGainFinishing.prepare(numBins, hopSeconds, broadbandFirstBin, broadbandEndBin);
}

void VoiceEngine::resetVoicePath() noexcept
{
    maskFeatureStage.reset();
    voiceMask.reset();
    netGainFormation.reset();
    netGainFinishing.reset();
}

void VoiceEngine::softResetVoicePath() noexcept
{
    voiceMask.softReset();
    netGainFormation.softReset();
    netGainFinishing.softReset();
}

void VoiceEngine::runVoiceMask() noexcept
{
    if (settings.maskOn != 0)
    {
        MaskFeatureInputs features {
            spectrumAnalysis.powerSpectrum(), reverbEstimateA, reverbEstimateB, noiseFloor, noiseEstimate,
            suppressionGain, ringDetector.bins.ringScore, interference.decayCurve.bandDecayTimes,
        };
        const bool modelStep = maskFeatureStage.addHop(features);
        refreshVoiceMaskConfig(voiceMaskConfig, settings);
        const MaskNetworks networks { liveNet, ensembleNet, refineNet };
        if (modelStep)
        {
            refreshMaskGuardConfig(maskGuardConfig, settings);
            // The reducer's gain stands for its cut gain (equal with the
            // builder's values), its retrigger timer is the event hold, and
            // the detector's held-depth maximum the deepest howl cut.
            MaskGuardInputs guards;
            guards.broadbandGain = ringDetector.broadbandGain;
            guards.howlDepth = ringDetector.bins.howlDepth;
            guards.maxHowlDepthDb = ringDetector.heldDepthMax;
            guards.reducerGain = feedbackReducer.gain;
            guards.reducerEventHold = feedbackReducer.retriggerTimer;
            guards.reducerStrength = reducerStrength;
            voiceMask.runModelStep(voiceMaskConfig, maskGuardConfig, networks, maskFeatureStage.features,
                                   maskFeatureStage.lastBandPower, guards, liveLinkedMics, binMask);
            maskValid = 1;
        }
        else if (maskValid != 0 && ! isLookaheadChild)
        {
            voiceMask.runOffHop(voiceMaskConfig, networks);
        }
    }

    refreshNetGainFormationConfig(netGainFormationConfig, settings);
    NetGainInputs inputs;
    inputs.binMask = binMask;
    inputs.smoothedPower = spectrumAnalysis.smoothedPower();
    inputs.reverbEstimateA = reverbEstimateA;
    inputs.reverbEstimateB = reverbEstimateB;
    inputs.noiseEstimate = noiseEstimate;
    inputs.noiseFloor = noiseFloor;
    inputs.armTimer = armTimer;
    inputs.allowFactor = allowFactor(0.0f);
    inputs.reducerArmLevel = feedbackReducer.armLevel;
    inputs.liveLinkedMics = liveLinkedMics;
    inputs.maskQuiet = voiceMask.guards.maskQuiet;
    inputs.bandHistoryRatio = bandHistoryNetwork.bandHistoryRatio;
    netGainFormation.form(netGainFormationConfig, inputs, settings.maskOn != 0 && maskValid != 0, netGain);
}

void VoiceEngine::finishNetGain() noexcept
{
    refreshNetGainFinishingConfig(netGainFinishingConfig, settings);
    netGainFinishing.finish(netGainFinishingConfig, spectrumAnalysis.powerSpectrum(), howlGain, allowFactor(0.0f),
                            netGain);
}
} // namespace quillane
