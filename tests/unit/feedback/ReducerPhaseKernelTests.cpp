#include "feedback/ReducerPhaseKernel.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace quillane
{
TEST(ReducerPhaseKernel, FollowsThePlainLoopOnEveryVectorTarget)
{
    constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;
    constexpr float expectedAdvance = -twoPi * 64.0f / 1024.0f;
    constexpr float toHz = 1024.0f / (64.0f * twoPi) * 46.875f;
    std::mt19937 generator(17u);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        constexpr int count = 53; // whole vectors, a group of four and single lanes on every target
        std::vector<float> spectrum(2 * count);
        for (auto& x : spectrum)
            x = value(generator);
        // The axes, signed zeros and a silent bin, where atan2 has its cases.
        const float cases[][2] = { { 0.0f, 0.0f }, { -0.0f, -1.0f }, { 0.0f, -1.0f }, { 1.0f, 0.0f },
                                   { -1.0f, 0.0f }, { 1e-30f, -3.0f }, { 3.0f, 3.0f }, { -2.0f, 2.0f } };
        for (int c = 0; c < 8; ++c)
        {
            spectrum[2 * (c + 40) + 1] = cases[c][0];
            spectrum[2 * (c + 40)] = cases[c][1];
        }
        std::vector<float> phase(count), prev(count), deviation(count);
        for (auto& p : prev)
            p = 1.5f * value(generator);
        const auto expectedPrev = prev;
        reducerPhaseStep(spectrum.data(), expectedAdvance, toHz, { phase.data(), prev.data(), deviation.data() },
                         count);
        for (int k = 0; k < count; ++k)
        {
            const float p = std::atan2(spectrum[2 * k + 1], spectrum[2 * k]);
            ASSERT_NEAR(phase[k], p, 1e-6f) << k;
            ASSERT_EQ(std::signbit(phase[k]), std::signbit(p)) << k;
            ASSERT_EQ(prev[k], phase[k]) << k;
            const float d = static_cast<float>(k) * expectedAdvance + (p - expectedPrev[k]);
            const float w = d - twoPi * std::floor((d + std::numbers::pi_v<float>) / twoPi);
            // Within rounding of the phase (1e-6 rad, far from a wrap here),
            // in Hz.
            ASSERT_NEAR(deviation[k], w * toHz, 2e-5f * toHz * (1.0f + std::abs(d))) << k;
        }
    });
}
} // namespace quillane
