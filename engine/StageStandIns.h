#pragma once

// Stand-ins for the stage objects the engine holds by value until each real
// stage takes its place: the same class names and the calls the engine makes,
// every one at rest (gains 1.0, nothing detected, nothing engaged). Replacing
// one means deleting its block here and including the real header in
// VoiceEngine.h; the engine's calls stay as they are.
//
// They sit in an inline namespace: the code names them quillane::X, but their
// symbols differ from the real classes', so a program that links a real stage
// next to its stand-in cannot silently mix the two definitions.

#include "engine/EngineSettings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace quillane
{
inline namespace standIns
{
// ---------------------------------------------------------------------------
// The 32-band grid (the calls of analysis/BandGrid.h). Its preparation is the
// engine's band layout and is complete here.

class BandGrid
{
public:
    static constexpr int numBands = 32;
    static constexpr int numEdges = numBands + 1;

    static constexpr std::array<float, numEdges> edgeHz {
        0.0f,     94.0f,    188.0f,   281.0f,   375.0f,   469.0f,   563.0f,   656.0f,   750.0f,
        891.0f,   1031.0f,  1219.0f,  1406.0f,  1641.0f,  1875.0f,  2156.0f,  2484.0f,  2859.0f,
        3281.0f,  3750.0f,  4313.0f,  4969.0f,  5719.0f,  6563.0f,  7500.0f,  8625.0f,  9938.0f,
        11438.0f, 13125.0f, 15000.0f, 17250.0f, 20000.0f, 1.0e9f
    };

    void prepare(double sampleRate, int fftSize)
    {
        constexpr auto bandCount = static_cast<std::size_t>(numBands);
        constexpr auto edgeCount = static_cast<std::size_t>(numEdges);
        binCount = fftSize / 2 + 1;
        const float binHz = static_cast<float>(sampleRate) / static_cast<float>(fftSize);
        for (std::size_t i = 0; i < edgeCount; ++i)
            edge[i] = std::clamp(static_cast<int>(std::lroundf(edgeHz[i] / binHz)), 0, binCount);
        // Above 50 kHz the top band stops at 24 kHz, so every rate keeps the
        // same bands in bins of its own grid.
        if (sampleRate > 50000.0)
        {
            edge[bandCount] = std::min(binCount, static_cast<int>(std::lround(24000.0f / binHz)) + 1);
            squeezeDown();
        }
        // Where the low edges share a bin (far above 192 kHz) the squeeze can
        // push them below bin 0: the grid always starts at bin 0.
        edge[0] = 0;
        for (std::size_t i = 1; i < edgeCount; ++i)
            edge[i] = std::max(edge[i], edge[i - 1] + 1);
        if (sampleRate <= 50000.0)
            edge[bandCount] = std::max(edge[bandCount], binCount);
        if (edge[bandCount] > binCount)
        {
            edge[bandCount] = binCount;
            squeezeDown();
        }
        for (std::size_t k = 0; k < bandCount; ++k)
            centre[k] = static_cast<float>(edge[k] + edge[k + 1] - 1) / 2.0f;

        const auto bins = static_cast<std::size_t>(binCount);
        bandIndex.assign(bins, 0);
        bandFraction.assign(bins, 0.0f);
        for (std::size_t i = 0; i < bins; ++i)
        {
            const auto bin = static_cast<float>(i);
            if (bin <= centre[0])
                continue;
            if (bin >= centre[bandCount - 1])
            {
                bandIndex[i] = numBands - 2;
                bandFraction[i] = 1.0f;
                continue;
            }
            std::size_t k = 0;
            while (centre[k + 1] < bin)
                ++k;
            bandIndex[i] = static_cast<int>(k);
            bandFraction[i] = (bin - centre[k]) / (centre[k + 1] - centre[k]);
        }
    }

    void expand(std::span<const float, numBands> bandValues, std::span<float> out) const noexcept
    {
        const std::size_t n = std::min(out.size(), bandIndex.size());
        for (std::size_t i = 0; i < n; ++i)
        {
            const auto k = static_cast<std::size_t>(bandIndex[i]);
            out[i] = bandValues[k] + (bandValues[k + 1] - bandValues[k]) * bandFraction[i];
        }
    }

    int numBins() const noexcept { return binCount; }
    const std::array<int, numEdges>& edges() const noexcept { return edge; }
    const std::array<float, numBands>& centres() const noexcept { return centre; }
    std::span<const int> binBandIndex() const noexcept { return bandIndex; }
    std::span<const float> binBandFraction() const noexcept { return bandFraction; }

private:
    void squeezeDown() noexcept
    {
        for (auto i = static_cast<std::size_t>(numEdges - 1); i-- > 0;)
            edge[i] = std::min(edge[i], edge[i + 1] - 1);
    }

    int binCount = 0;
    std::array<int, numEdges> edge {};
    std::array<float, numBands> centre {};
    std::vector<int> bandIndex;
    std::vector<float> bandFraction;
};

// ---------------------------------------------------------------------------
// Per-hop analysis stages

class RoomDecayEstimator
{
public:
    static constexpr int numBands = 7;
    static constexpr int numCentres = 60;

    int binCount = 0;
    int hopsPerStep = 8;
    float stepSeconds = 0.0f;
    std::array<int, numBands + 1> bandEdges {};
    std::array<float, numCentres> logCentres {};
    std::array<float, numCentres> centreSeconds {};
    float sampleRate = 48000.0f;
    std::array<float, numBands> bandDecaySeconds {};

    void reset(float initialSeconds) noexcept { bandDecaySeconds.fill(initialSeconds); }
};

struct RingDetectorConfig
{
};

class RingDetector
{
public:
    RingDetectorConfig config;
    float broadbandGain = 1.0f;
    float maxConfirmedCut = 0.0f;
    float maxTonalDepth = 0.0f;
    float maxRingoutDepth = 0.0f;
    float ringingDepthMax = 0.0f;
    int confirmCount = 0;
    int repeatCount = 0;

    void prepare(double, int, int, int) {}
    void reset() noexcept
    {
        broadbandGain = 1.0f;
        maxConfirmedCut = maxTonalDepth = maxRingoutDepth = ringingDepthMax = 0.0f;
    }
};

class FeedbackReducer
{
public:
    std::vector<float> gain;
    float armLevel = 0.0f;
    float duckDb = 0.0f;

    void prepare(double, int, int, int bins) { gain.assign(static_cast<std::size_t>(bins), 1.0f); }
    void reset() noexcept
    {
        std::fill(gain.begin(), gain.end(), 1.0f);
        armLevel = duckDb = 0.0f;
    }
};

class AuxiliaryAnalysisStage
{
public:
    void prepare(double, int, int, int) {}
    void reset() noexcept {}
};

class HfEventAnalyser
{
public:
    std::vector<float> eventGain;

    void prepare(double, int, int, int bins) { eventGain.assign(static_cast<std::size_t>(bins), 1.0f); }
    void reset() noexcept { std::fill(eventGain.begin(), eventGain.end(), 1.0f); }
};

class BandHistoryNetwork
{
public:
    void prepare(double, int, int, int) {}
    void reset() noexcept {}
};

class BandDynamicsStage
{
public:
    void prepare(double, int, int, int) {}
    void reset() noexcept {}
};

class HarmonicExcessStage
{
public:
    std::vector<float> guardGain;

    void prepare(double, int bins) { guardGain.assign(static_cast<std::size_t>(bins), 1.0f); }
    void reset() noexcept { std::fill(guardGain.begin(), guardGain.end(), 1.0f); }
};

// ---------------------------------------------------------------------------
// Riz Ivazov stage: the per-sample tone filter and the stage object that
// carries the Riz Ivazov filter the hop scheduler applies.

struct ShelfState
{
    std::array<float, 10> integrators {};
};

class ToneFilter
{
public:
    void updateCoefficients() noexcept {}
    // Once per piece: the keep check steered by the network's band values.
    void keepCheck(bool, const std::array<float, 4>&) noexcept {}
    // Per sample: the detector step on the dry input; returns the minimum
    // band gain W (1 while nothing is cut).
    float detectSample(float, bool) noexcept { return 1.0f; }
    // Per sample and channel: the shelf cascade, blended in while W < 1.
    void processSample(float*, int, ShelfState&, float, float) noexcept {}
};

class RustleRemover
{
public:
    static constexpr int idleCrossfadePos = 1048576;

    ToneFilter toneFilter;
    std::array<ShelfState, 2> shelfStates {};

    int rustleFirLength = 256;
    std::vector<float> rustleFirTaps;
    std::vector<float> previousRustleFirTaps;
    std::array<std::vector<float>, 2> rustleHistory;
    std::array<std::vector<float>, 2> rustleOutput;
    int rustleCrossfadePos = idleCrossfadePos;
    int rustleCrossfadeLength = 14;
    uint8_t rustleFirBypassed = 1;

    uint8_t rustleDetected = 0;
    std::array<float, 4> bandKeepValue {};
    uint8_t hopReady = 0;

    void prepare(double sampleRate, int fftSize, int hopSize, int)
    {
        rustleFirLength = 256 * std::max(1, fftSize / 1024);
        const auto length = static_cast<std::size_t>(rustleFirLength);
        rustleFirTaps.assign(length, 0.0f);
        previousRustleFirTaps.assign(length, 0.0f);
        for (auto& history : rustleHistory)
            history.assign(length + 2 * static_cast<std::size_t>(hopSize) + 8, 0.0f);
        for (auto& output : rustleOutput)
            output.assign(static_cast<std::size_t>(hopSize) + 8, 0.0f);
        rustleCrossfadeLength = std::clamp(static_cast<int>(std::lround(0.0003 * sampleRate)), 1, hopSize);
        toneFilter.updateCoefficients();
        reset();
    }

    void reset() noexcept
    {
        shelfStates = {};
        toneFilter.updateCoefficients();
        rustleFirBypassed = 1;
        rustleCrossfadePos = idleCrossfadePos;
        for (auto& history : rustleHistory)
            std::fill(history.begin(), history.end(), 0.0f);
        rustleDetected = 0;
        hopReady = 0;
        bandKeepValue.fill(0.0f);
    }
};

// ---------------------------------------------------------------------------
// Sample-domain stages the settings leave off

class BandShifter
{
public:
    uint8_t built = 0;
    float lastShiftHz = -1.0f;

    void refresh(const EngineSettings&, double) noexcept {}
    void process(float*, int) noexcept {}
};

class FrequencyShifter
{
public:
    float sampleRate = 48000.0f;
    std::array<float, 5> chain1 {};
    std::array<float, 5> chain2 {};

    // Full reset: the two all-pass chains of the Hilbert pair designed for the
    // rate, every state cleared.
    void reset(double fs) noexcept
    {
        static constexpr double k1[5] = { 0.06550964303168005, 0.32173850052451697, 1.4239879153596702,
                                          6.449435625436931, 53.64156559746947 };
        static constexpr double k2[5] = { 0.018304665262184376, 0.15044870325992887, 0.6776490896260161,
                                          3.0040168994427607, 14.905145714192948 };
        sampleRate = static_cast<float>(fs);
        const double t1 = std::tan(282.7433388230814 / fs);
        const double t2 = std::tan(3.141592653589793 * std::min(0.42 * fs, 18500.0) / fs);
        const double c = std::sqrt(t1 * t2);
        for (std::size_t i = 0; i < 5; ++i)
        {
            chain1[i] = static_cast<float>((k1[i] * c - 1.0) / (k1[i] * c + 1.0));
            chain2[i] = static_cast<float>((k2[i] * c - 1.0) / (k2[i] * c + 1.0));
        }
    }
    // Once per chunk, in pieces aligned to the hops (the first ends where the
    // hop open at the start of the chunk ends); copies ch0 into ch1 at the end
    // when the channels are identical. Runs only while shifting or fading out.
    void processChunk(float*, float*, int, bool, const EngineSettings&, int) noexcept {}
};

struct NotchSlot
{
    float frequencyHz = 0.0f;
    float depthDb = 0.0f;
    float targetDb = 0.0f;
    uint8_t active = 0;
};

class NotchBank
{
public:
    std::array<NotchSlot, 16> slots {};

    void reset() noexcept { slots = {}; }
    void process(const EngineSettings&, float*, float*, int) noexcept {}
};

class NlmsCanceller
{
public:
    int blockSize = 64;

    void prepare(double, int hopSize, float) { blockSize = std::max(8, hopSize); }
    void reset() noexcept {}
};

struct CancellerConfig
{
};

class FeedbackCanceller
{
public:
    int blockSize = 64;
    float confidence = 0.0f;

    void prepare(int block, int, int, int, double) { blockSize = block; }
    void reset() noexcept { confidence = 0.0f; }
};

// ---------------------------------------------------------------------------
// Loop-notch analysers

struct LoopNotchConfig
{
    float minHz = 150.0f;
    float maxHz = 700.0f;
    float linePromDb = 8.0f;
    float lineStableHz = 2.5f;
    float lineOverFloorDb = 15.0f;
    float changeScoreDb = 100.0f;
    float quietDropDb = 10.0f;
    float scoreThreshold = 40.0f;
    float scoreDecay = 0.99f;
    float depthOffsetDb = 2.0f;
    float depthMinDb = 6.0f;
    float depthMaxDb = 6.0f;
    float bandwidthHz = 12.0f;
    float holdSeconds = 300.0f;
    float releaseDbPerSec = 0.05f;
    int32_t onsetOn = 1;
    int32_t onsetFromNeighbour = 1;
    int32_t onsetNeedsActivity = 0;
    float proofMinLevelDb = 2.0f;
    float onsetFirstDepthDb = 0.0f;
    float firstDepthDb = 6.0f;
    float depthStepDb = 3.0f;
    float stepHoldSeconds = 300.0f;
    float onsetMaxBandRiseDb = 200.0f;
    float onsetCountNeeded = 2.0f;
    float onsetRepeatSeconds = 60.0f;
    float onsetMinGapSeconds = 2.0f;
    float harmonicLevelDb = 30.0f;
    float onsetRiseDb = 10.0f;
    float onsetDominanceDb = 5.0f;
    float onsetShareRiseDb = 6.0f;
    float onsetHoldSeconds = 0.3f;
    float onsetEvidence = 5.0f;
    float octaveGuard = 0.0f;
    float harmonicAccThreshold = 2.0f;
    float minEpisodes = 0.0f;
    float episodeResetSeconds = 60.0f;
    float activityHoldSeconds = 120.0f;
    int32_t trialMode = 0;
    float trialRampDbPerSec = 100.0f;
    float trialSettleSeconds = 0.12f;
    float probeJudgeSeconds = 0.35f;
    float listenJudgeSeconds = 0.3f;
    float trialMinFrames = 8.0f;
    float probeMaxHitRatio = 0.3f;
    float listenMinHitRatio = 0.5f;
    float memoryBackoffSeconds = 30.0f;
    float rampUpDbPerSec = 40.0f;
    float harmonicAgeFrames = 10.0f;
    float harmonicPromDb = 6.0f;
    float refreshAddDb = 0.0f;
    int32_t harmonicCheckOn = 1;
    int32_t maxSlots = 6;
    float activityFloor = 1.0f;
    float quietLevelSlackDb = 1.0e9f;
};

class LoopNotchAnalyser
{
public:
    LoopNotchConfig config;
    uint8_t proofFlag = 0;
    uint8_t notchesOn = 0;
    int32_t rangeKey = -1;
    LoopNotchAnalyser* peer = nullptr;
    float frameBinHz = 5.859375f;
    int32_t lowBin = 17;
    int32_t firstBin = 25;
    int32_t lastBin = 120;

    void prepare(double sampleRate)
    {
        const long decimation = std::max(1L, std::lround(sampleRate / 6000.0));
        frameBinHz = static_cast<float>(sampleRate / static_cast<double>(decimation) / 1024.0);
        lowBin = std::max(2, static_cast<int>(100.0f / frameBinHz));
        reset();
    }
    void reset() noexcept { notchesOn = 0; }
    void analyse(const float*, int, float) noexcept {}
    void applyNotches(float*, float*, int) noexcept {}
};

// ---------------------------------------------------------------------------
// Automix exchange

class AutomixNetwork
{
public:
    float hopSeconds = 64.0f / 48000.0f;

    void loadWeights(std::span<const float>) noexcept {}
    void reset() noexcept {}
};

struct PeerStats
{
    float levelDb = -140.0f;
};

inline void resetPeerStats(std::array<PeerStats, 64>& stats, float) noexcept
{
    stats.fill(PeerStats {});
}
} // namespace standIns
} // namespace quillane
