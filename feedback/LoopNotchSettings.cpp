/*
 * Carries the engine settings into the configuration of two loop-notch analysers, with one
 * function for each family of settings. Both write straight into the analyser's live config and
 * finish by passing the frequency limits to refreshRange. Values are copied without range checks,
 * so limits are applied where a value is used, as designLoopNotch does for the bandwidth. The two
 * functions assign different sets of fields, and a field left out keeps what it held, so using
 * both on one analyser would mix their values.
 */
#include "feedback/LoopNotchSettings.h"

#include "feedback/LoopNotchAnalyser.h"
#include "feedback/TruncateToInt.h"

namespace quillane
{
namespace
{
inline int32_t switchFrom(float source) noexcept
{
    // The comparison is strict: exactly 0.5 gives 0, and so does NaN.
    return source > 0.5f ? 1 : 0;
}
} // namespace

// Leaves rampUpDbPerSec and quietLevelSlackDb alone; only the second analyser's function assigns
// those two.
void refreshLoopNotchConfig(LoopNotchAnalyser& analyser, const EngineSettings& s) noexcept
{
    LoopNotchConfig& c = analyser.config;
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
    // Sets the fall of the target after the hold and, when above 10, also how fast updateSlots
    // lowers a notch in use.
    c.releaseDbPerSec = s.loopReleaseDbPerSec;
    c.onsetOn = switchFrom(s.loopOnsetOn);
    c.onsetFromNeighbour = switchFrom(s.loopOnsetFromNeighbour);
    c.onsetNeedsActivity = switchFrom(s.loopOnsetNeedsActivity);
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
    c.trialMode = switchFrom(s.loopTrialMode);
    c.probeMaxHitRatio = s.loopProbeMaxHitRatio;
    c.memoryBackoffSeconds = s.loopMemoryBackoffSeconds;
    c.refreshAddDb = s.loopRefreshAddDb;
    c.harmonicCheckOn = switchFrom(s.loopHarmonicCheckOn);
    // The fraction is dropped, not rounded: a setting of 4.9 gives 4 slots.
    c.maxSlots = truncateToInt32(s.loopMaxSlots);
    c.activityFloor = s.loopActivityFloor;
    analyser.refreshRange(s.loopMinHz, s.loopMaxHz);
}

void refreshLoopNotch2Config(LoopNotchAnalyser& analyser, const EngineSettings& s) noexcept
{
    LoopNotchConfig& c = analyser.config;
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
    // How fast updateSlots deepens a notch outside a trial: 60 dB per second with a dt of 0.01 s
    // adds at most 0.6 dB a call.
    c.rampUpDbPerSec = s.loop2RampUpDbPerSec;
    c.harmonicCheckOn = switchFrom(s.loop2HarmonicCheckOn);
    c.maxSlots = truncateToInt32(s.loop2MaxSlots);
    // At 1 or more, updateSlots applies the full target depth whatever the activity.
    c.activityFloor = s.loop2ActivityFloor;
    c.quietLevelSlackDb = s.loop2QuietLevelSlackDb;

    // These values have no loop2 setting behind them; adding one means replacing the constant
    // here, or it would overwrite the setting on each call.
    c.changeScoreDb = 1000000.0f;
    c.onsetOn = 0;
    c.onsetFirstDepthDb = 0.0f;
    c.firstDepthDb = 0.0f;
    c.trialMode = 0;
    c.refreshAddDb = 0.0f;
    analyser.refreshRange(s.loop2MinHz, s.loop2MaxHz);
}
} // namespace quillane
