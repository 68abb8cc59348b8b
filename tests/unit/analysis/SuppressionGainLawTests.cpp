/*
 * Checks suppressionGainLaw against a scalar reference in double precision that follows the same
 * formula. Random powers are drawn for each length, passed through the law on every vector target
 * and compared element by element. The generator is seeded once outside the sweep, so the targets
 * see different data but a whole run repeats.
 */
#include "analysis/SuppressionGainLaw.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
double plainLaw(float reverb, float noise, float noiseFloor, float spread, float reverbWeight, float noiseWeight,
                float depthDb)
{
    const double interference = double(reverbWeight) * reverb + double(noiseWeight) * std::max(noise, noiseFloor);
    const double snrDb = 10.0 * std::log10(std::max(1e-20, double(spread)) / std::max(1e-12, interference));
    // An SNR of 6 dB or more gives gain 1 and 0 dB or less the full depth; 3 dB at a depth of 30
    // cuts 15 dB, a gain of about 0.178.
    return std::pow(10.0, -depthDb * std::clamp((6.0 - snrDb) / 6.0, 0.0, 1.0) / 20.0);
}
} // namespace

TEST(SuppressionGainLaw, FollowsThePlainLoopOnEveryVectorTargetAndLength)
{
    std::mt19937 generator(9u);
    // Powers over 16 decades around the knee, some exactly zero.
    std::uniform_real_distribution<float> decade(-14.0f, 2.0f);
    auto power = [&] { return generator() % 17 == 0 ? 0.0f : std::pow(10.0f, decade(generator)); };
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        // All lengths are odd, so a remainder is left after the whole vectors.
        for (int32_t count : { 1, 3, 15, 17, 513, 1025 })
        {
            SCOPED_TRACE(count);
            std::vector<float> reverb(count), noise(count), noiseFloor(count), spread(count), gain(count, -1.0f);
            for (int32_t k = 0; k < count; ++k)
            {
                reverb[k] = power();
                noise[k] = power();
                noiseFloor[k] = power();
                spread[k] = power();
            }
            suppressionGainLaw({ reverb.data(), noise.data(), noiseFloor.data(), spread.data() }, 1.0f, 0.5f, 30.0f,
                               gain.data(), count);
            for (int32_t k = 0; k < count; ++k)
            {
                const double expected = plainLaw(reverb[k], noise[k], noiseFloor[k], spread[k], 1.0f, 0.5f, 30.0f);
                ASSERT_NEAR(gain[k], expected, 4e-6 * expected + 1e-9) << k;
            }
        }
    });
}
} // namespace quillane
