#pragma once

#include "dsp/EngineSettings.h"

#include <span>

namespace quillane
{
// How the stage gains of one hop become the gain curve of the hop. Every
// function works on the spans it is given; the call order is in
// analysis/HopStages.h.
//
// A stage gain that is given as an empty span counts as its resting value
// (1.0 in every bin), exactly as a vector of 1.0 would: a stage that is not in
// place, or whose vector is not built yet, can be left out without changing
// the product. A non-empty span holds at least as many bins as the output.

// Settings of the combination, converted once per hop.
struct GainCombinationConfig
{
    // m of the total gain: each bin takes (1 - m + m x netGain x band gate).
    float finalGainMix = 1.0f;
    // The band-history gain enters the total only while its network runs.
    bool bandHistoryOn = false;
};

void refreshGainCombinationConfig(GainCombinationConfig& config, const EngineSettings& settings) noexcept;

// Everything the total gain multiplies together, in the order it does so.
struct TotalGainInputs
{
    // High-band roll-off (HF shelf stage): its depth A in dB, 0 at rest, and
    // its corner bin kc; the depth is reached 2000 Hz above the corner.
    float highBandRolloffDb = 0.0f;
    int highBandCornerBin = 0;
    float binHz = 0.0f;

    std::span<const float> netGain;
    // Multiplied into the voice term only on hops where the band gate ran.
    std::span<const float> bandGateCurve;
    bool bandGateRan = false;

    std::span<const float> howlGain;
    // FeedbackReducer::gain, or its altGain while that is switched on.
    std::span<const float> reducerGain;
    float duckAgcGain = 1.0f;
    std::span<const float> hfEventGain;
    // Multiplied in only while GainCombinationConfig::bandHistoryOn.
    std::span<const float> bandHistoryGain;
};

// Audio thread. The start value of the total gain: 1.0 up to and including
// the corner bin, then falling in dB linearly over 2000 Hz to -A dB and
// staying there; 1.0 everywhere while A <= 0.01.
void highBandRolloff(std::span<float> totalGain, float depthDb, int cornerBin, float binHz) noexcept;

// Audio thread. totalGain[k] = rolloff x (1 - m + m x netGain x G) x howlGain
// x reducerGain x duckAgcGain x hfEventGain (x bandHistoryGain), multiplied
// in exactly that order in every bin.
void combineTotalGain(const TotalGainInputs& inputs, const GainCombinationConfig& config, std::span<float> totalGain) noexcept;

// Audio thread. finalGain[k] = totalGain[k] x shelfGain[k] (shelfGain may be
// empty before the shelf stage first builds it).
void combineFinalGain(std::span<const float> totalGain, std::span<const float> shelfGain, std::span<float> finalGain) noexcept;

// A change of the Ensemble or Riz Ivazov switch fades the output from the gain
// curve held at the change to the newly computed one over this time.
inline constexpr float switchCrossfadeSeconds = 0.08f;

// Audio thread (the processor, on a switch change). Holds finalGain in
// crossfadeSnapshot and starts the crossfade.
void startSwitchCrossfade(std::span<const float> finalGain, std::span<float> crossfadeSnapshot, float& crossfadeRemaining) noexcept;

// Audio thread, once per hop. While crossfadeRemaining > 0 pulls finalGain
// towards the snapshot with w = a² (3 - 2a), a = remaining / 0.08, and counts
// the remaining time down by one hop; it ends at or slightly below 0 (60 hops
// at 48 and 44.1 kHz). The first hop after a start outputs the snapshot exactly.
void applySwitchCrossfade(std::span<float> finalGain,
                          std::span<const float> crossfadeSnapshot,
                          float& crossfadeRemaining,
                          float hopSeconds) noexcept;

// The room's decay curve is refreshed every this many hops.
inline constexpr int hopsPerDecayCurveRefresh = 16;

// Audio thread, last step of a hop. Advances hopCount (wrapping, so it never
// overflows) and tells whether the decay curve is due: on hops 16, 32, 48 ...
// after a full reset.
bool advanceHopCount(int& hopCount) noexcept;
} // namespace quillane
