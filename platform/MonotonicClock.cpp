/*
 * Turns the kernel's monotonic time into a 32-bit millisecond count, widening to 64 bits before it
 * multiplies.
 */
#include "platform/MonotonicClock.h"

#include <ctime>

namespace quillane
{
uint32_t monotonicMillis() noexcept
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto nanoseconds = static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
    return static_cast<uint32_t>(nanoseconds / 1'000'000u);
}
} // namespace quillane
