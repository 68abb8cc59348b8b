/*
 * Turns the raw per-bin gains of a hop into the final ones in place, each step working on what the
 * one before left: exponent, smoothing, then a lift that measures how much speech-band power the
 * gains still remove. The smoothing and the lift carry state from hop to hop. prepare must run
 * first, since it sizes that state and sets the hop time and band range.
 */
#include "analysis/NetGainFinishing.h"

#include "analysis/BinMath.h"
#include "analysis/NetGainKernels.h"
#include "dsp/EngineSettings.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
void refreshNetGainFinishingConfig(NetGainFinishingConfig& config, const EngineSettings& settings) noexcept
{
    config.cleanAmount = settings.cleanAmount;
    config.netSmoothMs = settings.netSmoothMs;
    config.netSmoothRangeDb = settings.netSmoothRangeDb;
    config.liftMarginDb = settings.liftMarginDb;
    config.liftHoldMs = settings.liftHoldMs;
    config.liftReleaseRate = settings.liftReleaseRate;
    config.liftOnsetDb = settings.liftOnsetDb;
    config.liftOnsetMaxMs = settings.liftOnsetMaxMs;
    config.liftHowlDb = settings.liftHowlDb;
    config.liftHowlHoldSec = settings.liftHowlHoldSec;
    config.liftMaxDb = settings.liftMaxDb;
    config.liftActiveLimitDb = settings.liftActiveLimitDb;
    config.liftActiveRangeDb = settings.liftActiveRangeDb;
    config.liftActiveHoldMs = settings.liftActiveHoldMs;
    config.engineActive = settings.engineActive;
}

void NetGainFinishing::prepare(int32_t numBins, float hop, int32_t speechFirstBin, int32_t speechEndBin)
{
    bins = numBins;
    hopSeconds = hop;
    firstBin = std::clamp(speechFirstBin, 0, numBins);
    // Clamped against the start already clamped, so a range given backwards becomes empty instead
    // of negative.
    endBin = std::clamp(speechEndBin, firstBin, numBins);
    netSmoothDb.assign(static_cast<std::size_t>(numBins), 0.0f);
    reset();
}

void NetGainFinishing::reset() noexcept
{
    std::fill(netSmoothDb.begin(), netSmoothDb.end(), 0.0f);
    resetLift();
}

void NetGainFinishing::resetLift() noexcept
{
    removalHeldDb = 0.0f;
    removalHoldTimer = 0.0f;
    removalAge = 0.0f;
    liftDb = 0.0f;
    // -200 dB is also what the 1e-20 term gives for silence.
    levelFastDb = -200.0f;
    levelPeakDb = -200.0f;
    liftHowlTimer = 0.0f;
    activityPeakDb = -200.0f;
    activityTimer = 0.0f;
}

void NetGainFinishing::finish(const NetGainFinishingConfig& config, std::span<const float> powerSpectrum,
                              std::span<const float> howlGain, float allowFactor, std::span<float> netGain) noexcept
{
    // At 1 the exponent changes nothing; above 1 the step is skipped too, so cuts are not
    // deepened.
    if (config.cleanAmount < 1.0f)
        applyCleanExponent(config.cleanAmount, netGain);
    if (config.netSmoothMs > 0.0f)
        smoothDeepCuts(config, netGain);
    if (config.liftMarginDb > 0.0f)
        liftBroadband(config, powerSpectrum, howlGain, allowFactor, netGain);
}

void NetGainFinishing::applyCleanExponent(float amount, std::span<float> netGain) noexcept
{
    // A negative or non-number amount would turn cuts into boosts.
    const float e = amount > 0.0f ? amount : 0.0f;
    // Amount 0.5 turns a gain of 0.1 (-20 dB) into about 0.316 (-10 dB).
    binmath::powInPlace(netGain.data(), netGain.size(), e, 1e-6f);
}

void NetGainFinishing::smoothDeepCuts(const NetGainFinishingConfig& config, std::span<float> netGain) noexcept
{
    const float a = std::exp(-hopSeconds / (config.netSmoothMs / 1000.0f));
    // The fade-in range; a range at or under 3 dB would divide by 0 or less.
    const float range = std::max(1e-3f, config.netSmoothRangeDb - 3.0f);
    const auto n = std::min(netGain.size(), netSmoothDb.size());
    // A non-finite gain does not stay in the state.
    netgainkernels::smoothDeepCuts(netGain.data(), netSmoothDb.data(), static_cast<std::ptrdiff_t>(n), a, range);
}

void NetGainFinishing::liftBroadband(const NetGainFinishingConfig& config, std::span<const float> powerSpectrum,
                                     std::span<const float> howlGain, float allowFactor,
                                     std::span<float> netGain) noexcept
{
    const float dt = hopSeconds;
    auto c = [dt](float tau) { return std::exp(-dt / tau); };

    double kept = 0.0, total = 0.0;
    const auto end = static_cast<std::size_t>(std::min<int32_t>(endBin, static_cast<int32_t>(
        std::min(powerSpectrum.size(), netGain.size()))));
    for (std::size_t i = static_cast<std::size_t>(firstBin); i < end; ++i)
    {
        const double p = powerSpectrum[i];
        const double g = netGain[i];
        kept += p * g * g;
        total += p;
    }
    // Band power change in dB, 0 when nothing is cut. A silent band gives -200 dB, not a division
    // by zero.
    const auto r = static_cast<float>(10.0 * std::log10(kept / std::max(1e-20, total) + 1e-20));

    bool onset = false;
    if (config.liftOnsetDb > 0.0f)
    {
        const auto level = static_cast<float>(10.0 * std::log10(total + 1e-20));
        const float f = c(0.03f);
        // Rises at once with the level and falls with a 30 ms time constant.
        levelFastDb = std::max(level, f * levelFastDb + (1.0f - f) * level);
        levelPeakDb = std::max(levelFastDb, levelPeakDb - 10.0f * dt);
        // The age limit ends the onset even if the level stays near its peak.
        onset = levelFastDb > levelPeakDb - config.liftOnsetDb && removalAge < config.liftOnsetMaxMs / 1000.0f;
    }

    // A shallower cut is taken over at once and restarts the hold; a deeper one leaves the held
    // value until hold and onset have both ended.
    if (r >= removalHeldDb)
    {
        removalHeldDb = r;
        removalHoldTimer = config.liftHoldMs / 1000.0f;
        removalAge = 0.0f;
    }
    else
    {
        removalAge += dt;
        if (onset || removalHoldTimer > 0.0f)
            removalHoldTimer -= dt;
        else
            removalHeldDb -= dt * config.liftReleaseRate;
    }

    if (config.liftHowlDb > 0.0f)
    {
        const float threshold = std::pow(10.0f, -config.liftHowlDb / 20.0f);
        const bool howl = std::any_of(howlGain.begin(), howlGain.end(), [threshold](float g) { return g < threshold; });
        if (howl)
            liftHowlTimer = config.liftHowlHoldSec;
        else
            liftHowlTimer = liftHowlTimer - dt > 0.0f ? liftHowlTimer - dt : 0.0f;
        // With the held value at the current one, the margin makes the lift below 0, clamped to 0,
        // so howl cuts keep their depth.
        if (liftHowlTimer > 0.0f)
            removalHeldDb = r;
    }

    // Held -3, margin 6 and r -20 give 11 dB of lift, bringing the removal to -9 dB, the held
    // value less the margin.
    float lift = std::clamp(removalHeldDb - config.liftMarginDb - r, 0.0f, config.liftMaxDb);

    if (config.liftActiveLimitDb > 0.0f)
    {
        // This peak falls 1 dB per second. levelFastDb comes from the onset step and moves only
        // while liftOnsetDb is above 0.
        activityPeakDb = std::max(activityPeakDb - dt, levelFastDb);
        if (levelFastDb > -80.0f && levelFastDb > activityPeakDb - config.liftActiveRangeDb)
            activityTimer = config.liftActiveHoldMs / 1000.0f;
        else
            activityTimer = std::max(0.0f, activityTimer - dt);
        if (activityTimer > 0.0f && liftHowlTimer <= 0.0f)
        {
            // A limit of 6 with r at -20 asks for 14 dB; full feedback engagement scales that to
            // none.
            float limit = std::clamp(-config.liftActiveLimitDb - r, 0.0f, config.liftMaxDb);
            if (config.engineActive > 0.0f)
                limit *= 1.0f - allowFactor;
            lift = std::max(lift, limit);
        }
    }

    // Non-finite input must not leave the lift state poisoned.
    if (! std::isfinite(removalHeldDb) || ! std::isfinite(lift) || ! std::isfinite(levelFastDb)
        || ! std::isfinite(activityPeakDb))
    {
        // The gains keep their cuts for this hop, and the lift starts afresh on the next.
        resetLift();
        return;
    }
    liftDb = lift;
    if (liftDb > 0.01f)
    {
        const float up = std::pow(10.0f, liftDb / 20.0f);
        // The lift reaches bins outside the speech band too; the cap at 1 keeps it from boosting,
        // so the level regained can be less than liftDb.
        for (float& g : netGain)
            g = std::min(1.0f, g * up);
    }
}
} // namespace quillane
