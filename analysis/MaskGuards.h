#pragma once

#include "analysis/BandGrid.h"
#include "mask/MaskNetwork.h"

#include <array>
#include <cstdint>
#include <span>

namespace quillane
{
struct EngineSettings;

struct MaskGuardConfig
{
    float maskQuietDb = 6.0f;        // absolute quiet threshold (below -this); 0 or less: no quiet detector
    float maskQuietMs = 150.0f;      // time under the threshold before the quiet state
    float maskMeanReleaseSec = 3.0f; // fall of the smoothed mean; above 0 also enables the relative threshold
    float maskQuietOffsetDb = 4.0f;  // relative threshold under the smoothed mean
    float howlLevelDb = 1.0f;        // a cut deeper than this counts as howl; 0 or less: no howl timers
    float bandHowlHoldSec = 2.0f;
    int howlBandSpread = 1;          // neighbours on each side a flagged band holds
};

void refreshMaskGuardConfig(MaskGuardConfig& config, const EngineSettings& settings) noexcept;

// What the feedback stages show the howl guards on a model step.
struct MaskGuardInputs
{
    float broadbandGain = 1.0f;             // the ring detector's broadband step gain
    std::span<const float> howlDepth;       // per-bin howl cut, dB (empty: none)
    float maxHowlDepthDb = 0.0f;            // deepest howl cut of the hop, dB
    std::span<const float> reducerGain;     // the gain the band test reads (empty: none)
    float reducerEventHold = 0.0f;          // seconds
    float reducerStrength = 0.0f;           // 0: only the howl-depth test applies
};

// The guard states the mask post-processing steers by, updated on every model
// step from the raw outputs: the voice level of the mask per band and its
// speech-band mean, a quiet state (the mask has stayed low for a while, no
// voice), which lets the mask fall faster and opens the refinement
// everywhere, and a howl timer per band, held while the ring detector or the
// feedback reducer cuts in or next to the band, which switches the release
// smoothing off there and confines the refinement to those bands.
class MaskGuards
{
public:
    // Band ranges, the speech band (end exclusive) and the model step time.
    void prepare(const BandGrid& grid, int speechFirstBin, int speechEndBin, float stepSeconds) noexcept;
    void reset() noexcept;
    void softReset() noexcept { bandHowlTimer.fill(0.0f); }

    // Audio thread, once per model step, on the raw network outputs.
    void update(const MaskGuardConfig& config, const MaskGains& rawGains, const MaskGuardInputs& in) noexcept;

    bool bandInSpeechRange(int band) const noexcept { return inSpeech[static_cast<std::size_t>(band)] != 0; }

    std::array<float, BandGrid::numBands> maskBandDb {};
    float maskMeanDb = 0.0f;
    float maskMeanSmoothedDb = 0.0f;
    float maskQuietTimer = 0.0f;
    bool maskQuiet = false;
    std::array<float, BandGrid::numBands> bandHowlTimer {};

private:
    void updateQuietState(const MaskGuardConfig& config) noexcept;
    void updateHowlTimers(const MaskGuardConfig& config, const MaskGuardInputs& in) noexcept;

    std::array<int, BandGrid::numEdges> edges {};
    std::array<uint8_t, BandGrid::numBands> inSpeech {};
    float dt = 0.0f;
};
} // namespace quillane
