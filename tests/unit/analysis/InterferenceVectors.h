/*
 * Allocates a set of equally long float vectors at their start values and lends eight of them out
 * as one InterferenceView. The two gains stay outside the view and are passed to the stage on
 * their own.
 */
#pragma once

// The engine-side per-bin vectors of the interference stages, owned by a test
// the way the engine owns them, with the view the stages work through.

#include "analysis/InterferenceView.h"

#include <cstddef>
#include <vector>

namespace quillane::testing
{
struct InterferenceVectors
{
    explicit InterferenceVectors(int bins)
        : numBins(bins),
          powerSpectrum(static_cast<std::size_t>(bins), 0.0f),
          smoothedPower(static_cast<std::size_t>(bins), 1e-10f),
          fastPower(static_cast<std::size_t>(bins), 1e-10f),
          fastPowerSpread(static_cast<std::size_t>(bins), 0.0f),
          noiseFloor(static_cast<std::size_t>(bins), 1e-10f),
          noiseEstimate(static_cast<std::size_t>(bins), 1e-10f),
          reverbEstimateA(static_cast<std::size_t>(bins), 0.0f),
          reverbEstimateB(static_cast<std::size_t>(bins), 0.0f),
          suppressionGain(static_cast<std::size_t>(bins), 1.0f),
          netGain(static_cast<std::size_t>(bins), 1.0f)
    {
    }

    // The initialisers are matched by position, and as all are float vectors a swapped pair would
    // still compile. The view refers to this object's storage, so it must not outlive it.
    InterferenceView view()
    {
        return { powerSpectrum, smoothedPower, fastPower, fastPowerSpread,
                 noiseFloor, noiseEstimate, reverbEstimateA, reverbEstimateB };
    }

    int numBins;
    std::vector<float> powerSpectrum;
    std::vector<float> smoothedPower;
    std::vector<float> fastPower;
    std::vector<float> fastPowerSpread;
    std::vector<float> noiseFloor;
    std::vector<float> noiseEstimate;
    std::vector<float> reverbEstimateA;
    std::vector<float> reverbEstimateB;
    // Both gains start at 1, which leaves a signal unchanged until a stage writes other values.
    std::vector<float> suppressionGain;
    std::vector<float> netGain;
};
} // namespace quillane::testing
