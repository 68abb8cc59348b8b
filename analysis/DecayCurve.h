#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quillane
{
struct EngineSettings;

// The per-bin decay model of the reverberation estimates, rebuilt from seven
// band decay times: each bin's decay time by linear interpolation in log2
// frequency between the band centres, its per-hop power factor a and the
// powers a^L and a^D for the two delayed estimates. Also carries the band
// times read by the mask features and the room time shown by the "t60" meter.
struct DecayCurve
{
    static constexpr int32_t bandCount = 7;
    // log2 of the geometric centres of 90-180, 180-355, ... 5600-11200 Hz.
    static constexpr std::array<float, bandCount> decayBandCentres { 6.9918532f, 7.9817638f, 8.9716749f, 9.9614429f,
                                                                     10.951211f, 11.951211f, 12.951211f };

    // Sizes the vectors and fills the log2-frequency grid (floored at 20 Hz).
    // Allocates: preparation only.
    void prepare(int32_t numBins, float binHz, float hopSeconds, int32_t lateDelayHops, int32_t earlyDelayHops);

    std::vector<float> binLog2Hz;
    std::vector<float> decayTimeBins;
    std::vector<float> reverbDecayPerHop;
    std::vector<float> reverbDecayA;
    std::vector<float> reverbDecayB;
    std::array<float, bandCount> bandDecayTimes {};
    float t60Seconds = 1.0f;
    float hopSeconds = 0.0f;
    int32_t lateDelayHops = 1;
    int32_t earlyDelayHops = 1;
};

// What the curve reads of the settings: the factor on the decay times and the
// switch of the fixed profile (above 0, every band takes that time in seconds
// in place of the measured one).
struct DecayCurveConfig
{
    float strengthCurveScale = 1.0f;
    float strengthAmount = 0.0f;
};

void refreshDecayCurveConfig(DecayCurveConfig& config, const EngineSettings& settings) noexcept;

// Audio thread (every 16th hop and in the full reset): rebuilds the curve from
// the estimator's band decay times, or from the fixed profile.
void updateDecayCurve(DecayCurve& curve, std::span<const float, DecayCurve::bandCount> bandDecaySeconds,
                      const DecayCurveConfig& config) noexcept;
} // namespace quillane
