#include "mask/MaskActivations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quillane
{
namespace
{
// Runs the vector function over a sweep of inputs and returns the largest
// error against the double-precision function, relative to max(|f|, floor).
template <__m256 (*Function)(__m256) noexcept>
double worstError(double (*reference)(double), float low, float high, double floor)
{
    std::vector<float> values;
    for (int i = 0; i <= 200000; ++i)
        values.push_back(low + (high - low) * static_cast<float>(i) / 200000.0f);
    std::vector<float> results(values);
    maskmath::applyInPlace<Function>(results.data(), results.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        const double expected = reference(values[i]);
        worst = std::max(worst, std::abs(results[i] - expected) / std::max(std::abs(expected), floor));
    }
    return worst;
}

double sigmoidReference(double x)
{
    return 1.0 / (1.0 + std::exp(-x));
}

double tanhReference(double x)
{
    return std::tanh(x);
}

double expReference(double x)
{
    return std::exp(x);
}

TEST(MaskActivations, StayWithinAFewUnitsInTheLastPlace)
{
    const double ulp = std::numeric_limits<float>::epsilon();
    EXPECT_LT((worstError<maskmath::exp>(expReference, -80.0f, 80.0f, 0.0)), 3 * ulp);
    EXPECT_LT((worstError<maskmath::sigmoid>(sigmoidReference, -30.0f, 30.0f, 0.0)), 4 * ulp);
    EXPECT_LT((worstError<maskmath::tanh>(tanhReference, -12.0f, 12.0f, 0.0)), 4 * ulp);
    // Near zero, where the mask carries small values through tanh units.
    EXPECT_LT((worstError<maskmath::tanh>(tanhReference, -1e-3f, 1e-3f, 0.0)), 2 * ulp);
}

TEST(MaskActivations, SaturateCleanlyAndKeepNaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    alignas(32) float x[8] = { nan, inf, -inf, 200.0f, -200.0f, 0.0f, -0.0f, 1.0f };
    alignas(32) float s[8], t[8];
    _mm256_store_ps(s, maskmath::sigmoid(_mm256_load_ps(x)));
    _mm256_store_ps(t, maskmath::tanh(_mm256_load_ps(x)));
    EXPECT_TRUE(std::isnan(s[0]));
    EXPECT_TRUE(std::isnan(t[0]));
    EXPECT_EQ(s[1], 1.0f);
    EXPECT_EQ(t[1], 1.0f);
    EXPECT_LT(s[2], 1e-37f);
    EXPECT_GE(s[2], 0.0f);
    EXPECT_EQ(t[2], -1.0f);
    EXPECT_EQ(s[3], 1.0f);
    EXPECT_EQ(t[4], -1.0f);
    EXPECT_EQ(s[5], 0.5f);
    EXPECT_EQ(t[5], 0.0f);
    EXPECT_TRUE(std::signbit(t[6]));
}
} // namespace
} // namespace quillane
