#include "analysis/NoiseFloorTracker.h"

#include "analysis/InterferenceTiming.h"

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

void NoiseFloorTracker::update(std::span<const float> smoothedPower, std::span<float> noiseFloor) noexcept
{
    const auto n = static_cast<std::size_t>(numBins);
    for (std::size_t k = 0; k < n; ++k)
        currentMinimum[k] = std::min(currentMinimum[k], smoothedPower[k]);

    subWindowCount += 1;
    if (subWindowCount >= subWindowHops)
    {
        std::copy(currentMinimum.begin(), currentMinimum.end(),
                  subWindowMinima.begin() + static_cast<std::ptrdiff_t>(n * subWindowSlot));
        subWindowSlot = (subWindowSlot + 1) % ringRows;
        std::fill(currentMinimum.begin(), currentMinimum.end(), unset);
        subWindowCount = 0;
        recomputeRingMinimum();
    }

    // Only a bin that has never seen a finite power is still unset; it falls
    // back to its own power.
    for (std::size_t k = 0; k < n; ++k)
    {
        float m = std::min(currentMinimum[k], ringMinimum[k]);
        if (!std::isfinite(m))
            m = smoothedPower[k];
        noiseFloor[k] = 2.0f * m;
    }
}

void NoiseFloorTracker::recomputeRingMinimum() noexcept
{
    const auto n = static_cast<std::size_t>(numBins);
    std::copy(subWindowMinima.begin(), subWindowMinima.begin() + static_cast<std::ptrdiff_t>(n), ringMinimum.begin());
    for (int32_t row = 1; row < ringRows; ++row)
    {
        const float* minima = subWindowMinima.data() + n * row;
        for (std::size_t k = 0; k < n; ++k)
            ringMinimum[k] = std::min(ringMinimum[k], minima[k]);
    }
}
} // namespace quillane
