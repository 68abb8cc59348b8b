#pragma once

#include <cstdint>

namespace quillane
{
// Configuration of one loop-notch analyser. The engine constructor gives each
// analyser its starting record (firstLoopNotchConfig, secondLoopNotchConfig);
// before every analysis call the chunk processor rewrites the fields that have
// a settings source (refreshLoopNotchConfig, refreshLoopNotch2Config), so the
// analyser never reads the settings record itself. Fields without a source for
// an analyser keep their starting value for good.
//
// The starting values are those the settings builder leaves. Trial fields
// belong to the trial machinery, which the builder leaves off.
struct LoopNotchConfig
{
    // Notch range (through the range key, see LoopNotchAnalyser::refreshRange).
    float minHz = 150.0f;
    float maxHz = 700.0f;

    // Line qualification.
    float linePromDb = 8.0f;
    float lineStableHz = 2.5f;
    float lineOverFloorDb = 15.0f;

    // Quiet-band evidence and scores.
    float changeScoreDb = 100.0f;
    float quietDropDb = 10.0f;
    float scoreThreshold = 40.0f;
    float scoreDecay = 0.99f;

    // Depth, bandwidth, hold and release.
    float depthOffsetDb = 2.0f;
    float depthMinDb = 6.0f;
    float depthMaxDb = 6.0f;
    float bandwidthHz = 12.0f;
    float holdSeconds = 300.0f;
    float releaseDbPerSec = 0.05f;

    // Onset evidence (switches are 0 or 1).
    int32_t onsetOn = 1;
    int32_t onsetFromNeighbour = 1;
    int32_t onsetNeedsActivity = 0;
    float proofMinLevelDb = 2.0f;
    float onsetFirstDepthDb = 0.0f;

    // Stepped depth mode (firstDepthDb above 0).
    float firstDepthDb = 6.0f;
    float depthStepDb = 3.0f;
    float stepHoldSeconds = 300.0f;

    // Onset timing and shape.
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

    // Guards, harmonic accumulator, episodes and activity.
    float octaveGuard = 0.0f;
    float harmonicAccThreshold = 2.0f;
    float minEpisodes = 0.0f;
    float episodeResetSeconds = 60.0f;
    float activityHoldSeconds = 120.0f;

    // Trials (dormant).
    int32_t trialMode = 0;
    float trialRampDbPerSec = 100.0f;
    float trialSettleSeconds = 0.12f;
    float probeJudgeSeconds = 0.35f;
    float listenJudgeSeconds = 0.3f;
    float trialMinFrames = 8.0f;
    float probeMaxHitRatio = 0.3f;
    float listenMinHitRatio = 0.5f;
    float memoryBackoffSeconds = 30.0f;

    // Ramps, relatives, refresh, slots and activity floor.
    float rampUpDbPerSec = 40.0f;
    float harmonicAgeFrames = 10.0f;
    float harmonicPromDb = 6.0f;
    float refreshAddDb = 0.0f;
    int32_t harmonicCheckOn = 1;
    int32_t maxSlots = 6; // clamped to 1..8 where used
    float activityFloor = 1.0f;
    float quietLevelSlackDb = 1e9f;
};

// The first analyser: 150 to 700 Hz, up to six stepped 6 dB notches held for
// minutes, onset and quiet-band evidence.
constexpr LoopNotchConfig firstLoopNotchConfig() noexcept
{
    return LoopNotchConfig {};
}

// The second analyser (Live only): 100 to 300 Hz, up to three shallow notches
// that release after seconds, quiet-band evidence over separate episodes, and
// no onset evidence.
constexpr LoopNotchConfig secondLoopNotchConfig() noexcept
{
    LoopNotchConfig c {};
    c.minHz = 100.0f;
    c.maxHz = 300.0f;
    c.linePromDb = 6.0f;
    c.lineOverFloorDb = 10.0f;
    c.changeScoreDb = 1000000.0f;
    c.scoreThreshold = 16.0f;
    c.scoreDecay = 0.98f;
    c.depthMinDb = 3.0f;
    c.depthMaxDb = 4.0f;
    c.bandwidthHz = 16.0f;
    c.holdSeconds = 4.0f;
    c.releaseDbPerSec = 2.0f;
    c.onsetOn = 0;
    c.onsetFromNeighbour = 0;
    c.onsetNeedsActivity = 0;
    c.proofMinLevelDb = 2.0f;
    c.onsetFirstDepthDb = 0.0f;
    c.firstDepthDb = 0.0f;
    c.depthStepDb = 3.0f;
    c.stepHoldSeconds = 60.0f;
    c.onsetMaxBandRiseDb = 200.0f;
    c.onsetCountNeeded = 0.0f;
    c.onsetRepeatSeconds = 60.0f;
    c.onsetMinGapSeconds = 1.0f;
    c.harmonicLevelDb = 200.0f;
    c.onsetHoldSeconds = 0.5f;
    c.onsetEvidence = 3.0f;
    c.minEpisodes = 2.0f;
    c.episodeResetSeconds = 20.0f;
    c.maxSlots = 3;
    return c;
}
} // namespace quillane
