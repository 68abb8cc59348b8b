// The band-history slice's vector maths against the plain loops they replace
// (the library's tanh, exp and sigmoid), on every vector target.
#include "analysis/BandHistoryKernels.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
// Distance in floats between rows of the input matrices. The widest width tested equals it, so at
// width 40 the rows have no unused columns.
constexpr int ld = 40;

// Fills whole rows, columns past the tested width included. The generator is seeded, so equal
// arguments give equal data; the check for untouched columns relies on this and rebuilds the
// original matrix instead of keeping a copy.
std::vector<float> randomRows(int rows, float low, float high, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> v(static_cast<std::size_t>(rows * ld));
    for (float& x : v)
        x = value(generator);
    return v;
}

// |a - b| relative to max(|b|, 1e-30), over the first width columns of each row.
double worstRelative(const std::vector<float>& a, const std::vector<float>& b, int rows, int width, int stride)
{
    double worst = 0.0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < width; ++c)
        {
            const auto i = static_cast<std::size_t>(r * stride + c);
            worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]) / std::max(std::abs(static_cast<double>(b[i])), 1e-30));
        }
    return worst;
}

float sigmoid(float v)
{
    return 1.0f / (1.0f + std::exp(-v));
}

TEST(BandHistoryKernels, AgreeWithThePlainLoopsOnEveryVectorTarget)
{
    const double ulp = std::numeric_limits<float>::epsilon();
    vectortest::forEveryVectorTarget([ulp](VectorTarget) {
        // Widths that leave no, one and many columns past the last whole vector.
        for (int width : { 1, 7, 16, 37, 40 })
        {
            SCOPED_TRACE(width);
            constexpr int units = 40;
            auto values = randomRows(units, -6.0f, 6.0f, 1);
            // Near 0 tanh(x) is almost x, and the error bound is relative, so this entry has to be
            // right to about 7e-11. Both overrides sit in row 0, columns 3 and 4, which width 1
            // doesn't reach.
            values[3] = 1e-4f;
            values[4] = -0.2f;
            auto expected = values;
            for (int r = 0; r < units; ++r)
                for (int c = 0; c < width; ++c)
                    expected[static_cast<std::size_t>(r * ld + c)] = std::tanh(expected[static_cast<std::size_t>(r * ld + c)]);
            bandmath::tanhRows(values.data(), units, ld, width);
            EXPECT_LT(worstRelative(values, expected, units, width, ld), 6 * ulp);
            // Columns past the width are left alone.
            if (width < ld)
            {
                // The widths that get here look at columns 1, 7, 16 and 37 of row 0, none of them
                // overwritten above, so the rebuilt matrix holds the right value.
                EXPECT_EQ(values[static_cast<std::size_t>(width)], randomRows(units, -6.0f, 6.0f, 1)[static_cast<std::size_t>(width)]);
            }

            // Two stacked blocks of 40 rows: the reset gates first, the update gates from row 40
            // on.
            const auto gates = randomRows(2 * units, -8.0f, 8.0f, 2);
            const auto candidateInput = randomRows(units, -3.0f, 3.0f, 3);
            const auto candidateHidden = randomRows(units, -3.0f, 3.0f, 4);
            // State rows lie 148 floats apart and input rows 40, so the kernel has to step through
            // them separately.
            constexpr int stride = 148;
            std::vector<float> state(static_cast<std::size_t>(units * stride));
            std::mt19937 generator(5);
            std::uniform_real_distribution<float> stateValue(-1.0f, 1.0f);
            for (float& h : state)
                h = stateValue(generator);
            // Copied before the kernel runs, because both versions update the state in place.
            auto plainState = state;
            for (int u = 0; u < units; ++u)
                for (int c = 0; c < width; ++c)
                {
                    const float reset = sigmoid(gates[static_cast<std::size_t>(u * ld + c)]);
                    const float update = sigmoid(gates[static_cast<std::size_t>((units + u) * ld + c)]);
                    const float candidate = std::tanh(candidateInput[static_cast<std::size_t>(u * ld + c)]
                                                      + reset * candidateHidden[static_cast<std::size_t>(u * ld + c)]);
                    float& h = plainState[static_cast<std::size_t>(u * stride + c)];
                    // The update gate is the share of old state kept: a gate input of 0 gives 0.5,
                    // the mean of old state and candidate.
                    h = update * h + (1.0f - update) * candidate;
                }
            EXPECT_TRUE(bandmath::gruUpdate(gates.data(), candidateInput.data(), candidateHidden.data(), state.data(),
                                            units, width, ld, stride));
            double worst = 0.0;
            // Runs over the full stride, so a write past the width shows up as well. The bound is
            // absolute because the state stays within -1 to 1.
            for (std::size_t i = 0; i < state.size(); ++i)
                worst = std::max(worst, static_cast<double>(std::abs(state[i] - plainState[i])));
            EXPECT_LT(worst, 8 * ulp);

            // A NaN anywhere in the slice is reported (an infinite sum only
            // saturates the candidate, as in the plain loop).
            auto badHidden = candidateHidden;
            // The last active column: at width 37 it is column 36, left over after whole vectors
            // of 4, 8 or 16 floats.
            badHidden[static_cast<std::size_t>(5 * ld + width - 1)] = std::numeric_limits<float>::quiet_NaN();
            EXPECT_FALSE(bandmath::gruUpdate(gates.data(), candidateInput.data(), badHidden.data(), state.data(), units,
                                             width, ld, stride));

            constexpr int lags = 28;
            // Outputs beyond the clamps on both sides.
            const auto outputs = randomRows(lags + 1, -20.0f, 8.0f, 6);
            // An exponential is never negative, so -1 marks entries nobody wrote. The comparison
            // below spans the whole stride and finds a stray write.
            std::vector<float> weights(static_cast<std::size_t>(lags * stride), -1.0f), plain(weights);
            for (int c = 0; c < width; ++c)
            {
                const float common = std::clamp(outputs[static_cast<std::size_t>(lags * ld + c)], -6.0f, 3.0f);
                for (int j = 0; j < lags; ++j)
                    plain[static_cast<std::size_t>(j * stride + c)]
                        = std::exp(std::clamp(outputs[static_cast<std::size_t>(j * ld + c)], -16.0f, 3.0f) + common);
            }
            bandmath::lagWeights(outputs.data(), lags, width, ld, weights.data(), stride);
            EXPECT_LT(worstRelative(weights, plain, lags, stride, stride), 4 * ulp);
        }
    });
}
} // namespace
} // namespace quillane
