/*
 * Compares the in-place vector logarithm and the log-polar to Cartesian conversion with
 * double-precision standard functions, on each vector target the sweep visits. Random inputs are
 * copied first, because the calls overwrite their buffers and the originals are needed for the
 * reference.
 */
#include "analysis/DesignMath.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace quillane
{
TEST(DesignMath, FollowsTheScalarFunctionsOnEveryVectorTarget)
{
    std::mt19937 generator(17u);
    // Log gains from the design's floor (-120 dB) to +12 dB, phases of a few
    // turns either way.
    std::uniform_real_distribution<float> logGain(-13.8f, 1.4f), phase(-20.0f, 20.0f), decade(-6.0f, 1.0f);
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        // Each count is a multiple of 4 plus one, so a vector loop has elements left over.
        for (int count : { 1, 5, 33, 1025 })
        {
            SCOPED_TRACE(count);
            std::vector<float> values(count), interleaved(2 * count);
            for (auto& v : values)
                v = std::pow(10.0f, decade(generator));
            for (int k = 0; k < count; ++k)
            {
                interleaved[2 * k] = logGain(generator);
                interleaved[2 * k + 1] = phase(generator);
            }
            auto logs = values;
            auto polar = interleaved;
            naturalLogInPlace(logs.data(), count);
            polarFromLogInPlace(polar.data(), count);
            for (int k = 0; k < count; ++k)
            {
                // The tolerance has an absolute part because the logarithm nears zero for values
                // near 1. The polar checks scale with the magnitude instead, since a cosine or
                // sine may cross zero.
                ASSERT_NEAR(logs[k], std::log(double(values[k])), 1e-6 * (1.0 + std::abs(std::log(values[k])))) << k;
                const double magnitude = std::exp(double(interleaved[2 * k]));
                ASSERT_NEAR(polar[2 * k], magnitude * std::cos(double(interleaved[2 * k + 1])), 1e-6 * magnitude) << k;
                ASSERT_NEAR(polar[2 * k + 1], magnitude * std::sin(double(interleaved[2 * k + 1])), 1e-6 * magnitude)
                    << k;
            }
        }
    });
}
} // namespace quillane
