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
    const float* const p = in.powerSpectrum.data();
    const float* const attack = variant.attack->data();
    const float* const release = variant.release->data();
    for (int i = 2; i <= numBins - 2; ++i)
    {
        float scale = 0.35f;
        if (variant.kind == Variant::live)
            scale = 12.0f * (1.0f - 0.6f * lowRamp[i]);
        else if (variant.kind == Variant::ensemble)
            scale = 4.0f * (1.0f - 0.6f * highRamp[i]);

        const float ps = 0.5f * p[i] + 0.25f * p[i - 1] + 0.25f * p[i + 1];
        float held = heldPower[i];
        held = ps > held ? ps : held + fall * (ps - held);
        // A held power that is not a number would never recover (nothing
        // compares above it): it restarts from this hop's power.
        if (! std::isfinite(held))
            held = std::isfinite(ps) ? ps : 0.0f;
        heldPower[i] = held;
        const float ratio = binEstimate[i] / (held + 1e-20f);
        bandHistoryRatio[i] = ratio;

        const float q = std::max(0.0f, scale * ratio - 0.02f);
        const float remaining = 1.0f - amount * q;
        // Written so that a non-number lands on the floor, not in the gain.
        const float g = std::sqrt(remaining > floorGain ? remaining : floorGain);
        float& gain = bandHistoryGain[i];
        gain += (g - gain) * (gain > g ? attack[i] : release[i]);
        if (! std::isfinite(gain))
            gain = 1.0f;
    }
}
} // namespace quillane
