#include "analysis/GainCombination.h"

#include "analysis/HopCounter.h"
#include "platform/VectorTarget.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace quillane
{
namespace
{
// An empty span is a stage at rest; a null pointer skips its factor, which is
// what multiplying by 1.0 would give.
const float* restOrData(std::span<const float> gain, std::size_t bins) noexcept
{
    assert(gain.empty() || gain.size() >= bins);
    (void) bins;
    return gain.empty() ? nullptr : gain.data();
}

// g[k] x (keep + m x voice[k]), the voice gain being net x gate (either at
// rest: 1.0, by which a product is the other factor exactly).
QUILLANE_AVX2_CLONE void mixVoice(float* __restrict g, const float* __restrict net, const float* __restrict gate,
                                  std::size_t bins, float keep, float m) noexcept
{
    if (net != nullptr && gate != nullptr)
        for (std::size_t k = 0; k < bins; ++k)
            g[k] = g[k] * (keep + m * (net[k] * gate[k]));
    else if (net != nullptr || gate != nullptr)
    {
        const float* const voice = net != nullptr ? net : gate;
        for (std::size_t k = 0; k < bins; ++k)
            g[k] = g[k] * (keep + m * voice[k]);
    }
    else
    {
        const float mix = keep + m * 1.0f;
        for (std::size_t k = 0; k < bins; ++k)
            g[k] = g[k] * mix;
    }
}

// g[k] x factor[k]; a factor at rest (null) leaves g as it is.
QUILLANE_AVX2_CLONE void multiplyBins(float* __restrict g, const float* __restrict factor, std::size_t bins) noexcept
{
    if (factor == nullptr)
        return;
    for (std::size_t k = 0; k < bins; ++k)
        g[k] = g[k] * factor[k];
}

QUILLANE_AVX2_CLONE void scaleBins(float* __restrict g, float factor, std::size_t bins) noexcept
{
    for (std::size_t k = 0; k < bins; ++k)
        g[k] = g[k] * factor;
}
} // namespace

void refreshGainCombinationConfig(GainCombinationConfig& config, const EngineSettings& settings) noexcept
{
    config.finalGainMix = settings.finalGainMix;
    config.bandHistoryOn = settings.bandHistoryAmount > 0.0f;
}

void highBandRolloff(std::span<float> totalGain, float depthDb, int cornerBin, float binHz) noexcept
{
    const int bins = static_cast<int>(totalGain.size());
    if (!(depthDb > 0.01f))
    {
        std::fill(totalGain.begin(), totalGain.end(), 1.0f);
        return;
    }
    const float fullDepth = std::pow(10.0f, -depthDb / 20.0f);
    // The distance to the corner is taken in float, so a corner anywhere (below
    // bin 0 or past the top) neither overflows nor moves the ramp.
    const auto corner = static_cast<float>(cornerBin);
    for (int k = 0; k < bins; ++k)
    {
        if (k <= cornerBin)
        {
            totalGain[k] = 1.0f;
            continue;
        }
        const float share = (static_cast<float>(k) - corner) * binHz / 2000.0f;
        totalGain[k] = share >= 1.0f ? fullDepth : std::pow(10.0f, -depthDb * share / 20.0f);
    }
}

void combineTotalGain(const TotalGainInputs& inputs, const GainCombinationConfig& config, std::span<float> totalGain) noexcept
{
    const std::size_t bins = totalGain.size();
    highBandRolloff(totalGain, inputs.highBandRolloffDb, inputs.highBandCornerBin, inputs.binHz);

    const float m = config.finalGainMix;
    const float keep = 1.0f - m;
    const float* const net = restOrData(inputs.netGain, bins);
    const float* const gate = inputs.bandGateRan ? restOrData(inputs.bandGateCurve, bins) : nullptr;
    const float* const howl = restOrData(inputs.howlGain, bins);
    const float* const reducer = restOrData(inputs.reducerGain, bins);
    const float duck = inputs.duckAgcGain;
    const float* const hfEvent = restOrData(inputs.hfEventGain, bins);
    const float* const history = config.bandHistoryOn ? restOrData(inputs.bandHistoryGain, bins) : nullptr;

    // One pass per factor rather than one test per factor and bin: each bin
    // takes the same products in the same order, in loops the compiler
    // vectorises.
    mixVoice(totalGain.data(), net, gate, bins, keep, m);
    multiplyBins(totalGain.data(), howl, bins);
    multiplyBins(totalGain.data(), reducer, bins);
    scaleBins(totalGain.data(), duck, bins);
    multiplyBins(totalGain.data(), hfEvent, bins);
    multiplyBins(totalGain.data(), history, bins);
}

void combineFinalGain(std::span<const float> totalGain, std::span<const float> shelfGain, std::span<float> finalGain) noexcept
{
    const std::size_t bins = std::min(totalGain.size(), finalGain.size());
    const std::size_t shelved = std::min(bins, shelfGain.size());
    for (std::size_t k = 0; k < shelved; ++k)
        finalGain[k] = totalGain[k] * shelfGain[k];
    std::copy(totalGain.begin() + static_cast<std::ptrdiff_t>(shelved),
              totalGain.begin() + static_cast<std::ptrdiff_t>(bins),
              finalGain.begin() + static_cast<std::ptrdiff_t>(shelved));
}

void startSwitchCrossfade(std::span<const float> finalGain, std::span<float> crossfadeSnapshot, float& crossfadeRemaining) noexcept
{
    const std::size_t bins = std::min(finalGain.size(), crossfadeSnapshot.size());
    std::copy_n(finalGain.begin(), bins, crossfadeSnapshot.begin());
    crossfadeRemaining = switchCrossfadeSeconds;
}

void applySwitchCrossfade(std::span<float> finalGain,
                          std::span<const float> crossfadeSnapshot,
                          float& crossfadeRemaining,
                          float hopSeconds) noexcept
{
    if (!(crossfadeRemaining > 0.0f))
        return;
    const float a = crossfadeRemaining / switchCrossfadeSeconds;
    const float w = a * a * (3.0f - 2.0f * a);
    const std::size_t bins = std::min(finalGain.size(), crossfadeSnapshot.size());
    if (w == 1.0f)
        std::copy_n(crossfadeSnapshot.begin(), bins, finalGain.begin()); // the held curve itself, not a rounding of it
    else
        for (std::size_t k = 0; k < bins; ++k)
            finalGain[k] += w * (crossfadeSnapshot[k] - finalGain[k]);
    crossfadeRemaining -= hopSeconds;
}

bool advanceHopCount(int& hopCount) noexcept
{
    hopCount = advanceHopCounter(hopCount);
    return hopCount % hopsPerDecayCurveRefresh == 0;
}
} // namespace quillane
