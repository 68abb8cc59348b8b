#include "engine/VoiceEngine.h"

#include <type_traits>

namespace quillane
{
namespace
{
template <typename Slot>
constexpr bool real = ! isStandInStage<std::remove_cvref_t<Slot>>;
} // namespace

// Checked when this test program is built: every stage slot of the per-hop
// frame, in the frame's order, holds its real stage; only the two objects the
// system gives no behaviour are stand-ins.
static_assert(real<decltype(VoiceEngine::spectrumAnalysis)> && real<decltype(VoiceEngine::pitchEstimator)>);
static_assert(real<decltype(VoiceEngine::ringDetector)>);
static_assert(real<decltype(VoiceEngine::gapLineDetector)> && real<decltype(VoiceEngine::feedbackReducer)>);
static_assert(real<decltype(VoiceEngine::sceneClassifier)>);
static_assert(real<decltype(VoiceEngine::bandHistoryNetwork)> && real<decltype(VoiceEngine::hfEventAnalyser)>);
static_assert(real<decltype(VoiceEngine::rustleRemover)> && real<decltype(VoiceEngine::interference)>);
static_assert(real<decltype(VoiceEngine::maskFeatureStage)> && real<decltype(VoiceEngine::voiceMask)>);
static_assert(real<decltype(VoiceEngine::netGainFormation)> && real<decltype(VoiceEngine::netGainFinishing)>);
static_assert(real<decltype(VoiceEngine::removedLevelMeter)>);
static_assert(real<decltype(VoiceEngine::hfShelf)> && real<decltype(VoiceEngine::broadbandGain)>);
static_assert(real<decltype(VoiceEngine::bandGate)> && real<decltype(VoiceEngine::feedbackAlertShelf)>);
static_assert(real<decltype(VoiceEngine::automixNetwork)> && real<decltype(VoiceEngine::gainDesigner)>);
static_assert(! real<decltype(VoiceEngine::auxiliaryAnalysisStage)> && ! real<decltype(VoiceEngine::bandDynamicsStage)>);

// The two objects without behaviour carry nothing, so being prepared and
// reset with the engine they stay at rest: no state, no output.
static_assert(std::is_empty_v<AuxiliaryAnalysisStage> && std::is_empty_v<BandDynamicsStage>);
} // namespace quillane
