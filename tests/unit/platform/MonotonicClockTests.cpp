/*
 * Brackets a reading of the clock between two direct readings of CLOCK_MONOTONIC, then checks that
 * it advances across a sleep.
 */
#include "platform/MonotonicClock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

using namespace quillane;

namespace
{
uint32_t referenceMillis()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds are summed in 64 bits and only the millisecond result is cut to 32, so it wraps
    // after about 49.7 days.
    return static_cast<uint32_t>((static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec)) / 1000000u);
}
} // namespace

TEST(MonotonicClock, IsTheMonotonicClockInMilliseconds)
{
    const uint32_t before = referenceMillis();
    const uint32_t reading = monotonicMillis();
    const uint32_t after = referenceMillis();
    // Unsigned differences, as every user of the clock takes them.
    EXPECT_LE(reading - before, after - before);

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint32_t later = monotonicMillis();
    EXPECT_GE(later - reading, 30u);
    EXPECT_LT(later - reading, 5000u);
}
