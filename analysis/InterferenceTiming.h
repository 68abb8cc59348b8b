#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillane
{
// Hop counts and one-pole coefficients of the noise and reverberation
// estimates, all derived from the hop length so every rate gets the same
// times.

// L: the late reverberation is taken from about 40 ms back.
inline int32_t lateDelayHopsFor(float hopSeconds) noexcept
{
    return std::max<int32_t>(1, static_cast<int32_t>(std::lroundf(0.040f / hopSeconds)));
}

// D: the early estimate from about 12 ms back, always shorter than L.
inline int32_t earlyDelayHopsFor(float hopSeconds, int32_t lateDelayHops) noexcept
{
    const auto hops = static_cast<int32_t>(std::lroundf(0.012f / hopSeconds));
    if (hops >= lateDelayHops)
        return lateDelayHops - 1;
    return std::max<int32_t>(1, hops);
}

// Length of one minimum-statistics sub-window, about 187.5 ms.
inline int32_t subWindowHopsFor(float hopSeconds) noexcept
{
    return std::max<int32_t>(1, static_cast<int32_t>(0.1875f / hopSeconds));
}

inline float onePole(float hopSeconds, float tauSeconds) noexcept
{
    return std::exp(-hopSeconds / tauSeconds);
}
} // namespace quillane
