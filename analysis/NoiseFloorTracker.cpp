#include "analysis/NoiseFloorTracker.h"

#include "analysis/InterferenceTiming.h"
#include "platform/VectorTarget.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillane
{
namespace
{
constexpr float unset = std::numeric_limits<float>::infinity();
} // namespace

void NoiseFloorTracker::prepare(int32_t bins, float hopSeconds)
{
    numBins = bins;
    subWindowHops = subWindowHopsFor(hopSeconds);
    const auto n = static_cast<std::size_t>(numBins);
    currentMinimum.assign(n, unset);
    subWindowMinima.assign(n * ringRows, unset);
    ringMinimum.assign(n, unset);
    reset();
}

void NoiseFloorTracker::reset() noexcept
{
    std::fill(currentMinimum.begin(), currentMinimum.end(), unset);
    std::fill(subWindowMinima.begin(), subWindowMinima.end(), unset);
    std::fill(ringMinimum.begin(), ringMinimum.end(), unset);
    subWindowCount = 0;
    subWindowSlot = 0;
}

// Straight per-bin loops (a select for the unset fallback) through
// unaliased pointers, so they run as vector loops on AVX2 machines; every
// min keeps its operand order, so a NaN power does what it did.
QUILLANE_AVX2_CLONE void NoiseFloorTracker::update(std::span<const float> smoothedPower,
                                                   std::span<float> noiseFloor) noexcept
{
    const auto n = static_cast<std::size_t>(numBins);
    const float* __restrict power = smoothedPower.data();
    float* __restrict current = currentMinimum.data();
    for (std::size_t k = 0; k < n; ++k)
        current[k] = std::min(current[k], power[k]);

    subWindowCount += 1;
    if (subWindowCount >= subWindowHops)
    {
        std::copy(current, current + n, subWindowMinima.begin() + static_cast<std::ptrdiff_t>(n * subWindowSlot));
        subWindowSlot = (subWindowSlot + 1) % ringRows;
        std::fill(current, current + n, unset);
        subWindowCount = 0;
        recomputeRingMinimum();
    }

    // Only a bin that has never seen a finite power is still unset; it falls
    // back to its own power.
    const float* __restrict ring = ringMinimum.data();
    float* __restrict floors = noiseFloor.data();
    for (std::size_t k = 0; k < n; ++k)
    {
        const float m = std::min(current[k], ring[k]);
        floors[k] = 2.0f * (std::abs(m) <= std::numeric_limits<float>::max() ? m : power[k]);
    }
}

QUILLANE_AVX2_CLONE void NoiseFloorTracker::recomputeRingMinimum() noexcept
{
    const auto n = static_cast<std::size_t>(numBins);
    std::copy(subWindowMinima.begin(), subWindowMinima.begin() + static_cast<std::ptrdiff_t>(n), ringMinimum.begin());
    float* __restrict ring = ringMinimum.data();
    for (int32_t row = 1; row < ringRows; ++row)
    {
        const float* __restrict minima = subWindowMinima.data() + n * static_cast<std::size_t>(row);
        for (std::size_t k = 0; k < n; ++k)
            ring[k] = std::min(ring[k], minima[k]);
    }
}
} // namespace quillane
