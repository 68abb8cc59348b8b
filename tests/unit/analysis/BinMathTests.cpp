// The per-bin vector maths against the plain loops they replace, on every
// vector target, with the values the stages' loops can meet at the edges.
#include "analysis/BinMath.h"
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
// Gains from digital silence to a little above 1, the edges included; an odd
// count leaves partial vectors on every target.
std::vector<float> gains()
{
    std::vector<float> v { 0.0f, -0.0f, -1.0f, 1e-30f, 1e-6f, 1e-7f, 1.0f, 2.0f,
                           std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() };
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> exponent(-9.0f, 0.3f);
    while (v.size() < 1037)
        v.push_back(std::pow(10.0f, exponent(generator)));
    return v;
}

// Equal where both are NaN or both the same infinity, else within relative of b.
void expectClose(const std::vector<float>& a, const std::vector<float>& b, double relative, double absolute)
{
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        if (std::isnan(b[i]) || std::isinf(b[i]))
        {
            EXPECT_TRUE(std::isnan(b[i]) ? std::isnan(a[i]) : a[i] == b[i]) << i << ": " << a[i] << " for " << b[i];
            continue;
        }
        EXPECT_NEAR(a[i], b[i], std::max(absolute, relative * std::abs(b[i]))) << i;
    }
}

TEST(BinMath, AgreesWithThePlainLoopsOnEveryVectorTarget)
{
    const double ulp = std::numeric_limits<float>::epsilon();
    vectortest::forEveryVectorTarget([ulp](VectorTarget) {
        const auto g = gains();

        std::vector<float> db(g.size()), plainDb(g.size());
        for (std::size_t i = 0; i < g.size(); ++i)
            plainDb[i] = 20.0f * std::log10(std::max(1e-6f, g[i]));
        binmath::decibels(g.data(), db.data(), g.size(), 20.0f, 1e-6f);
        // A few units in the last place of the level in dB (and at 0 dB, of 1 dB).
        expectClose(db, plainDb, 4 * ulp, 4 * ulp);

        // Any value's logarithm, the subnormals and the special values included.
        std::vector<float> any(g);
        for (float x : { 1e-40f, 3e-45f, std::numeric_limits<float>::min(), -2.0f, -std::numeric_limits<float>::infinity() })
            any.push_back(x);
        std::vector<float> logs(any.size()), plainLogs(any.size());
        for (std::size_t i = 0; i < any.size(); ++i)
            plainLogs[i] = std::log10(any[i]);
        binmath::log10Of(any.data(), logs.data(), any.size());
        expectClose(logs, plainLogs, 4 * ulp, 4 * ulp);
        for (std::size_t i = 0; i < any.size(); ++i)
            plainLogs[i] = std::log(any[i]);
        binmath::naturalLogOf(any.data(), logs.data(), any.size());
        expectClose(logs, plainLogs, 4 * ulp, 4 * ulp);

        // Levels from -130 dB to +6 dB back to gains; NaN stays NaN, and
        // levels past the largest float (where the vector exp runs out of
        // exponent bits) give +inf.
        std::vector<float> levels(plainDb);
        for (float x : { -130.0f, 6.0f, 1600.0f, 4000.0f, std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN() })
            levels.push_back(x);
        std::vector<float> back(levels.size()), plainBack(levels.size());
        for (std::size_t i = 0; i < levels.size(); ++i)
            plainBack[i] = std::pow(10.0f, levels[i] / 20.0f);
        binmath::fromDecibels(levels.data(), back.data(), levels.size(), 20.0f);
        expectClose(back, plainBack, 16 * ulp, 0.0);

        for (float e : { 0.0f, 0.35f, 1.0f, 2.5f })
        {
            SCOPED_TRACE(e);
            std::vector<float> powered(g), plain(g.size());
            for (std::size_t i = 0; i < g.size(); ++i)
                plain[i] = std::pow(std::max(1e-6f, g[i]), e);
            binmath::powInPlace(powered.data(), powered.size(), e, 1e-6f);
            // exp of a log: about e x |ln x| units in the last place.
            expectClose(powered, plain, 64 * ulp, 0.0);
        }
    });
}
} // namespace
} // namespace quillane
