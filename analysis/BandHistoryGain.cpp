#include "analysis/BandHistoryNetwork.h"
#include "platform/VectorTarget.h"

#include <algorithm>
#include <cmath>

// The band-history gain: the network's estimate of the engine's own returning
// output, scaled per variant and by the amount, taken from the held input
// power of every bin by power subtraction, down to a floor of 4 to 8 dB.

namespace quillane
{
namespace
{
float smoothingCoefficient(float hopMs, float tauMs) noexcept
{
    return 1.0f - std::exp(-hopMs / tauMs);
}

// Per variant: the subtraction scale, floor and timing.
struct Variant
{
    enum Kind
    {
        live,
        liveLinked,
        ensemble
    } kind;
    float floorDepthDb;
    float fallMs;
    const std::vector<float>* attack;
    const std::vector<float>* release;
};

// The per-bin part of the gain: held power, ratio and gain of bins first ..
// last. The arrays are distinct, which lets the compiler run it in vectors.
// With a constant scale (linked) the ramp is not read.
template <bool constantScale>
QUILLANE_AVX2_CLONE void holdAndSubtract(int first, int last, const float* __restrict p,
                                         const float* __restrict estimate, const float* __restrict attack,
                                         const float* __restrict release, const float* __restrict ramp,
                                         float* __restrict heldAt, float* __restrict ratioAt,
                                         float* __restrict gainAt, float scaleTop, float fall, float amount,
                                         float floorGain) noexcept
{
    for (int i = first; i <= last; ++i)
    {
        float scale = 0.35f;
        if constexpr (! constantScale)
            scale = scaleTop * (1.0f - 0.6f * ramp[i]);

        const float ps = 0.5f * p[i] + 0.25f * p[i - 1] + 0.25f * p[i + 1];
        const float previousHeld = heldAt[i];
        const float followed = previousHeld + fall * (ps - previousHeld);
        float held = ps > previousHeld ? ps : followed;
        // A held power that is not a number would never recover (nothing
        // compares above it): it restarts from this hop's power.
        const float restart = std::isfinite(ps) ? ps : 0.0f;
        held = std::isfinite(held) ? held : restart;
        heldAt[i] = held;
        const float ratio = estimate[i] / (held + 1e-20f);
        ratioAt[i] = ratio;

        const float q = std::max(0.0f, scale * ratio - 0.02f);
        const float remaining = 1.0f - amount * q;
        // Written so that a non-number lands on the floor, not in the gain.
        const float g = std::sqrt(remaining > floorGain ? remaining : floorGain);
        const float gain = gainAt[i];
        const float rising = attack[i];
        const float falling = release[i];
        const float coefficient = gain > g ? rising : falling;
        const float next = gain + (g - gain) * coefficient;
        gainAt[i] = std::isfinite(next) ? next : 1.0f;
    }
}
} // namespace

void BandHistoryNetwork::refreshGainConfig(GainConfig& config, const EngineSettings& settings) noexcept
{
    config.amount = settings.bandHistoryAmount;
    config.ensemble = settings.bandHistoryEnsemble != 0 ? 1 : 0;
    config.activityWeight = settings.bandHistoryActivityWeight;
    config.engineActive = settings.engineActive;
}

QUILLANE_AVX2_CLONE void BandHistoryNetwork::updateGain(const GainConfig& config, const GainInputs& in, float& feedbackActivity) noexcept
{
    // Feedback activity (Ensemble): fast up while the feedback stages engage,
    // slow down. A value that is not a number would otherwise hold the
    // amount, and with it the gain, undefined until the engine is reloaded.
    if (! std::isfinite(feedbackActivity))
        feedbackActivity = 0.0f;
    if (config.activityWeight > 0.0f)
    {
        float a = 0.0f;
        if (config.engineActive > 0.0f)
            a = in.armTimer > 0.0f ? 1.0f : std::clamp(std::max(in.allowFactor, in.armLevel), 0.0f, 1.0f);
        if (! std::isfinite(a))
            a = 0.0f;
        const float tauMs = a > feedbackActivity ? 60.0f : 2000.0f;
        feedbackActivity += (a - feedbackActivity) * (1.0f - std::exp(-1000.0f * in.hopSeconds / tauMs));
        if (! std::isfinite(feedbackActivity))
            feedbackActivity = 0.0f;
    }

    const float amount = std::max(config.activityWeight * feedbackActivity, config.amount);
    if (! (amount > 0.0f) || static_cast<int>(in.powerSpectrum.size()) < numBins || numBins < 4)
        return;

    const bool linked = in.liveLinkedMics >= 2;
    selectWeights(config.ensemble, linked);

    const float ratioDb = 10.0f * std::log10(std::max(estimateRatio, 0.0f) + 1e-6f);
    {
        const float t = std::clamp((ratioDb + 3.6f) / 1.6f, 0.0f, 1.0f);
        ratioBlend += (t - ratioBlend) * smoothingCoefficient(hopMs, t > ratioBlend ? 3000.0f : 2000.0f);
    }
    Variant variant {};
    if (isEnsemble != 0)
    {
        const float t = std::clamp((ratioDb + 4.0f) / 2.0f, 0.0f, 1.0f);
        depthBlend += (t - depthBlend) * smoothingCoefficient(hopMs, t > depthBlend ? 1500.0f : 2000.0f);
        variant = { Variant::ensemble, 6.0f + 2.0f * depthBlend, 20.0f, &ensembleAttack, &ensembleRelease };
    }
    else if (! isLinked)
    {
        const float t = std::clamp((ratioDb + 6.0f) / 3.0f, 0.0f, 1.0f);
        depthBlend += (t - depthBlend) * smoothingCoefficient(hopMs, t > depthBlend ? 500.0f : 2000.0f);
        const float base = 4.0f + 2.0f * depthBlend;
        variant = { Variant::live, base + ratioBlend * (6.0f - base), 10.0f, &liveAttack, &liveRelease };
    }
    else
    {
        variant = { Variant::liveLinked, 6.5f, 3.0f, &fastAttack, &fastRelease };
    }
    if (! std::isfinite(ratioBlend) || ! std::isfinite(depthBlend))
    {
        reset();
        return;
    }

    const float floorGain = std::pow(10.0f, -variant.floorDepthDb / 10.0f);
    const float fall = smoothingCoefficient(hopMs, variant.fallMs);
    // The subtraction scale per bin: 12 falling over the live ramp, 4 over
    // the Ensemble one, a constant 0.35 when linked. Chosen once here, so the
    // bin loop has no branch and the compiler runs it in vectors.
    const float scaleTop = variant.kind == Variant::live ? 12.0f : 4.0f;
    const float* const ramp = variant.kind == Variant::live ? lowRamp.data() : highRamp.data();
    auto* const bins = variant.kind == Variant::liveLinked ? &holdAndSubtract<true> : &holdAndSubtract<false>;
    bins(2, numBins - 2, in.powerSpectrum.data(), binEstimate.data(), variant.attack->data(), variant.release->data(),
         ramp, heldPower.data(), bandHistoryRatio.data(), bandHistoryGain.data(), scaleTop, fall, amount, floorGain);
}

} // namespace quillane
