/*
 * Turns float engine settings into the configuration that the two loop-notch analysers run on. One
 * function copies the first analyser's settings, and a second pair splits the other's
 * configuration into values refreshed from the settings and constants. The frequency range takes
 * its own path: both limits are folded into one integer key, and an analyser's limits and bin
 * range are recomputed only when that key changes. Nothing here allocates or keeps state of its
 * own; the results live in the configuration or analyser passed in.
 */
#include "engine/LoopNotchConfigRefresh.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillane
{
namespace
{
int32_t flag(float source) noexcept
{
    // A NaN fails the comparison and so reads as off, as does exactly 0.5.
    return source > 0.5f ? 1 : 0;
}

int32_t slots(float source) noexcept
{
    // Truncated; anything outside the int range (or not a number) is no slot.
    if (! (std::fabs(source) < 1.0e6f))
        return 0;
    // Truncation goes toward zero, so 7.9 gives 7; negative values pass through, -2.5 becoming -2.
    return static_cast<int32_t>(source);
}
} // namespace

// Leaves minHz, maxHz, rampUpDbPerSec, quietLevelSlackDb, onsetRepeatSeconds and
// activityHoldSeconds as they were, so those must be set elsewhere.
void refreshFirstLoopNotchConfig(LoopNotchConfig& c, const EngineSettings& s) noexcept
{
    c.linePromDb = s.loopLinePromDb;
    c.lineStableHz = s.loopLineStableHz;
    c.lineOverFloorDb = s.loopLineOverFloorDb;
    c.changeScoreDb = s.loopChangeScoreDb;
    c.quietDropDb = s.loopQuietDropDb;
    c.scoreThreshold = s.loopScoreThreshold;
    c.scoreDecay = s.loopScoreDecay;
    c.depthOffsetDb = s.loopDepthOffsetDb;
    c.depthMinDb = s.loopDepthMinDb;
    c.depthMaxDb = s.loopDepthMaxDb;
    c.bandwidthHz = s.loopBandwidthHz;
    c.holdSeconds = s.loopHoldSeconds;
    c.releaseDbPerSec = s.loopReleaseDbPerSec;
    c.onsetOn = flag(s.loopOnsetOn);
    c.onsetFromNeighbour = flag(s.loopOnsetFromNeighbour);
    c.onsetNeedsActivity = flag(s.loopOnsetNeedsActivity);
    c.proofMinLevelDb = s.loopProofMinLevelDb;
    c.onsetFirstDepthDb = s.loopOnsetFirstDepthDb;
    c.firstDepthDb = s.loopFirstDepthDb;
    c.depthStepDb = s.loopDepthStepDb;
    c.stepHoldSeconds = s.loopStepHoldSeconds;
    c.onsetMaxBandRiseDb = s.loopOnsetMaxBandRiseDb;
    c.onsetCountNeeded = s.loopOnsetCountNeeded;
    c.onsetMinGapSeconds = s.loopOnsetMinGapSeconds;
    c.harmonicLevelDb = s.loopHarmonicLevelDb;
    c.onsetRiseDb = s.loopOnsetRiseDb;
    c.onsetDominanceDb = s.loopOnsetDominanceDb;
    c.onsetShareRiseDb = s.loopOnsetShareRiseDb;
    c.onsetHoldSeconds = s.loopOnsetHoldSeconds;
    c.onsetEvidence = s.loopOnsetEvidence;
    c.octaveGuard = s.loopOctaveGuard;
    c.harmonicAccThreshold = s.loopHarmonicAccThreshold;
    c.minEpisodes = s.loopMinEpisodes;
    c.episodeResetSeconds = s.loopEpisodeResetSeconds;
    c.trialMode = flag(s.loopTrialMode);
    c.probeMaxHitRatio = s.loopProbeMaxHitRatio;
    c.memoryBackoffSeconds = s.loopMemoryBackoffSeconds;
    c.refreshAddDb = s.loopRefreshAddDb;
    c.harmonicCheckOn = flag(s.loopHarmonicCheckOn);
    c.maxSlots = slots(s.loopMaxSlots);
    c.activityFloor = s.loopActivityFloor;
}

void refreshSecondLoopNotchConfig(LoopNotchConfig& c, const EngineSettings& s) noexcept
{
    c.linePromDb = s.loop2LinePromDb;
    c.lineStableHz = s.loop2LineStableHz;
    c.lineOverFloorDb = s.loop2LineOverFloorDb;
    c.quietDropDb = s.loop2QuietDropDb;
    c.scoreThreshold = s.loop2ScoreThreshold;
    c.scoreDecay = s.loop2ScoreDecay;
    c.depthOffsetDb = s.loop2DepthOffsetDb;
    c.depthMinDb = s.loop2DepthMinDb;
    c.depthMaxDb = s.loop2DepthMaxDb;
    c.bandwidthHz = s.loop2BandwidthHz;
    c.holdSeconds = s.loop2HoldSeconds;
    c.releaseDbPerSec = s.loop2ReleaseDbPerSec;
    c.octaveGuard = s.loop2OctaveGuard;
    c.minEpisodes = s.loop2MinEpisodes;
    c.episodeResetSeconds = s.loop2EpisodeResetSeconds;
    c.rampUpDbPerSec = s.loop2RampUpDbPerSec;
    c.harmonicCheckOn = flag(s.loop2HarmonicCheckOn);
    c.maxSlots = slots(s.loop2MaxSlots);
    c.activityFloor = s.loop2ActivityFloor;
    c.quietLevelSlackDb = s.loop2QuietLevelSlackDb;

    // The second analyser never scores band changes, never opens notches from
    // onsets and never runs trials.
    c.changeScoreDb = 1000000.0f;
    // These constants match the ones in setSecondLoopNotchFixedValues; change both together, or
    // the next refresh overwrites the other value.
    c.onsetOn = 0;
    c.onsetFirstDepthDb = 0.0f;
    c.firstDepthDb = 0.0f;
    c.trialMode = 0;
    c.refreshAddDb = 0.0f;
}

// Fills the fields that refreshSecondLoopNotchConfig does not take from the settings, so the two
// can run in either order with the same result.
void setSecondLoopNotchFixedValues(LoopNotchConfig& c) noexcept
{
    c.minHz = 100.0f;
    c.maxHz = 300.0f;
    c.changeScoreDb = 1000000.0f;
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
    c.onsetRiseDb = 10.0f;
    c.onsetDominanceDb = 5.0f;
    c.onsetShareRiseDb = 6.0f;
    c.onsetHoldSeconds = 0.5f;
    c.onsetEvidence = 3.0f;
    c.harmonicAccThreshold = 2.0f;
    c.activityHoldSeconds = 120.0f;
    c.trialMode = 0;
    c.probeMaxHitRatio = 0.3f;
    c.memoryBackoffSeconds = 30.0f;
    c.refreshAddDb = 0.0f;
}

int32_t loopNotchRangeKey(float lowestHz, float highestHz) noexcept
{
    const float low = 10.0f * lowestHz;
    const float high = 100000.0f * highestHz;
    const float key = low + high;
    // Written as a negated range test so that NaN also lands here; converting a float outside the
    // int32_t range would be undefined. With 100 and 300 Hz the key is 1000 + 30000000 = 30001000.
    if (! (key > -2147483520.0f && key < 2147483520.0f))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(key);
}

void refreshLoopNotchRange(LoopNotchAnalyser& analyser, float lowestHz, float highestHz) noexcept
{
    const int32_t key = loopNotchRangeKey(lowestHz, highestHz);
    // An unchanged key leaves limits and bins alone; frameBinHz and lowBin are therefore read only
    // when the range moves.
    if (key == analyser.rangeKey)
        return;
    analyser.rangeKey = key;
    analyser.config.minHz = lowestHz;
    analyser.config.maxHz = highestHz;
    const float binHz = analyser.frameBinHz;
    const auto toBin = [binHz](float hz) {
        const float bin = hz / binHz;
        // Negative and NaN quotients become bin 0, and the cap keeps the cast defined even for an
        // infinite quotient.
        return bin > 0.0f ? static_cast<int32_t>(std::min(bin, 1.0e6f)) : 0;
    };
    // With 10 Hz bins, 100 Hz falls in bin 10 and is raised to 12, or to lowBin if that is higher.
    analyser.firstBin = std::max({ 12, analyser.lowBin, toBin(lowestHz) });
    // The extra bin makes up for truncation: 300 Hz at 10 Hz per bin gives 31, and the result
    // never exceeds 482.
    analyser.lastBin = std::min(toBin(highestHz) + 1, 482);
}
} // namespace quillane
