#pragma once

#include "analysis/BandGrid.h"
#include "analysis/MaskGuards.h"
#include "mask/MaskNetwork.h"

#include <array>
#include <cstdint>
#include <span>

namespace quillane
{
struct EngineSettings;

struct VoiceMaskConfig
{
    int useEnsembleModel = 0;       // 1: the Ensemble network, else the Live one
    int idlePrecomputeOn = 1;       // off-hop precompute of the recurrent products
    float maskBBlendLowDb = 0.0f;   // refinement on when at or above 0; start of its weight ramp
    float maskBBlendHighDb = 0.01f;
    int maskBInterval = 2;          // the refinement network runs on every n-th model step
    float maskBSmoothMs = 300.0f;   // fall time of the refinement
    bool refineHowlOnly = true;     // outside the quiet state: only bands with a howl timer
    float maskReleaseMs = 250.0f;   // release of the outputs; 0 or less: off
    float maskReleaseJumpDb = 0.0f; // a rise of more than this is taken at once
    float maskQuietReleaseMs = 0.0f;
    float maskQuietFallRate = 120.0f; // dB per second, 0: no limit
    float maskHowlFallRate = 300.0f;  // dB per second, 0: no limit
    float bandReleaseFloorDb = 0.0f;  // onset threshold of the band release floor; 0 or less: off
    float bandReleaseHoldMs = 40.0f;
    float bandReleaseParam = 3.0f;    // floor during an onset, -dB
    bool bandReleaseInQuiet = false;
    float noiseWeight1 = 1.2f;        // weight of the reverberation group
    float noiseWeight2 = 1.2f;        // weight of the noise group
};

void refreshVoiceMaskConfig(VoiceMaskConfig& config, const EngineSettings& settings) noexcept;

// The engine's three mask networks.
struct MaskNetworks
{
    MaskNetwork& live;
    MaskNetwork& ensemble;
    MaskNetwork& refine;
};

// The neural voice mask on its model steps: the main network (Live or
// Ensemble) on the features, the guards, the refinement network deepening the
// result, release smoothing with its fall limits, the Ensemble onset floor,
// and the combination of the three output groups of each band (voice,
// reverberation share, noise share) into one band mask, spread over the bins.
// On the hop between two steps the networks precompute their recurrent
// products, so the heavy work is split over two hops.
class VoiceMaskStage
{
public:
    // Band ranges, the speech band (end exclusive) and the model step time
    // (two hops). Allocates nothing.
    void prepare(const BandGrid& grid, int speechFirstBin, int speechEndBin, float stepSeconds) noexcept;

    // Full reset: every state of the table to its reset value; the choice of
    // network is kept. The networks are reset by the engine.
    void reset() noexcept;
    void softReset() noexcept { guards.softReset(); }

    // Audio thread. One model step; writes binMask (numBins values).
    void runModelStep(const VoiceMaskConfig& config, const MaskGuardConfig& guardConfig, MaskNetworks networks,
                      const MaskFeatures& features, std::span<const float, BandGrid::numBands> lastBandPower,
                      const MaskGuardInputs& guardInputs, int liveLinkedMics, std::span<float> binMask) noexcept;

    // Audio thread. The hop between two steps, once the mask is valid.
    void runOffHop(const VoiceMaskConfig& config, MaskNetworks networks) noexcept;

    MaskGuards guards;
    uint8_t ensembleActive = 0;
    MaskGains maskGains {};
    MaskGains refineGains {};
    int refineStepCounter = 0;
    std::array<float, maskOutputCount> refineDeltaDb {};
    std::array<float, maskOutputCount> maskReleaseDb {};
    std::array<float, BandGrid::numBands> bandOnsetFloorDb {};
    std::array<float, BandGrid::numBands> bandOnsetTimer {};
    std::array<float, BandGrid::numBands> bandMask {};
    float maskMidMeanDb = 0.0f;

private:
    void refine(const VoiceMaskConfig& config, MaskNetwork& network, const MaskFeatures& features) noexcept;
    void release(const VoiceMaskConfig& config, int liveLinkedMics) noexcept;
    void holdOnsets(const VoiceMaskConfig& config, std::span<const float, BandGrid::numBands> lastBandPower) noexcept;
    void combine(const VoiceMaskConfig& config, std::span<float> binMask) noexcept;

    const BandGrid* bandGrid = nullptr;
    float dt = 0.0f;
};
} // namespace quillane
