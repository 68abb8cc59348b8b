#pragma once

#include <cmath>
#include <cstdint>

namespace quillane
{
// Truncation toward zero that stays defined for every input: NaN gives 0 and
// magnitudes beyond the range give its ends, where a plain cast would be
// undefined. Settings and derived frequencies pass through it on their way to
// bin indices and slot counts.
inline int32_t truncateToInt32(double value) noexcept
{
    if (!(value == value))
        return 0;
    if (value >= 2147483647.0)
        return 2147483647;
    if (value <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<int32_t>(value);
}

inline int64_t truncateToInt64(double value) noexcept
{
    if (!(value == value))
        return 0;
    if (value >= 9.2e18)
        return static_cast<int64_t>(9.2e18);
    if (value <= -9.2e18)
        return -static_cast<int64_t>(9.2e18);
    return static_cast<int64_t>(value);
}

// lround that stays defined for every input (NaN gives 0).
inline int32_t roundToInt32(double value) noexcept
{
    if (!(value == value))
        return 0;
    if (value >= 2147483647.0)
        return 2147483647;
    if (value <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<int32_t>(std::lround(value));
}
} // namespace quillane
