#pragma once

#include "analysis/InterferenceView.h"

#include <cstdint>
#include <span>
#include <vector>

namespace quillane
{
struct EngineSettings;

// The memory of one caller of the suppression gain: the held per-bin gain and
// the held broadband gain, both 1.0 after a full reset.
struct SuppressionState
{
    std::vector<float> gain;
    float broadband = 1.0f;

    void prepare(int32_t numBins) { gain.assign(static_cast<std::size_t>(numBins), 1.0f); }
    void reset() noexcept;
};

// The settings the seed of the net gain reads.
struct SuppressionConfig
{
    float noiseWeight1 = 1.0f;   // weight of the late reverberation
    float noiseWeight2 = 1.0f;   // weight of the noise
    float noiseDepthDb = 30.0f;  // depth; the gain never falls below 10^(-depth/20)
    float noiseSmoothing = 10.0f; // depth of the broadband term, dB
    bool maskOn = true;
};

void refreshSuppressionConfig(SuppressionConfig& config, const EngineSettings& settings) noexcept;

// The classic suppression gain: each bin is cut by up to depthDb when its
// short-term power does not stand 6 dB above the weighted late reverberation
// plus noise, smoothed across bins, held with a 20 ms release, and scaled by a
// broadband term that follows the speech-band (250 Hz to 5 kHz) ratio.
class SpectralSuppression
{
public:
    // Bin range of the broadband term (the speech band, 250 Hz to 5 kHz) and
    // the release coefficients. Allocates the scratch: preparation only.
    void prepare(double sampleRate, int32_t fftSize, int32_t hopSize);

    // Audio thread. Updates state and overwrites out (numBins floats).
    void spectralSuppressionGain(const InterferenceView& view, float reverbWeight, float noiseWeight, float depthDb,
                                 float broadbandDepthDb, SuppressionState& state, std::span<float> out) noexcept;

    // Audio thread. The two calls of a hop: suppressionGain with the fixed
    // arguments (1, 1, 30, 10), then netGain: a copy of it when the settings
    // hold exactly those values or the mask is on and valid, else its own gain
    // from the settings with its own state.
    void suppressAndSeed(const InterferenceView& view, const SuppressionConfig& config, bool maskValid,
                         SuppressionState& suppressionState, SuppressionState& netSuppressionState,
                         std::span<float> suppressionGain, std::span<float> netGain) noexcept;

    int32_t getBroadbandFirstBin() const noexcept { return broadbandFirstBin; }
    int32_t getBroadbandEndBin() const noexcept { return broadbandEndBin; }

private:
    int32_t numBins = 0;
    int32_t broadbandFirstBin = 0;
    int32_t broadbandEndBin = 0; // exclusive
    float gainRelease = 0.0f;      // h, 20 ms
    float broadbandRelease = 0.0f; // u, 0.12 s
    std::vector<float> scratch;
};
} // namespace quillane
