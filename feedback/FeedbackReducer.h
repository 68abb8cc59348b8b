#pragma once

#include "feedback/BlockMaxIndex.h"
#include "feedback/EmbeddingNetwork.h"
#include "feedback/FeedbackReducerConfig.h"
#include "feedback/TriggerNetwork.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillane
{
// The engine's spectral feedback suppressor. Once per hop it takes the hop's
// spectrum, looks for narrow, steady lines that behave like acoustic feedback
// (a rule trigger and a small trigger network), tests whether a cut really sits
// on a loop, and leaves a per-bin gain (1.0 where nothing is cut), a broadband
// duck in dB and the arm level that the engine's other feedback stages follow.
//
// Held by value in the engine. prepare() is the only call that allocates;
// reset() and processHop() never allocate or lock.
//
// The data members are public because the per-hop analysis rewrites `config`
// before every hop, keeps the scene block and raises `lockIn.lockInMemory`
// between hops, and reads the outputs after the call. Everything else is
// written only by processHop() and reset().
class FeedbackReducer
{
public:
    static constexpr int deviationRowCount = 64;
    static constexpr int recentRowCount = 15;
    static constexpr int historyRowCount = 64;
    static constexpr int persistRowCount = 16;
    static constexpr int sceneRowCount = 24;
    static constexpr int sceneStatCount = EmbeddingNetwork::outputCount;
    static constexpr int sceneStateCount = 24;
    static constexpr int bellSlotCount = 4;
    static constexpr float emptyDb = -200.0f;

    FeedbackReducer() noexcept;

    // Sets the geometry, sizes every vector and resets. Not on the audio thread.
    void prepare(float sampleRate, int fftSize, int hopSize);

    // The networks the trigger uses; from the process-wide constant tables by
    // default. Tests put in networks of their own.
    void setNetworks(const TriggerNetwork& trigger, const EmbeddingNetwork& embedding) noexcept;

    // Every member to its reset value; configuration and geometry stay.
    void reset() noexcept;

    // Audio thread. One hop: `spectrum` in the FftPlan layout (fftSize + 2
    // floats), `power` numBins bin powers, the pitch and its clarity, the voice
    // mask per bin or null, the strength 0..1 and the arming value (clamped to
    // 0..1 here). Leaves gain, altGain, duckDb and armLevel.
    void processHop(const float* spectrum, const float* power, float f0Hz, float clarity, const float* binMask,
                    float strength, float allow) noexcept;

    // Gives up the cut under test at `bin` and backs off the next test.
    void releaseSlot(int bin) noexcept;

    // The reducer's clock in seconds: hop count times hop length, in double so
    // that 10 ms gaps stay resolved however long the engine runs.
    double clockSeconds() const noexcept { return static_cast<double>(hopCount) * hopSeconds; }

    FeedbackReducerConfig config;

    // Geometry, written by prepare().
    float sampleRate = 0.0f;
    float binHz = 0.0f;
    float hopSeconds = 0.0f;
    int fftSize = 0;
    int hopSize = 0;
    int numBins = 0;

    // Spectral front end: the measurements of the current hop.
    struct FrontEnd
    {
        std::vector<float> levelDb;
        std::vector<float> spectrumRe, spectrumIm, phase, prevPhase;
        std::vector<float> deviationRing; // deviationRowCount rows x numBins, Hz
        int deviationPos = 0;             // row the next hop writes; the newest is one before
        int deviationFill = 0;
        std::vector<int32_t> isPeak;      // numBins + 8
        BlockMaxIndex levelIndex;
        std::vector<float> recentRows;    // recentRowCount rows x numBins
        std::array<float, recentRowCount> recentTotals {};
        int recentPos = 0;
        std::vector<float> historyRows;   // historyRowCount rows x numBins
        std::array<float, historyRowCount> historyTotals {};
        int historyPos = 0;

        // Per-hop values.
        double powerSum = 0.0;
        float totalLevelDb = emptyDb;
        float levelChangeDb = 0.0f;
        const float* oldRow = nullptr;
        int frames = 4;
        int kLo = 0;
        int kHi = 0;
        float f0Eff = 0.0f;
    } frontEnd;

    // Rule cuts, per bin.
    struct RuleCuts
    {
        std::vector<float> score, cutDepthDb, cutHold, cutFloorDb, cutStartDb, armedTimer, standTime, stableTime,
            unstableStart;
    } ruleCuts;

    // Ring and stand tests of rule cuts, per bin.
    struct RingTest
    {
        std::vector<float> ringTime, ringLevelDb, ringRestDb, ringBlock, ringMemory, ringFell, standTimer;
    } ringTest;

    // Recurrence rule and tonal persistence, per bin.
    struct Persistence
    {
        std::vector<float> recCount, recMemory, recHz;
        std::vector<float> persistence, persistHz, persistSpread, persistCutDb, persistTonal;
        std::vector<float> persistRing; // persistRowCount rows x numBins
        int persistRingPos = 0;
        int persistRingFill = 0;
    } persistence;

    // Network cuts and the cut under test, per bin.
    struct NetworkCuts
    {
        std::vector<float> trigCutDb, trigCutHold, released, testTime, testStartDb, testStartTotalDb, testBlock,
            testBackoff;
    } networkCuts;

    // Network evidence per band of three bins (numBins / 3 + 2 bands).
    struct Bands
    {
        std::vector<float> bandEvidence;
        std::vector<float> bandFiring;    // s of continuous firing; -1 after a sub-threshold evaluation
        std::vector<double> bandLastTime; // clock of the band's last evaluation; -1 = never
    } bands;

    // Lock-in tests (proof mode 3), per bin.
    struct LockIn
    {
        std::vector<float> lockInTime, lockInSin, lockInCos, lockInMeanDb, lockInCount, lockInUpperSin,
            lockInUpperCos, lockInUpperMeanDb, lockInMemory;
    } lockIn;

    // Scene statistics hosted for the per-hop analysis' scene classifier. The
    // reducer only adds to the embedding sums and resets the block.
    struct SceneBlock
    {
        std::array<float, sceneStatCount> embedSum {};
        std::array<float, sceneStatCount> embedLevelSum {};
        int32_t embedCount = 0;
        float embedLevelWeight = 0.0f;
        std::array<float, sceneStateCount> recurrentState {};
        float sceneProbability = 0.0f;
        int32_t classifierHopCounter = 0;
        std::vector<float> sceneBandGain, sceneSlowDb, sceneMaxDb, scenePeakShare;
        std::vector<float> sceneMaxRows; // sceneRowCount rows x numBins
        int32_t sceneRowPos = 0;
        int32_t sceneRowHopCounter = 0;
        uint8_t sceneFirst = 1;
        std::vector<float> bandHistoryGain;
    } scene;

    // Outputs.
    std::vector<float> gain;    // FeedbackReducer::gain
    std::vector<float> altGain; // the same from cuts on stable-start peaks only
    float duckDb = 0.0f;
    float armLevel = 0.0f; // not reset; rewritten every hop

    // Scalars.
    int64_t hopCount = 0;
    float recHold = 0.0f;
    float persistHold = 0.0f;
    float retriggerTimer = 0.0f;
    uint8_t growFlag = 0;
    float growTime = 0.0f;
    float maxCutDb = 0.0f;
    float maxActiveCutDb = 0.0f;
    float maxTrigCutDb = 0.0f;
    int32_t jitterCount = 0;
    int32_t prevJitterCount = 0;
    float memoryTimer = 0.0f;
    float lockout = 0.0f;
    float backoff = 1.0f;
    int32_t testBin = -1;
    int32_t probing = 0;
    float probeTime = 0.0f;
    float probeStartDb = 0.0f;
    float probeStartTotalDb = 0.0f;
    int32_t lockInTests = 0;
    float duckHold = 0.0f;
    float duckHoldTarget = 1.0f;
    float duckAccumDb = 0.0f;
    std::array<int32_t, bellSlotCount> slotBin {};
    std::array<float, bellSlotCount> slotTimer {};
    std::array<float, bellSlotCount> slotCutDb {};

    // Flags of the current hop.
    uint8_t duckFlag = 0;
    uint8_t returnSeen = 0;

private:
    // Values of one candidate peak, shared by the network and the rule test.
    struct Peak
    {
        float level;
        float prominence;
        float octaveMax;
        float mu;
        float sigma;
    };

    // Front end (steps 3 to 6 and 10 of a hop).
    bool analyseSpectrum(const float* spectrum, const float* power, float f0Hz, float clarity) noexcept;
    void storeRecentLevels() noexcept;

    // Trigger.
    void runBinPass(float clarity, const float* binMask) noexcept;
    void runNetwork(int k, const Peak& peak, float clarity, const float* binMask) noexcept;
    void fillFeatures(int k, const Peak& peak, float clarity, const float* binMask,
                      TriggerNetwork::Features& features) const noexcept;
    void addEmbedding(int k, const Peak& peak, const TriggerNetwork::Features& features) noexcept;
    void fireNetwork(int k, float p, float harmonicDistance, float clarity) noexcept;
    float ruleIncrement(int k, const Peak& peak, const float* binMask, bool& stable) noexcept;
    void scoreBin(int k, float inc, bool stable, const Peak* peak) noexcept;
    void triggerRuleCut(int k, bool stable, const Peak& peak) noexcept;
    void applyRecurrence(int k, float mu) noexcept;
    void placeBellSlot(int k) noexcept;
    void finishReturnAndGrowth() noexcept;
    void runPersistencePath() noexcept;

    // Proof and release.
    void ringAndStandTests(int k) noexcept;
    void blockAfterStanding(int k, bool doubling) noexcept;
    void runCutUnderTest() noexcept;
    void runLockInTests() noexcept;
    void startLockInTest(int k) noexcept;
    void releaseNetworkCuts() noexcept;

    // Output gain.
    void buildGain(float strength) noexcept;
    void applyBellAndPersistenceCuts(float strength) noexcept;
    void updateDuck() noexcept;

    // Helpers over the level spectrum (L(k) = levelDb[k]).
    float level(int k) const noexcept { return frontEnd.levelDb[k]; }
    float mean12(int k) const noexcept;
    float prominence(int k) const noexcept { return level(k) - mean12(k); }
    float near3(int k) const noexcept;
    float oldNear3(int k) const noexcept;
    float octaveMax(int k) const noexcept;
    float restLevelDb(int k) const noexcept;
    float windowMax(int c) const noexcept;
    void jitter(int k, float& mu, float& sigma) const noexcept;

    TriggerNetwork triggerNetwork;
    EmbeddingNetwork embeddingNetwork;
    const float* hopPower = nullptr; // the current hop's bin powers
    std::vector<int32_t> busyBins;   // the bin pass's marks of bins with a peak or state (numBins + 8)

    // Scratch rows of the gain's spread pass: the cuts with spreadPadding
    // bins of -inf on either side, all cuts and those of stable starts only.
    static constexpr int spreadPadding = 64;
    struct SpreadScratch
    {
        std::vector<float> padded, paddedStable, stableCentre, ruleDepth, altDepth;
    } spreadScratch;
    float ringLevelSmoothing = 0.0f; // exp(-hopSeconds / 0.01)
};
} // namespace quillane
