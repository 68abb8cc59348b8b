/*
 * Converts seven band decay times into the factors by which reverberant power shrinks over one hop
 * and over two delays. prepare has to run first: it fixes the bin count, hop length and delays
 * that later updates read, and leaves the factors at 0 until one runs. An update overwrites those
 * vectors without resizing them. The curve scale enters the factors, the band times and the room
 * time, while decayTimeBins keeps unscaled seconds.
 */
#include "analysis/DecayCurve.h"

#include "dsp/EngineSettings.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
constexpr float sixLnTen = 13.815511f; // 60 dB of power in natural-log units
} // namespace

void DecayCurve::prepare(int32_t numBins, float binHz, float hop, int32_t late, int32_t early)
{
    const auto n = static_cast<std::size_t>(numBins);
    binLog2Hz.assign(n, 0.0f);
    decayTimeBins.assign(n, 1.0f);
    reverbDecayPerHop.assign(n, 0.0f);
    reverbDecayA.assign(n, 0.0f);
    reverbDecayB.assign(n, 0.0f);
    // The 20 Hz floor keeps bin 0 away from log2(0); log2(20) is about 4.32, below the first
    // centre, so that bin takes the first band's time.
    for (std::size_t k = 0; k < n; ++k)
        binLog2Hz[k] = std::log2(std::max(20.0f, static_cast<float>(k) * binHz));
    hopSeconds = hop;
    lateDelayHops = late;
    earlyDelayHops = early;
}

void refreshDecayCurveConfig(DecayCurveConfig& config, const EngineSettings& settings) noexcept
{
    config.strengthCurveScale = settings.strengthCurveScale;
    config.strengthAmount = settings.strengthAmount;
}

void updateDecayCurve(DecayCurve& curve, std::span<const float, DecayCurve::bandCount> measured,
                      const DecayCurveConfig& config) noexcept
{
    std::array<float, DecayCurve::bandCount> band {};
    for (int32_t j = 0; j < DecayCurve::bandCount; ++j)
        band[j] = config.strengthAmount > 0.0f ? config.strengthAmount : measured[j];

    const auto& centres = DecayCurve::decayBandCentres;
    const float scale = config.strengthCurveScale;
    const std::size_t n = curve.binLog2Hz.size();
    for (std::size_t k = 0; k < n; ++k)
    {
        const float x = curve.binLog2Hz[k];
        float seconds = 0.0f;
        if (x <= centres[0])
            seconds = band[0];
        else if (x >= centres[6])
            seconds = band[6];
        else
        {
            int32_t j = 0;
            // Stops with j at 5 at most, since x is below centres[6] here, so j + 1 stays a valid
            // index.
            while (x > centres[j + 1])
                ++j;
            seconds = band[j] + (band[j + 1] - band[j]) * (x - centres[j]) / (centres[j + 1] - centres[j]);
        }
        curve.decayTimeBins[k] = seconds;

        // The clamp keeps the divisor above zero and touches the factors only. With 0.5 s and a
        // 0.01 s hop, a is exp(-0.276), about 0.76; 50 such hops give 1e-6, or -60 dB.
        const float limited = std::clamp(seconds * scale, 0.1f, 10.0f);
        const float a = std::exp(-sixLnTen * curve.hopSeconds / limited);
        curve.reverbDecayPerHop[k] = a;
        curve.reverbDecayA[k] = std::pow(a, static_cast<float>(curve.lateDelayHops));
        curve.reverbDecayB[k] = std::pow(a, static_cast<float>(curve.earlyDelayHops));
    }

    for (int32_t j = 0; j < DecayCurve::bandCount; ++j)
        curve.bandDecayTimes[j] = band[j] * scale;
    curve.t60Seconds = (band[3] + band[4]) * scale / 2.0f;
}
} // namespace quillane
