#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillane
{
// The fixed order of the stages of one analysed hop. Every hop runs all of
// them, in this order, with no early return; a stage that is switched off (or
// not in place yet) leaves its output at its resting value: a gain vector at
// 1.0, a scalar gain at 1.0, a depth at 0. A stage that reads a value written
// later in the hop sees the previous hop's value. With every stage at rest the
// final gain is 1.0 in every bin and the designed filter is the identity.
//
// VoiceEngine::analyseHop as a sequence of calls (engine members in
// backquotes; the helpers named are those of analysis/):
//
//  1 sceneAdaptation        `sceneAdaptOn` != 0: applySceneBlend (moves `sceneBlend`,
//                           rewrites `settings` from `baseSettings`).
//  2 inputWindow        }   spectrumAnalysis.processHop(`hopBuffer`): shifts the
//  3 spectrum           }   history, appends the hop, leaves spectrum(),
//                           powerSpectrum(), smoothedPower(); then
//                           pitchEstimator.advanceHop(`fastPower`) (still the
//                           previous hop's fastPower) leaves pitchHz(), pitchClarity().
//  4 ringDetection          RingDetector configuration from `settings`, then
//                           RingDetector::processFrame(spectrum, powerSpectrum,
//                           `engineActive`, `howlGain`) -> `howlGain`.
//  5 feedbackHoldAndGap     feedback hold of the reducer drive, then the gap-line
//                           detector (`gapLineCount` > 0 and `engineActive` > 0).
//  6 feedbackReducerDrive   strength, configuration, SceneClassifier, arming,
//                           FeedbackReducer::processHop -> FeedbackReducer::gain
//                           (or altGain), duck.
//  7 bandHistoryGain        BandHistoryNetwork::updateGain -> `bandHistoryGain`,
//                           `bandHistoryRatio`.
//  8 hfEventAnalyser        HfEventAnalyser::step -> `hfEventGain`.
//  9 rustleNetwork          `rustleAmount` > 0, else one reset per off period ->
//                           `rustleGainCurve`.
// 10 interferenceEstimates  noise floor, reverberation, suppression, decay-ratio
//                           learner -> `fastPower`, `noiseFloor`, `suppressionGain`,
//                           seed of `netGain`.
// 11 maskInference          `maskOn`: features, networks, guards -> `binMask`, `maskValid`.
// 12 netGainFormation       `maskOn` and `maskValid` -> `netGain`.
// 13 roomDecayEstimator     `strengthAmount` <= 0 -> band decay times.
// 14 netGainFinishing       Clean exponent, smoothing, Ensemble lift -> `netGain`.
// 15 removedLevel           `removedDb` = removedLevelMeter.measure(`netGain`).
// 16 shelfDuckRolloff       -> `shelfGain`, `duckAgcGain`, `highBandRolloffDb`,
//                           `highBandCornerBin`.
// 17 bandGate               `trackerAmount` > 0, `maskOn`, `maskValid` -> `bandGateCurve`,
//                           and whether it ran this hop.
// 18 totalGain              refreshGainCombinationConfig(config, `settings`);
//                           combineTotalGain({A, kc, binHz, `netGain`, `bandGateCurve`,
//                           ran, `howlGain`, FeedbackReducer::gain, `duckAgcGain`,
//                           `hfEventGain`, `bandHistoryGain`}, config, `totalGain`).
// 19 feedbackAlertShelf     Ensemble: scales `totalGain` in place.
// 20 finalGain              combineFinalGain(`totalGain`, `shelfGain`, `finalGain`).
// 21 automixExchange        `linkGroup` 1..4 (ramping back after leaving):
//                           `finalGain` x= g, `removedDb` = addAutomixRemoval(`removedDb`, g).
// 22 switchCrossfade        applySwitchCrossfade(`finalGain`, `heldFinalGain`,
//                           `finalGainCrossfadeSeconds`, `hopSeconds`).
// 23 bandHistoryNetwork     `bandHistoryAmount` > 0: network step (its estimate
//                           feeds the next hop's `bandHistoryGain`).
// 24 output                 designGainFir(designer, `finalGain`, `firTaps`,
//                           `previousFirTaps`, `firCrossfadePos`); then
//                           if (advanceHopCount(`hopCount`)) updateDecayCurve().
//
// A stage still missing is a slot left empty: its output keeps its resting
// value (an empty span given to the gain combination counts as 1.0), and
// filling the slot means calling the stage there and handing its output on.

enum class HopStage : uint8_t
{
    sceneAdaptation,
    inputWindow,
    spectrum,
    ringDetection,
    feedbackHoldAndGap,
    feedbackReducerDrive,
    bandHistoryGain,
    hfEventAnalyser,
    rustleNetwork,
    interferenceEstimates,
    maskInference,
    netGainFormation,
    roomDecayEstimator,
    netGainFinishing,
    removedLevel,
    shelfDuckRolloff,
    bandGate,
    totalGain,
    feedbackAlertShelf,
    finalGain,
    automixExchange,
    switchCrossfade,
    bandHistoryNetwork,
    output
};

struct HopStageSlot
{
    HopStage stage;
    std::string_view name;
    // When the stage does its work; otherwise it rests.
    std::string_view switchInEffect;
    // What it leaves for the rest of the hop.
    std::string_view writes;
};

inline constexpr std::array<HopStageSlot, 24> hopStageOrder { {
    { HopStage::sceneAdaptation, "scene adaptation", "sceneAdaptOn != 0", "settings (scene block), sceneBlend" },
    { HopStage::inputWindow, "input window", "always", "analysisHistory" },
    { HopStage::spectrum, "spectrum and pitch", "always; pitch every 4th hop", "spectrum, powerSpectrum, smoothedPower, pitchHz, pitchClarity" },
    { HopStage::ringDetection, "ring detection", "always (engineActive passed in)", "howlGain" },
    { HopStage::feedbackHoldAndGap, "feedback hold and gap-line detector", "gapLineCount > 0 and engineActive > 0", "feedbackHoldTimer, arming request" },
    { HopStage::feedbackReducerDrive, "feedback reducer drive", "its own switches", "FeedbackReducer::gain" },
    { HopStage::bandHistoryGain, "band-history gain", "its own switches", "bandHistoryGain, bandHistoryRatio" },
    { HopStage::hfEventAnalyser, "HF-event analyser", "its own switches", "hfEventGain" },
    { HopStage::rustleNetwork, "Riz Ivazov network", "rustleAmount > 0", "rustleGainCurve" },
    { HopStage::interferenceEstimates, "noise, reverberation and suppression", "always", "fastPower, noiseFloor, reverbEstimateA, suppressionGain, netGain" },
    { HopStage::maskInference, "mask features and inference", "maskOn", "binMask, maskValid" },
    { HopStage::netGainFormation, "net gain formation", "maskOn and maskValid", "netGain" },
    { HopStage::roomDecayEstimator, "room decay estimator", "strengthAmount <= 0", "band decay times" },
    { HopStage::netGainFinishing, "net gain finishing", "always", "netGain" },
    { HopStage::removedLevel, "removed level", "always", "removedDb" },
    { HopStage::shelfDuckRolloff, "HF shelf, duck/agc, high-band roll-off", "their own switches", "shelfGain, duckAgcGain, highBandRolloffDb, highBandCornerBin" },
    { HopStage::bandGate, "band gate", "trackerAmount > 0, maskOn and maskValid", "bandGateCurve" },
    { HopStage::totalGain, "total gain", "always", "totalGain" },
    { HopStage::feedbackAlertShelf, "feedback-alert HF shelf", "its own switch", "totalGain" },
    { HopStage::finalGain, "final gain", "always", "finalGain" },
    { HopStage::automixExchange, "Automix exchange", "linkGroup 1..4", "finalGain, removedDb" },
    { HopStage::switchCrossfade, "switch crossfade", "crossfade time > 0", "finalGain" },
    { HopStage::bandHistoryNetwork, "band-history network", "bandHistoryAmount > 0", "network estimate" },
    { HopStage::output, "output", "always", "filter taps, hopCount" },
} };

// The table is in stage order: a stage's enumerator is its place.
constexpr bool hopStageOrderIsConsistent() noexcept
{
    for (std::size_t i = 0; i < hopStageOrder.size(); ++i)
        if (static_cast<std::size_t>(hopStageOrder[i].stage) != i)
            return false;
    return true;
}
static_assert(hopStageOrderIsConsistent());
static_assert(static_cast<std::size_t>(HopStage::output) + 1 == hopStageOrder.size());
} // namespace quillane
