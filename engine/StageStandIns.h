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
// Per-hop analysis stages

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

// ---------------------------------------------------------------------------
// Feedback cancellers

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
