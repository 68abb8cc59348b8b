/*
 * Compares floorOfMinima bit for bit with a scalar loop that takes the lowest value per bin and
 * limits it from below. One seeded generator runs on through the whole sweep, so the ranges get
 * fresh but repeatable data.
 */
#include "feedback/LoopNotchKernels.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace quillane
{
TEST(LoopNotchKernels, FloorOfMinimaFollowsThePlainLoopOnEveryVectorTarget)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float awkward[] = { nan, inf, -inf, -30.0f, -0.0f, 0.0f, 1e9f, 1e-40f };
    // The odd stride leaves a remainder for vector widths of 4, 8 or 16.
    constexpr int32_t rows = 8, stride = 61;
    std::mt19937 generator(47u);
    std::uniform_real_distribution<float> level(-60.0f, 20.0f);
    std::uniform_int_distribution<int> pick(0, 24);
    auto value = [&] {
        const int i = pick(generator);
        return i < static_cast<int>(std::size(awkward)) ? awkward[i] : level(generator);
    };
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        for (auto [first, end] : { std::pair { 0, 61 }, std::pair { 3, 50 }, std::pair { 7, 8 }, std::pair { 5, 5 } })
        {
            // Bins outside first..end must keep the 7.0 written here.
            std::vector<float> second(stride), history(rows * stride), floor(stride, 7.0f);
            for (auto& x : second)
                x = value();
            for (auto& x : history)
                x = value();
            auto expected = floor;
            for (int32_t k = first; k < end; ++k)
            {
                // Argument order decides NaN handling: a NaN in history is skipped, while one in
                // second survives the comparisons and becomes -30 in std::max.
                float lowest = second[k];
                for (int32_t row = 0; row < rows; ++row)
                    lowest = std::min(lowest, history[row * stride + k]);
                expected[k] = std::max(-30.0f, lowest);
            }
            floorOfMinima({ second.data(), history.data(), rows, stride }, -30.0f, floor.data(), first, end);
            for (int32_t k = 0; k < stride; ++k)
                ASSERT_EQ(std::memcmp(&floor[k], &expected[k], sizeof(float)), 0) << k << ": " << floor[k] << " vs " << expected[k];
        }
    });
}
} // namespace quillane
