#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillane
{
struct EngineSettings;

struct NetGainFormationConfig
{
    float noiseDepthDb = 40.0f;     // floor = 10^(-depth / 20)
    float netBlendLowSolo = 0.01f;  // blend range with fewer than 2 live linked mics (when low >= 0)
    float netBlendHighSolo = 1.0f;
    float maskFloorA = 0.7f;        // blend range otherwise; a high end below 0 holds the low end
    float netBlendHigh = -1.0f;
    float netAllowAttackMs = 60.0f;
    float netAllowReleaseMs = 2000.0f;
    float bhBlendLowDb = 0.0f;      // band-history blend (Ensemble) when low < high
    float bhBlendHighDb = 0.0f;
    float bandHistoryAmount = 0.0f;
    float bhBlendTop = 1.0f;
    float bhBlendAttackMs = 10.0f;
    float bhBlendReleaseMs = 500.0f;
    float maskExponent = 1.0f;
    float maskExponentBoost = 1.0f;
    float exponentBoostAttackMs = 50.0f;
    float exponentBoostReleaseMs = 2000.0f;
    float exponentBoostTarget = -1.0f;
    float expansionFloorDb = 0.0f;
    float shapeExpandDb = 8.0f;     // knee of the detail expander; above 0.01: on
    float shapeExpandSlope = 3.0f;
    float shapeLowHz = 250.0f;
    float shapeSlowMs = 150.0f;
    float shapeBaseFloorDb = 12.0f;
    float shapeBaseKneeDb = 10.0f;
    int detailPeakBins = 4;
    float detailInterferenceWeight = 1.0f;
    float detailWienerWeight = 0.5f;
    float detailNoiseWeight = 1.0f;
    float detailFloorDb = 10.0f;
    float detailTopHz = 16000.0f;
    float detailFallMs = 60.0f;
    bool detailInstantRise = true;
    float engineActive = 0.0f;
};

void refreshNetGainFormationConfig(NetGainFormationConfig& config, const EngineSettings& settings) noexcept;

// What one hop hands the net gain formation besides the mask.
struct NetGainInputs
{
    std::span<const float> binMask;
    std::span<const float> smoothedPower;
    std::span<const float> reverbEstimateA;
    std::span<const float> reverbEstimateB;
    std::span<const float> noiseEstimate;
    std::span<const float> noiseFloor;
    std::span<const float> bandHistoryRatio; // empty: no band-history estimate (the blend block rests)
    float armTimer = 0.0f;
    float allowFactor = 0.0f;   // feedback engagement 0..1
    float reducerArmLevel = 0.0f;
    int liveLinkedMics = 0;
    bool maskQuiet = false;     // the mask guards' quiet state: no voice present
};

// The voice gain from the neural mask: the mask raised to its exponent and
// held between the depth floor and 1, reshaped in dB (a slow base level with
// a soft knee, and a downward expander on the fast dips below it), then the
// spectral valleys between peaks cut where reverberation and noise dominate,
// by an amount that follows how strongly the feedback stages are engaged.
class NetGainFormation
{
public:
    // Allocates: preparation only.
    void prepare(int32_t numBins, float hopSeconds, double sampleRate, int32_t fftSize);
    void reset() noexcept;
    // The soft reset forgets the feedback engagement.
    void softReset() noexcept
    {
        netAllowState = 0.0f;
        exponentBoostState = 0.0f;
    }

    // Audio thread. The blend range is rebuilt on every hop; the rest runs
    // only while the mask is valid (else netGain keeps its seed).
    void form(const NetGainFormationConfig& config, const NetGainInputs& in, bool maskValid,
              std::span<float> netGain) noexcept;

    float netBlend = 0.0f;
    float netAllowState = 0.0f;
    float exponentBoostState = 0.0f;
    bool bandHistoryBlendOn = false;
    std::vector<float> bandHistoryBlendState;
    std::vector<float> bandHistoryBlend;
    std::vector<float> netLevelSlowDb;
    std::vector<float> detailCutDb;

private:
    float engagementTarget(const NetGainFormationConfig& config, const NetGainInputs& in) const noexcept;
    void reshape(const NetGainFormationConfig& config, float floor, std::span<float> netGain) noexcept;
    void cutValleys(const NetGainFormationConfig& config, const NetGainInputs& in, float floor,
                    std::span<float> netGain) noexcept;

    int32_t bins = 0;
    float hopSeconds = 0.0f;
    float binHz = 0.0f;
    std::vector<float> peak;
};
} // namespace quillane
