/*
 * Checks ringPhaseStep against a scalar computation of the same step, once under each vector
 * target that forEveryVectorTarget visits. Random bins plus eight hand-picked ones go in, and the
 * phase, the stored previous phase, the smoothed power and the deviation that come out are
 * compared bin by bin.
 */
#include "feedback/RingPhaseKernel.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace quillane
{
TEST(RingPhaseKernel, FollowsThePlainLoopOnEveryVectorTarget)
{
    constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;
    std::mt19937 generator(13u);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        constexpr int count = 37; // a partial vector on every target
        std::vector<float> spectrum(2 * count), power(count), advance(count);
        for (auto& x : spectrum)
            x = value(generator);
        // The axes, signed zeros and a silent bin, where atan2 has its cases.
        const float cases[][2] = { { 0.0f, 0.0f }, { -0.0f, -1.0f }, { 0.0f, -1.0f }, { 1.0f, 0.0f },
                                   { -1.0f, 0.0f }, { 1e-30f, -3.0f }, { 3.0f, 3.0f }, { -2.0f, 2.0f } };
        for (int c = 0; c < 8; ++c)
        {
            // Each row holds the imaginary part first, while the spectrum keeps the real part at
            // the even index. cases[1] and cases[2] differ only in the sign of zero and give -pi
            // and +pi.
            spectrum[2 * c + 1] = cases[c][0];
            spectrum[2 * c] = cases[c][1];
        }
        for (int k = 0; k < count; ++k)
        {
            power[k] = std::abs(value(generator));
            advance[k] = 0.7f * k;
        }
        std::vector<float> phase(count), prev(count), smoothed(count), deviation(count);
        for (int k = 0; k < count; ++k)
        {
            prev[k] = value(generator);
            smoothed[k] = std::abs(value(generator));
            deviation[k] = value(generator);
        }
        // The step updates these three arrays in place, so the expected values need copies from
        // before the call.
        auto expectedPrev = prev, expectedSmoothed = smoothed, expectedDeviation = deviation;
        ringPhaseStep(spectrum.data(), power.data(), advance.data(), 0.8f, 120.0f,
                      { phase.data(), prev.data(), smoothed.data(), deviation.data() }, count);
        for (int k = 0; k < count; ++k)
        {
            const float p = std::atan2(spectrum[2 * k + 1], spectrum[2 * k]);
            ASSERT_NEAR(phase[k], p, 1e-6f) << k;
            ASSERT_EQ(std::signbit(phase[k]), std::signbit(p)) << k;
            ASSERT_NEAR(smoothed[k], 0.8f * expectedSmoothed[k] + 0.2f * power[k], 1e-6f) << k;
            float d = (p - expectedPrev[k]) - advance[k];
            // Wraps d into the range -pi to pi: 7.0 gives floor(10.14 / 6.28) = 1 and becomes
            // 0.72.
            d -= twoPi * std::floor((d + std::numbers::pi_v<float>) / twoPi);
            ASSERT_EQ(prev[k], phase[k]) << k;
            ASSERT_NEAR(deviation[k], expectedDeviation[k] + d * 120.0f, 5e-3f) << k;
        }
    });
}
} // namespace quillane
