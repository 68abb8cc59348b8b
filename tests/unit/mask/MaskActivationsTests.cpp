#include "mask/MaskKernels.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quillane
{
namespace
{
using InPlace = void (*)(float*, std::size_t) noexcept;

// Runs the vector function over a sweep of inputs and returns the largest
// error against the double-precision function, relative to max(|f|, floor).
// The odd count leaves a partial vector on every target.
double worstError(InPlace function, double (*reference)(double), float low, float high, double floor)
{
    std::vector<float> values;
    for (int i = 0; i <= 200000; ++i)
        values.push_back(low + (high - low) * static_cast<float>(i) / 200000.0f);
    std::vector<float> results(values);
    function(results.data(), results.size());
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

TEST(MaskActivations, StayWithinAFewUnitsInTheLastPlaceOnEveryVectorTarget)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
        const double ulp = std::numeric_limits<float>::epsilon();
        EXPECT_LT(worstError(maskmath::expInPlace, expReference, -80.0f, 80.0f, 0.0), 3 * ulp);
        EXPECT_LT(worstError(maskmath::sigmoidInPlace, sigmoidReference, -30.0f, 30.0f, 0.0), 4 * ulp);
        EXPECT_LT(worstError(maskmath::tanhInPlace, tanhReference, -12.0f, 12.0f, 0.0), 4 * ulp);
        // Near zero, where the mask carries small values through tanh units.
        EXPECT_LT(worstError(maskmath::tanhInPlace, tanhReference, -1e-3f, 1e-3f, 0.0), 2 * ulp);
    });
}

TEST(MaskActivations, SaturateCleanlyAndKeepNaNOnEveryVectorTarget)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        // Nine values: the last one sits in a partial vector on every target.
        const std::vector<float> x { nan, inf, -inf, 200.0f, -200.0f, 0.0f, -0.0f, 1.0f, nan };
        std::vector<float> s(x), t(x);
        maskmath::sigmoidInPlace(s.data(), s.size());
        maskmath::tanhInPlace(t.data(), t.size());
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
        EXPECT_TRUE(std::isnan(s[8]));
        EXPECT_TRUE(std::isnan(t[8]));
    });
}
} // namespace
} // namespace quillane
