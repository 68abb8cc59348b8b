#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillane
{
// Minimum-statistics noise floor: the smallest smoothed power per bin over the
// running sub-window and the eight completed before it (about 1.5 to 1.7 s at
// any rate), plus 3 dB. A noise that stops leaves the floor at once; one that
// starts enters it only when the quieter minima have left the ring.
//
// The running minimum takes the current hop before the floor is read, so the
// floor is finite from the first hop and never more than twice the power:
// the tracker never takes a voice for noise just because it has seen little.
class NoiseFloorTracker
{
public:
    static constexpr int32_t ringRows = 8;

    // Sizes the minima for numBins bins and the sub-window for the hop length,
    // then reset(). Allocates: preparation only.
    void prepare(int32_t numBins, float hopSeconds);

    // Every minimum back to +infinity, counters to 0. Allocation-free.
    void reset() noexcept;

    // Audio thread, once per hop: folds smoothedPower into the minima and
    // writes noiseFloor (numBins floats each).
    void update(std::span<const float> smoothedPower, std::span<float> noiseFloor) noexcept;

    int32_t getSubWindowHops() const noexcept { return subWindowHops; }

private:
    void recomputeRingMinimum() noexcept;

    int32_t numBins = 0;
    int32_t subWindowHops = 1;
    int32_t subWindowCount = 0;
    int32_t subWindowSlot = 0;
    std::vector<float> currentMinimum;
    std::vector<float> subWindowMinima; // ringRows rows of numBins
    std::vector<float> ringMinimum;     // the minimum of the ring's rows, refreshed as a row completes
};
} // namespace quillane
