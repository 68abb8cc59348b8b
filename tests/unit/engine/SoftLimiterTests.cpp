/*
 * Checks a limiter that leaves samples below a threshold alone and bends larger ones towards full
 * scale: first against known values, then along a fine sweep, then with infinities and NaN.
 */
#include "engine/SoftLimiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillane
{
TEST(SoftLimiter, BendsPeaksAboveMinusOneDecibel)
{
    // The values fit threshold + knee * tanh(excess / knee): at 1.0 the excess equals the knee, so
    // 0.8912509 + 0.1087491 * tanh(1) = 0.9740736.
    const float rows[][2] = {
        { 0.95f, 0.9448815f },   { 1.0f, 0.9740736f },   { 0.9f, 0.8999811f },     { -2.0f, -1.0f },
        { 0.89f, 0.89f },        { -0.8912509f, -0.8912509f }, { 0.0f, 0.0f },     { 1.74f, 1.0f },
        { -1.0f, -0.9740736f },  { 1.0e30f, 1.0f },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row[0]);
        EXPECT_FLOAT_EQ(softLimit(row[0]), row[1]);
    }
    EXPECT_EQ(softLimitThreshold + softLimitKnee, 1.0f);
}

TEST(SoftLimiter, LeavesTheThresholdSmoothlyAndNeverExceedsFullScale)
{
    float previous = softLimit(softLimitThreshold);
    for (float x = softLimitThreshold; x < 4.0f; x += 1.0e-4f)
    {
        const float y = softLimit(x);
        ASSERT_GE(y, previous) << x;
        ASSERT_LE(y, 1.0f) << x;
        ASSERT_LE(y, x) << x;
        previous = y;
    }
    // Slope 1 at the threshold: just above it the curve still follows the input.
    const float above = softLimitThreshold + 1.0e-3f;
    // The tolerance is 1 % of the 1e-3 step, so the slope must lie within 0.01 of 1.
    EXPECT_NEAR(softLimit(above), above, 1.0e-5f);
}

TEST(SoftLimiter, PassesNonFiniteSamplesUntouched)
{
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(softLimit(inf), inf);
    EXPECT_EQ(softLimit(-inf), -inf);
    EXPECT_TRUE(std::isnan(softLimit(std::numeric_limits<float>::quiet_NaN())));
}
} // namespace quillane
