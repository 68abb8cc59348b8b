#pragma once

#include "analysis/DecayCurve.h"
#include "analysis/InterferenceView.h"

#include <cstdint>
#include <span>
#include <vector>

namespace quillane
{
// The two delayed late-reverberation estimates, the steady-noise estimate and
// the fast power, and the learner that corrects the reverberation level per
// bin from bins seen decaying under a deep cut.
//
// The reverberation the voice leaves is modelled from what the suppression
// passed in earlier hops (the clean-power history): a bin with decay time T
// keeps a fraction a = exp(-6 ln 10 hop / T) of its power per hop, so the part
// of an earlier hop's clean power still present after L hops is a^L.
class ReverbEstimator
{
public:
    // Sizes the history (lateDelayHops + 1 rows) and the per-bin vectors, sets
    // the hop-based coefficients, then reset(). Allocates: preparation only.
    void prepare(int32_t numBins, float hopSeconds);

    // Own state to its reset values (history 0, decay ratio 1). Allocation-free.
    void reset() noexcept;

    // The engine-owned vectors of the view to their reset values: fastPower,
    // noiseFloor and noiseEstimate 1e-10, both reverberation estimates 0.
    static void resetView(const InterferenceView& view) noexcept;

    // Audio thread, after the noise floor: both reverberation estimates, the
    // noise estimate, fastPower and fastPowerSpread.
    void estimate(const InterferenceView& view, const DecayCurve& curve) noexcept;

    // Audio thread, after the suppression gain: stores this hop's clean power
    // (suppressionGain^2 x power) and adapts the decay ratio of decaying,
    // deeply cut bins toward what the smoothed power shows.
    void learnDecayRatio(const InterferenceView& view, std::span<const float> suppressionGain) noexcept;

    int32_t getLateDelayHops() const noexcept { return lateDelayHops; }
    int32_t getEarlyDelayHops() const noexcept { return earlyDelayHops; }
    std::span<const float> getDecayRatio() const noexcept { return decayRatio; }

private:
    float* historyRow(int32_t row) noexcept { return cleanPowerHistory.data() + static_cast<std::size_t>(row) * numBins; }

    int32_t numBins = 0;
    int32_t lateDelayHops = 1;
    int32_t earlyDelayHops = 1;
    int32_t historyPos = 0;
    float fastCoefficient = 0.0f;  // phi, 6 ms
    float noiseCoefficient = 0.0f; // beta, 0.6 s
    float noiseGrowth = 1.0f;      // g, +0.5 dB per second
    std::vector<float> cleanPowerHistory;
    std::vector<float> lastSmoothedPower;
    std::vector<float> logDecayRatio;
    std::vector<float> decayRatio;
    std::vector<int32_t> candidateBins;
    std::vector<float> candidateRatios;
};
} // namespace quillane
