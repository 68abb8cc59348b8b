#include "engine/VoiceEngine.h"

#include "feedback/RingDetectionStage.h"

#include <algorithm>
#include <cmath>

// The per-hop analysis: every stage of a hop in its fixed order, each leaving
// its gain vector or scalar, then their combination into the final gain curve
// and the design of the next gain filter from it (see analysis/HopStages.h).
// Every stage runs on every hop, with no early return; a stage that is switched
// off, or not in place yet, leaves its output at its resting value (a gain of
// 1.0, a depth of 0), so that with every stage at rest the filter designed is
// the identity. A stage that reads a value written later in the hop sees the
// previous hop's value.

namespace quillane
{
void VoiceEngine::analyseHop() noexcept
{
    // 1. Scene adaptation (Ensemble): the blend follows the trigger held by
    // the scene classifier's last probability or the reducer's arm timer,
    // and rewrites the scene block of the settings when it moves.
    applySceneBlend();

    // 2, 3. Input window and spectrum; the pitch comb reads the fast power,
    // which at this point still holds the previous hop's.
    spectrumAnalysis.processHop(hopBuffer);
    interference.observeHop(spectrumAnalysis.hopPowersFinite(), spectrumAnalysis.holdsEstimates(), decayCurveConfig,
                            interferenceView);
    pitchEstimator.advanceHop(fastPower);
    const float* const spectrum = spectrumAnalysis.spectrum().data();
    const float* const power = spectrumAnalysis.powerSpectrum().data();

    // 4. Ring detection: howlGain. The detector sees the mask only once the
    // mask is valid.
    runRingDetectionStage(ringDetector, settings, spectrum, power, pitchEstimator.pitchHz(),
                          pitchEstimator.pitchClarity(), binMask.data(), maskValid != 0, howlGain.data());

    // 5. Feedback hold after the detector's proofs, then the gap-line
    // detector (it reads the previous hop's noise floor).
    updateFeedbackHold(feedbackHold, ringDetector, settings, hopSeconds);
    gapLineDetector.processHop(spectrumAnalysis.powerSpectrum(), noiseFloor, settings, hopSeconds);

    // 6. Feedback reducer: strength, configuration, band-history coupling,
    // scene classifier, arming, then its hop -> FeedbackReducer::gain, duckDb.
    driveFeedbackReducer(spectrum, power);

    // 7. Band-history gain and feedback activity: the network's estimate
    // (from the previous update) taken from this hop's held power.
    BandHistoryNetwork::refreshGainConfig(bandHistoryGainConfig, settings);
    bandHistoryNetwork.updateGain(bandHistoryGainConfig,
                                  { spectrumAnalysis.powerSpectrum(), liveLinkedMics, hopSeconds, armTimer,
                                    allowFactor(0.0f), feedbackReducer.armLevel },
                                  feedbackActivity);

    // 8. HF-event analyser: transient room tails and narrow high tones.
    hfEventAnalyser.step(HfEventAnalyser::inputsFrom(settings, spectrumAnalysis.powerSpectrum(), pitchEstimator.pitchHz(),
                                                     pitchEstimator.pitchClarity(), liveLinkedMics,
                                                     bandHistoryNetwork.bandHistoryRatio));

    // 9. Riz Ivazov network (main engine only): rustleGainCurve, the Riz
    // Ivazov filter and the tone filter's steering; one reset per off period.
    if (! isLookaheadChild)
        rustleRemover.analyseHop(power, spectrumAnalysis.analysisHistory().data(), settings.rustleAmount);

    // 10. Noise floor, reverberation and noise estimates, the suppression gain
    // and the seed of netGain, then the decay-ratio learner.
    refreshSuppressionConfig(suppressionConfig, settings);
    interference.estimate(interferenceView, suppressionConfig, maskValid != 0, suppressionGain, netGain);

    // 11, 12. Mask features, inference, guards and the net gain formed from
    // the mask (from the first model step on; until then netGain is the seed).
    runVoiceMask();

    // 13. Room decay estimator (unless a fixed decay profile is set).
    refreshDecayCurveConfig(decayCurveConfig, settings);
    interference.updateRoomDecay(spectrumAnalysis.powerSpectrum(), decayCurveConfig);

    // 14. Net gain finishing: Clean, deep-cut smoothing, Ensemble lift.
    finishNetGain();

    // 15. Removed level of the voice gain.
    removedDb = removedLevelMeter.measure(netGain);

    // 16. HF bell, broadband gain and the high-band roll-off.
    refreshHfShelfConfig(hfShelfConfig, settings);
    hfShelf.update(hfShelfConfig, ringDetector.bins.ringScore, ringDetector.bins.howlDepth, allowFactor(0.0f),
                   static_cast<float>(sampleRate / fftSize), hopSeconds, shelfGain);
    updateBroadbandGain();
    updateHighBandRolloff();

    // 17. Band gate (Live, once the mask is valid).
    bandGateRan = bandGateRuns(settings, maskValid != 0);
    if (bandGateRan)
        updateBandGate();

    // 18. Total gain.
    refreshGainCombinationConfig(gainCombinationConfig, settings);
    TotalGainInputs inputs;
    inputs.highBandRolloffDb = highBandRolloffDb;
    inputs.highBandCornerBin = highBandCornerBin;
    inputs.binHz = static_cast<float>(sampleRate / fftSize);
    inputs.netGain = netGain;
    inputs.bandGateCurve = bandGate.curve();
    inputs.bandGateRan = bandGateRan;
    inputs.howlGain = howlGain;
    inputs.reducerGain = feedbackReducer.config.altGainOn != 0 ? feedbackReducer.altGain : feedbackReducer.gain;
    inputs.duckAgcGain = duckAgcGain;
    inputs.hfEventGain = hfEventAnalyser.hfEventGain;
    inputs.bandHistoryGain = bandHistoryNetwork.bandHistoryGain;
    combineTotalGain(inputs, gainCombinationConfig, totalGain);

    // 19. Feedback-alert HF shelf (Ensemble).
    applyFeedbackAlertShelf();

    // 20. Final gain.
    combineFinalGain(totalGain, shelfGain, finalGain);

    // 21. Automix: the link-side gain, then the exchange with the peers, the
    // decision and the Automix gain in finalGain and removedDb.
    computeLinkSideGain();
    runAutomixExchange();

    // 22. The crossfade after a switch of Ensemble or Riz Ivazov.
    applySwitchCrossfade(finalGain, heldFinalGain, finalGainCrossfadeSeconds, hopSeconds);

    // 23. Band-history network: this hop's output power, one slice of the
    // network, and every fourth hop the estimate the next hops subtract.
    if (settings.bandHistoryAmount > 0.0f)
        bandHistoryNetwork.processHop(spectrumAnalysis.powerSpectrum(), finalGain);

    // 24. Output: the next gain filter (or, in the overlap-add mode, the next
    // output hop), then the hop count and, every 16th hop, the decay model.
    if (settings.useMinPhaseFir == 1)
        designGainFir(finalGain);
    else
        overlapAdd.synthesise(spectrum, finalGain.data(), *analysisPlan, stftOutput.data());
    if (advanceHopCount(hopCount))
    {
        updateDecayCurve();
        t60Seconds = interference.decayCurve.t60Seconds;
    }
}

void VoiceEngine::updateHighBandRolloff() noexcept
{
    if (settings.highBandAmountDb > 0.0f && settings.engineActive > 0.0f)
    {
        const float x = std::max(allowFactor(0.0f), feedbackReducer.armLevel);
        const float tau = x > rolloffLevel ? 0.02f : 2.0f;
        rolloffLevel = x + (rolloffLevel - x) * std::exp(-hopSeconds / tau);
        if (! std::isfinite(rolloffLevel))
            rolloffLevel = 0.0f;
        highBandRolloffDb = rolloffLevel * settings.highBandAmountDb;
        highBandCornerBin = static_cast<int>(settings.highBandTopHz / static_cast<float>(sampleRate / fftSize));
    }
    else
    {
        rolloffLevel = 0.0f;
        highBandRolloffDb = 0.0f;
        highBandCornerBin = numBins;
    }
}
} // namespace quillane
