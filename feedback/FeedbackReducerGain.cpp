// The feedback reducer's outputs: the per-bin gain from rule cuts (scaled by
// the arm level) and network cuts (not), with their spread to the neighbours,
// the lock-in wobble, bell and persistence cuts, and the broadband duck.

#include "feedback/FeedbackReducer.h"
#include "feedback/FeedbackReducerKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quillane
{
namespace
{
float dbToGain(float db) noexcept
{
    return std::pow(10.0f, db / 20.0f);
}
} // namespace

void FeedbackReducer::buildGain(float strength) noexcept
{
    const auto& cfg = config;
    const auto& r = ruleCuts;
    const auto& c = networkCuts;
    const int n = numBins;
    const bool altOn = cfg.altGainOn != 0;

    // Whether the largest rule cut, as std::max_element finds it, is above
    // 0.01 dB: that is any cut above it, unless a NaN in the first bin hides
    // every later one there.
    const bool ruleCutAbove = n > 0 && !std::isnan(r.cutDepthDb[0]) && anyAbove(r.cutDepthDb.data(), n, 0.01f);
    const bool needed = cfg.spreadSlopeDb < 0.0f || maxCutDb > 0.01f || maxTrigCutDb > 0.01f || lockInTests != 0
                        || ruleCutAbove;
    if (!needed)
    {
        std::fill(gain.begin(), gain.end(), 1.0f);
        std::fill(altGain.begin(), altGain.end(), 1.0f);
        return;
    }

    const int spread = cfg.spreadBins > 0 ? std::max(1, cfg.spreadBins) : 0;
    const float slope = cfg.spreadSlopeDb;
    const float ruleScale = strength * armLevel;
    constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;

    // The rule cut at k with its neighbours' cuts spread by the slope;
    // `counts` picks which bins' cuts take part.
    auto spreadDepth = [&](int k, auto counts) {
        float d = counts(k) ? r.cutDepthDb[k] : 0.0f;
        for (int j = 1; j <= spread; ++j)
        {
            const float fall = static_cast<float>(j) * slope;
            if (k - j >= 0 && counts(k - j))
                d = std::max(d, r.cutDepthDb[k - j] - fall);
            if (k + j < n && counts(k + j))
                d = std::max(d, r.cutDepthDb[k + j] - fall);
        }
        return d;
    };

    // The spread depths of every bin in a vector pass, when the spread fits
    // the padding of the scratch rows.
    const bool spreadInPass = spread <= spreadPadding;
    if (spreadInPass)
    {
        const float infinity = std::numeric_limits<float>::infinity();
        float* padded = spreadScratch.padded.data() + spreadPadding;
        std::fill(spreadScratch.padded.begin(), spreadScratch.padded.end(), -infinity);
        std::copy(r.cutDepthDb.begin(), r.cutDepthDb.begin() + n, padded);
        spreadCutDepths(padded, r.cutDepthDb.data(), spreadScratch.ruleDepth.data(), n, spread, slope);
        if (altOn)
        {
            float* counted = spreadScratch.paddedStable.data() + spreadPadding;
            std::fill(spreadScratch.paddedStable.begin(), spreadScratch.paddedStable.end(), -infinity);
            for (int k = 0; k < n; ++k)
            {
                const bool counts = r.unstableStart[k] <= 0.5f;
                counted[k] = counts ? r.cutDepthDb[k] : -infinity;
                spreadScratch.stableCentre[k] = counts ? r.cutDepthDb[k] : 0.0f;
            }
            spreadCutDepths(counted, spreadScratch.stableCentre.data(), spreadScratch.altDepth.data(), n, spread,
                            slope);
        }
    }

    for (int k = 0; k < n; ++k)
    {
        const float d = spreadInPass ? spreadScratch.ruleDepth[k] : spreadDepth(k, [](int) { return true; });
        float g = (d > 0.01f && armLevel > 0.0f) ? dbToGain(-d * ruleScale) : 1.0f;

        if (maxTrigCutDb > 0.01f)
        {
            float d2 = c.trigCutDb[k];
            if (k > 0)
                d2 = std::max(d2, c.trigCutDb[k - 1] - slope);
            if (k + 1 < n)
                d2 = std::max(d2, c.trigCutDb[k + 1] - slope);
            if (d2 > 0.01f)
                g *= dbToGain(-d2 * strength);
        }

        if (lockInTests > 0)
        {
            float t = lockIn.lockInTime[k];
            if (k > 0)
                t = std::max(t, lockIn.lockInTime[k - 1]);
            if (k + 1 < n)
                t = std::max(t, lockIn.lockInTime[k + 1]);
            if (t > 0.0f)
                g *= dbToGain(cfg.lockInDepthDb * std::sin(twoPi * cfg.lockInHz * t));
        }
        gain[k] = g;

        if (altOn)
        {
            const float da = spreadInPass ? spreadScratch.altDepth[k]
                                          : spreadDepth(k, [&](int j) { return r.unstableStart[j] <= 0.5f; });
            altGain[k] = (da > 0.01f && armLevel > 0.0f) ? dbToGain(-da * ruleScale) : 1.0f;
        }
        else
            // Unused while the option is off; kept neutral so that the bell and
            // persistence cuts below never compound on it from hop to hop.
            altGain[k] = 1.0f;
    }
}

void FeedbackReducer::applyBellAndPersistenceCuts(float strength) noexcept
{
    const auto& cfg = config;
    const int n = numBins;

    for (int i = 0; i < bellSlotCount; ++i)
    {
        if (!(slotCutDb[i] > 0.05f))
            continue;
        if (slotTimer[i] > 0.0f)
            slotTimer[i] -= hopSeconds;
        else
            slotCutDb[i] *= std::exp(-hopSeconds / std::max(0.01f, cfg.slotDecayMs / 1000.0f));

        const float centre = std::log2(static_cast<float>(std::max(1, slotBin[i])) * binHz);
        const float width = std::max(0.05f, cfg.slotWidthOct);
        const float depth = slotCutDb[i] * strength * armLevel;
        for (int k = 1; k < n; ++k)
        {
            const float x = (std::log2(static_cast<float>(k) * binHz) - centre) / width;
            if (std::abs(x) > 3.0f)
                continue;
            const float g = dbToGain(-depth * std::exp(-0.5f * x * x));
            gain[k] *= g;
            altGain[k] *= g;
        }
    }

    if (cfg.persistDepthDb > 0.0f)
    {
        const auto& cut = persistence.persistCutDb;
        for (int k = 0; k < n; ++k)
            if (cut[k] > 0.01f)
            {
                const float g = dbToGain(-cut[k] * strength);
                gain[k] *= g;
                altGain[k] *= g;
            }
    }
}

void FeedbackReducer::updateDuck() noexcept
{
    const auto& cfg = config;
    float target = duckFlag != 0 ? 1.0f : 0.0f;
    if (duckHold > 0.0f)
    {
        target = std::max(duckHoldTarget, target);
        duckHold -= hopSeconds;
    }
    if (cfg.duckStepDb <= 0.0f)
        target = target * armLevel * cfg.duckDepthDb;
    else
    {
        target = duckAccumDb;
        if (duckHold <= 0.0f)
            duckAccumDb = std::max(0.0f, duckAccumDb - cfg.duckDecayDbPerSec * hopSeconds);
    }
    const float tau = std::max(0.0001f, (target > duckDb ? cfg.duckAttackMs : cfg.duckReleaseMs) / 1000.0f);
    duckDb = target + (duckDb - target) * std::exp(-hopSeconds / tau);
}
} // namespace quillane
