#pragma once

#include <cmath>

namespace quillane
{
// The output's soft limiter: samples up to -1 dBFS pass unchanged; above, the
// curve leaves the threshold with slope 1 and bends smoothly towards full
// scale (from about 1.74 on it gives exactly +-1). No state. A sample that is
// not finite passes untouched, so the processor still sees it and recovers.
inline constexpr float softLimitThreshold = 0.8912509f; // 10^(-1/20)
inline constexpr float softLimitKnee = 0.10874909f;     // 1 - threshold: threshold + knee == 1

inline float softLimit(float x) noexcept
{
    const float magnitude = std::fabs(x);
    if (! (magnitude > softLimitThreshold) || ! std::isfinite(x))
        return x;
    const float bent = softLimitThreshold + softLimitKnee * std::tanh((magnitude - softLimitThreshold) / softLimitKnee);
    return std::copysign(bent, x);
}

// Audio thread: the limiter over count samples in place.
inline void applySoftLimiter(float* samples, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        samples[i] = softLimit(samples[i]);
}
} // namespace quillane
