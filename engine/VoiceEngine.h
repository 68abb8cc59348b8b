#pragma once

#include "analysis/AutomixDecision.h"
#include "analysis/AutomixNetwork.h"
#include "analysis/BandGate.h"
#include "analysis/BandGrid.h"
#include "analysis/BandHistoryNetwork.h"
#include "analysis/BroadbandShaping.h"
#include "analysis/GainCombination.h"
#include "analysis/HfEventAnalyser.h"
#include "analysis/InterferenceStage.h"
#include "analysis/MaskFeatureStage.h"
#include "analysis/MinimumPhaseDesigner.h"
#include "analysis/NetGainFinishing.h"
#include "analysis/NetGainFormation.h"
#include "analysis/PeerStatistics.h"
#include "analysis/PitchEstimator.h"
#include "analysis/RemovedLevelMeter.h"
#include "analysis/SpectrumAnalysis.h"
#include "analysis/VoiceMaskStage.h"
#include "dsp/ConstantTables.h"
#include "dsp/EngineSettings.h"
#include "dsp/FftPlan.h"
#include "engine/StageStandIns.h"
#include "engine/stages/BandShifter.h"
#include "engine/stages/FrequencyShifter.h"
#include "engine/stages/GainFilterTail.h"
#include "engine/stages/HarmonicExcessStage.h"
#include "engine/stages/LookaheadPath.h"
#include "engine/stages/NlmsCanceller.h"
#include "engine/stages/NotchBank.h"
#include "engine/stages/OverlapAddSynthesis.h"
#include "engine/stages/RustleRemover.h"
#include "feedback/CancellerConfig.h"
#include "feedback/FeedbackArming.h"
#include "feedback/FeedbackCanceller.h"
#include "feedback/FeedbackReducer.h"
#include "feedback/GapLineDetector.h"
#include "feedback/LoopNotchAnalyser.h"
#include "feedback/RingDetector.h"
#include "feedback/SceneClassifier.h"
#include "mask/MaskNetwork.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quillane
{
// The per-instance DSP engine: one plain object that holds every stage of one
// microphone's voice path by value, so nothing of it is shared between engines
// except the read-only process-wide tables and models.
//
// Life cycle: construct (loads the mask models once per process), prepare for
// a sample rate (the only call that sizes anything), then process blocks on
// the audio thread. Preparing again at the same rate keeps every plan and
// every buffer and allocates nothing, so the processor may re-prepare on the
// audio thread after a non-finite output. An engine is never copied or moved.
class VoiceEngine
{
public:
    // Sample rates the engine runs at; a rate outside (or not a number) is
    // brought to the nearest end of the range (48 kHz for a non-number), so
    // every frame size below stays meaningful and the hop is never 0.
    static constexpr double lowestSampleRate = 8000.0;
    static constexpr double highestSampleRate = 768000.0;
    static double supportedSampleRate(double requested) noexcept;

    // The analysis frame of a rate: 1024 points up to 50 kHz, 2048 up to
    // 100 kHz, 4096 above; the hop is 64 samples at 48 kHz, scaled.
    static int fftSizeForRate(double sampleRate) noexcept;
    static int hopSizeForRate(double sampleRate) noexcept;

    VoiceEngine();
    ~VoiceEngine();

    VoiceEngine(const VoiceEngine&) = delete;
    VoiceEngine& operator=(const VoiceEngine&) = delete;

    // Sizes every buffer and stage for the rate, primes the mask networks,
    // prepares the look-ahead child and ends in a full reset. The settings
    // record must be current (pushEngineSettings) before the call.
    void prepare(double sampleRate);
    bool isPrepared() const noexcept { return analysisPlan != nullptr; }

    // Audio thread. Full reset: every stage as right after preparation (the
    // look-ahead child too). Soft reset: only the feedback and short-term
    // analysis stages, so the voice path resumes without a jump.
    void reset() noexcept;
    void softReset() noexcept;

    // Audio thread. One block in place: ch1 is null for mono;
    // channelsIdentical says both channels are equal (processed once and
    // copied). count <= 0 does nothing.
    void process(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept;
    void processChunk(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept;
    void scheduleHops(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept;

    // Audio thread. The per-hop analysis, run at every full hop: every stage
    // in its fixed order (analysis/HopStages.h), the final gain curve, then
    // the gain filter designed from it (in the overlap-add mode, the next
    // output hop resynthesised with it). Allocates nothing.
    void analyseHop() noexcept;
    // Designs the minimum-phase filter of a per-bin gain curve into firTaps
    // (reversed, tapered), keeps the one before in previousFirTaps and starts
    // the one-hop crossfade.
    void designGainFir(std::span<const float> gainCurve) noexcept;
    // Feedback-engagement factor 0..1 from the ring detector (and, with a
    // weight above 0, from the feedback cancellers).
    float allowFactor(float weight) const noexcept;
    // Rebuilds the per-bin reverberation decay model from the room estimate.
    void updateDecayCurve() noexcept;

    // The analysis hops run since construction (wraps after 2^64).
    uint64_t hopsAnalysed = 0;

    // ---- Per-hop analysis state ------------------------------------------
    float armTimer = 0.0f;
    uint8_t loopArmRequest = 0;
    uint8_t maskValid = 0;

    // ---- Rate and sizes (48 kHz, 1024 points, 64-sample hop until prepared)
    double sampleRate = 48000.0;
    int fftSize = 1024;
    int hopSize = 64;
    int numBins = 513;
    float hopSeconds = 64.0f / 48000.0f;

    // Final-gain crossfade after an algorithm change.
    std::vector<float> heldFinalGain;
    float finalGainCrossfadeSeconds = 0.0f;

    // The analysis-size plan: the overlap-add resynthesis transforms back with it.
    std::unique_ptr<FftPlan> analysisPlan;

    // ---- Spectrum, gains and the gain filter ------------------------------
    // Window, transform, power and smoothed power of each hop (they own their
    // window, history and spectra), then the pitch from the comb.
    SpectrumAnalysis spectrumAnalysis;
    PitchEstimator pitchEstimator;
    // The per-bin gain curve the analysis leaves at the end of each hop.
    std::vector<float> finalGain;
    // The voice gain: the suppression's seed, finished by the net stages.
    std::vector<float> netGain;
    std::vector<float> totalGain;
    GainCombinationConfig gainCombinationConfig;
    // The minimum-phase design of the gain curve (its double-size plan,
    // scratch and tap taper).
    MinimumPhaseDesigner gainDesigner;

    int firLength = 1024;
    // Current and previous gain filter, reversed: element firLength - 1 is the
    // impulse response at delay 0.
    std::vector<float> firTaps;
    std::vector<float> previousFirTaps;
    // Per channel: the last firLength - 1 inputs, then the piece being
    // filtered, starting at firHistoryStart (moved to the front only when the
    // buffer is full, not after every piece).
    std::array<std::vector<float>, 2> firHistory;
    int firHistoryStart = 0;
    // Scratch: current and previous filter output of channels 0 and 1.
    std::array<std::vector<float>, 4> firOutput;
    // Samples of the crossfade done since the latest design; hopSize = none.
    int firCrossfadePos = 0;
    // At 176.4 kHz and above, the filters' taps beyond the first hop through
    // the FFT, once per hop; allowGainFilterTail set false before prepare
    // keeps the whole filters in direct form (the tests compare the two).
    GainFilterTail gainFilterTail;
    bool allowGainFilterTail = true;
    // The dry input of the hop being collected (mono mix for distinct stereo).
    std::vector<float> hopBuffer;
    int hopFill = 0;
    std::vector<float> stftOutput;
    // The window and resynthesis of the overlap-add mode (useMinPhaseFir
    // other than 1).
    std::vector<float> synthesisWindow;
    OverlapAddSynthesis overlapAdd;

    // ---- Noise, reverberation, suppression and room decay ----------------
    // numBins each; the interference stage works on them through the view.
    std::vector<float> fastPower;
    std::vector<float> fastPowerSpread;
    std::vector<float> noiseFloor;
    std::vector<float> noiseEstimate;
    std::vector<float> reverbEstimateA;
    std::vector<float> reverbEstimateB;
    std::vector<float> suppressionGain;
    InterferenceView interferenceView;
    InterferenceStage interference;
    SuppressionConfig suppressionConfig;
    DecayCurveConfig decayCurveConfig;
    // Hops analysed since the last full reset (wrapping); the decay model is
    // refreshed on every 16th.
    int hopCount = 0;

    // The speech band of the removed meter and the broadband suppression term.
    RemovedLevelMeter removedLevelMeter;
    int broadbandFirstBin = 6;
    int broadbandEndBin = 107;

    BandGrid bandGrid;
    RingDetector ringDetector;
    FeedbackReducer feedbackReducer;

    // ---- Feedback drive: the hold after loop proofs, the reducer's smoothed
    // strength, the gap-line detector whose line arms the reducer, and the
    // Ensemble scene classifier that reads the reducer's embedding outputs.
    FeedbackHold feedbackHold;
    float reducerStrength = 0.0f;
    GapLineDetector gapLineDetector;
    SceneClassifier sceneClassifier { SceneClassifier::fromTables(constantTables()) };

    AuxiliaryAnalysisStage auxiliaryAnalysisStage;
    HfEventAnalyser hfEventAnalyser;
    BandHistoryNetwork bandHistoryNetwork;
    BandHistoryNetwork::GainConfig bandHistoryGainConfig;
    // Ensemble: how busy the feedback stages are (0..1), which keeps the
    // band-history subtraction up whatever the Clean setting.
    float feedbackActivity = 0.0f;
    RustleRemover rustleRemover;
    BandDynamicsStage bandDynamicsStage;
    BandShifter bandShifter;
    BandShifterConfig bandShifterConfig;
    FrequencyShifter frequencyShifter;
    FrequencyShifterConfig frequencyShifterConfig;

    // The built values before the Ensemble scene blend, and the scene state.
    EngineSettings baseSettings;
    float sceneBlend = 0.0f;
    float sceneTriggerHold = 0.0f;
    float sceneHold = 0.0f;
    float sceneWarmup = 0.0f;
    std::array<uint8_t, 512> sceneHoldLog {};
    int sceneHopCount = 0;

    // HF bell (numBins, flat until a hop builds a bell), the broadband gain
    // of the hop, and the feedback-alert shelf on the total gain.
    std::vector<float> shelfGain;
    HfShelf hfShelf;
    HfShelfConfig hfShelfConfig;
    BroadbandGain broadbandGain;
    BroadbandGainConfig broadbandGainConfig;
    float duckAgcGain = 1.0f;
    FeedbackAlertShelf feedbackAlertShelf;
    FeedbackAlertShelfConfig feedbackAlertShelfConfig;
    // The band gate (Live), and whether it ran this hop.
    BandGate bandGate;
    BandGateConfig bandGateConfig;
    bool bandGateRan = false;
    // The high-band roll-off: its smoothed feedback level, and the depth and
    // corner bin the total gain applies.
    float rolloffLevel = 0.0f;
    float highBandRolloffDb = 0.0f;
    int highBandCornerBin = 0;
    // The ring and howl detector's per-bin cut.
    std::vector<float> howlGain;

    // ---- Voice mask ------------------------------------------------------
    MaskNetwork liveNet;
    MaskNetwork refineNet;
    MaskNetwork lookaheadNet;
    MaskNetwork ensembleNet;
    bool maskNetworksBound = false;
    std::vector<float> binMask;
    // The voice path of the hop: the mask features from the two-hop band
    // sums, the mask networks' steps with their guards and combination into
    // binMask, the net gain formed from it and its finishing (Clean, deep-cut
    // smoothing, Ensemble lift). Their state lives in the stage objects.
    MaskFeatureStage maskFeatureStage;
    VoiceMaskStage voiceMask;
    VoiceMaskConfig voiceMaskConfig;
    MaskGuardConfig maskGuardConfig;
    NetGainFormation netGainFormation;
    NetGainFormationConfig netGainFormationConfig;
    NetGainFinishing netGainFinishing;
    NetGainFinishingConfig netGainFinishingConfig;

    // ---- Look-ahead child (built and prepared, fed only by a dormant path)
    std::unique_ptr<VoiceEngine> lookaheadEngine;
    bool isLookaheadChild = false;
    // Main engine only: the delay rings that hold the main signal back behind
    // the child's analysis.
    LookaheadDelay lookaheadDelay;

    // History of the 96 mask outputs (64 rows) and the band-history rows
    // (50 x 32, main engine only).
    std::array<float, 64 * maskOutputCount> maskOutputHistory {};
    std::array<float, 64> maskOutputRowValues {};
    std::vector<float> bandHistoryRows;

    HarmonicExcessStage harmonicExcessStage;
    LoopNotchAnalyser loopNotch1 { firstLoopNotchConfig() };
    LoopNotchAnalyser loopNotch2 { secondLoopNotchConfig() };
    NotchBank notchBank;
    NotchBankConfig notchBankConfig;
    NlmsCanceller nlmsCanceller;
    NlmsCancellerConfig nlmsConfig;
    // The per-bin step weight of the in-line canceller, left by the per-hop
    // analysis (0: every bin adapts with the low step).
    std::vector<float> nlmsBinWeight;
    FeedbackCanceller feedbackCanceller1;
    FeedbackCanceller feedbackCanceller2;
    CancellerConfig cancellerConfig;
    std::array<std::vector<float>, 2> micCopies;
    std::vector<float> referenceMix;
    bool dualCancellerActive = false;
    bool feedbackSubtractionActive = false;

    // ---- Automix ---------------------------------------------------------
    int32_t engineId = 0;
    int32_t linkSlot = -1;
    // The link group of the previous hop (0 after a full reset).
    int32_t lastLinkGroup = 0;
    PeerStatsTable peerStats {};
    AutomixMeter automixMeter;
    AutomixSafeguard automixSafeguard;
    // The voice gain of the hop without the feedback, howl, band-gate and
    // broadband factors: what the Automix levels are measured through.
    std::vector<float> linkSideGain;
    LinkRecord ownRecord {};
    std::array<LinkRecord, maxLinkPeers> peerRecords {};
    std::array<int32_t, maxLinkPeers> peerPlaces {};
    int32_t peerCount = 0;
    float maskMidMeanCopy = 0.0f;
    // The gain of the last hop with its fades, and the join or leave fade.
    float fadeGain = 1.0f;
    float fadeStartGain = 1.0f;
    float fadeRemaining = 0.0f;
    float fadeLength = 0.4f;
    // Per bin: the Automix band 0..15, or 0xFF outside 150 Hz .. 12 kHz.
    std::vector<uint8_t> linkBandMap;
    AutomixNetwork automixNetwork;

    // Set by the processor before every block, read by the Automix part.
    float safeguardDepthDb = -24.0f;
    int32_t liveLinkedMics = 0;
    float automixGain = 1.0f;
    bool muteActive = false;
    float weightDb = 0.0f;

    // What every stage reads.
    EngineSettings settings;

    bool fullyOff = false;
    float removedDb = 0.0f;
    float t60Seconds = 1.0f;

private:
    void prepareFrame(double rate);
    void prepareGainFilter();
    void prepareAnalysis();
    void prepareStages();
    void prepareLookaheadChild();
    void prepareAutomix();

    void runLoopNotchPath(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept;
    void runSubtractedBlock(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept;
    void runCancellerBlock(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept;
    void runLookaheadPath(float* ch0, int count, float* ch1, bool channelsIdentical, int length) noexcept;
    void runDormantChunkStages(float* ch0, int count, float* ch1, bool channelsIdentical, int hopFillAtEntry) noexcept;

    void updateHighBandRolloff() noexcept;
    void updateBroadbandGain() noexcept;
    void updateBandGate() noexcept;
    void applyFeedbackAlertShelf() noexcept;

    void computeLinkSideGain() noexcept;
    void runAutomixExchange() noexcept;
    void startLinkGroup(int32_t group) noexcept;
    void applyAutomixGain(float gain) noexcept;

    // The voice path (engine/VoiceMaskPath.cpp): preparation and resets of
    // its stages, the mask stages and net gain formation of a hop, and the
    // net gain finishing.
    void prepareVoicePath();
    void resetVoicePath() noexcept;
    void softResetVoicePath() noexcept;
    void runVoiceMask() noexcept;
    void finishNetGain() noexcept;

    // Feedback drive (engine/FeedbackDrive.cpp).
    void applySceneBlend() noexcept;
    void driveFeedbackReducer(const float* spectrum, const float* power) noexcept;
    void resetFeedbackDrive() noexcept;

    void scheduleGainFilter(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept;
    void scheduleOverlapAdd(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept;
    void scheduleChildAnalysis(const float* ch0, int count, const float* ch1, bool channelsIdentical) noexcept;
    void completeHop() noexcept;
};

// Copies a built record into the engine: the fully-off zeroing and, in
// Ensemble, the base copy and the scene rewrite at the engine's current blend.
// Audio thread: copies two records at most, allocates nothing.
void pushEngineSettings(VoiceEngine& engine, const EngineSettings& built) noexcept;
} // namespace quillane
