#pragma once

#include <cmath>
#include <cstdint>

namespace quillane
{
// Whole numbers derived from parameter values (dB values, the Automix number)
// round to the nearest integer with halves to even, whatever the thread's
// floating-point rounding mode. Out-of-range values clamp to the int32 range;
// a value that is not a number gives 0. Audio thread safe.
inline int32_t roundHalfToEven(double value) noexcept
{
    if (!(value == value))
        return 0;
    if (value <= -2147483648.0)
        return INT32_MIN;
    if (value >= 2147483647.0)
        return INT32_MAX;
    const double below = std::floor(value);
    const double fraction = value - below;
    double rounded = below;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(below, 2.0) != 0.0))
        rounded = below + 1.0;
    return static_cast<int32_t>(rounded);
}
} // namespace quillane
