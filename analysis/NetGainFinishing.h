#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillane
{
struct EngineSettings;

// The settings the finishing of the voice gain reads, copied in every hop.
struct NetGainFinishingConfig
{
    float cleanAmount = 1.0f;      // exponent of the gain (Clean / 100)
    float netSmoothMs = 60.0f;     // deep-cut smoothing time; 0 or less: off
    float netSmoothRangeDb = 15.0f; // the smoothing fades in from -3 dB to minus this
    float liftMarginDb = 0.0f;     // extra removal allowed beyond the held one; above 0: lift on
    float liftHoldMs = 300.0f;
    float liftReleaseRate = 200.0f; // dB per second
    float liftOnsetDb = 8.0f;
    float liftOnsetMaxMs = 1500.0f;
    float liftHowlDb = 1.0f;
    float liftHowlHoldSec = 1.0f;
    float liftMaxDb = 30.0f;
    float liftActiveLimitDb = 0.0f;
    float liftActiveRangeDb = 20.0f;
    float liftActiveHoldMs = 100.0f;
    float engineActive = 0.0f;
};

void refreshNetGainFinishingConfig(NetGainFinishingConfig& config, const EngineSettings& settings) noexcept;

// The three finishing steps of the voice gain, on every hop whether or not
// the mask has formed yet: the Clean control scales every cut in dB, deep cuts
// are smoothed in time so they cannot flutter from hop to hop, and (Ensemble)
// a broadband lift keeps the per-bin cuts from taking much more level out of
// the speech band than they did in the recent past, so a group bus does not
// pump.
class NetGainFinishing
{
public:
    // Sizes the smoothing state and takes the speech band (end exclusive).
    // Allocates: preparation only.
    void prepare(int32_t numBins, float hopSeconds, int32_t speechFirstBin, int32_t speechEndBin);

    void reset() noexcept;
    // The soft reset forgets only the howl hold of the lift.
    void softReset() noexcept { liftHowlTimer = 0.0f; }

    // Audio thread. Finishes netGain in place. powerSpectrum and howlGain have
    // numBins values; allowFactor is the feedback engagement 0..1.
    void finish(const NetGainFinishingConfig& config, std::span<const float> powerSpectrum,
                std::span<const float> howlGain, float allowFactor, std::span<float> netGain) noexcept;

    // State, public for the meters and the tests.
    std::vector<float> netSmoothDb;
    float removalHeldDb = 0.0f;
    float removalHoldTimer = 0.0f;
    float removalAge = 0.0f;
    float liftDb = 0.0f;
    float levelFastDb = -200.0f;
    float levelPeakDb = -200.0f;
    float liftHowlTimer = 0.0f;
    float activityPeakDb = -200.0f;
    float activityTimer = 0.0f;

private:
    void resetLift() noexcept;
    void applyCleanExponent(float amount, std::span<float> netGain) noexcept;
    void smoothDeepCuts(const NetGainFinishingConfig& config, std::span<float> netGain) noexcept;
    void liftBroadband(const NetGainFinishingConfig& config, std::span<const float> powerSpectrum,
                       std::span<const float> howlGain, float allowFactor, std::span<float> netGain) noexcept;

    int32_t bins = 0;
    float hopSeconds = 0.0f;
    int32_t firstBin = 0;
    int32_t endBin = 0;
};
} // namespace quillane
