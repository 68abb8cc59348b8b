// The short-polynomial logarithm, exponential and sine/cosine behind the
// design's element-wise maths and the suppression gain law: held to double
// precision over their whole ranges, and to what the vector library's
// functions gave for the values outside them (zero, subnormals, infinities,
// NaN, negatives, huge and tiny ratios).
#include "analysis/DesignMath.h"
#include "analysis/SuppressionGainLaw.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quillane
{
namespace
{
constexpr float inf = std::numeric_limits<float>::infinity();

double relativeError(double value, double expected)
{
    return std::abs(value - expected) / std::max(std::abs(expected), 1e-300);
}
} // namespace

TEST(ShortPolynomials, NaturalLogHoldsItsBoundAndTheLibrarysSpecialValues)
{
    // Every 97th float from the smallest normal to the largest finite, and
    // the floats either side of 1 (where ln x is nearly 0).
    std::vector<float> values;
    for (std::uint32_t bits = 0x00800000; bits < 0x7F800000; bits += 97 * 256 + 1)
        values.push_back(std::bit_cast<float>(bits));
    for (int k = -2000; k <= 2000; ++k)
        values.push_back(std::bit_cast<float>(std::bit_cast<std::uint32_t>(1.0f) + k));
    // Bit patterns outside the positive normals come out as the vector
    // library's logarithm gave them (its reduction is kept).
    struct Special
    {
        float x;
        double expected;
    };
    const Special specials[] = {
        { 0.0f, -152 * std::log(2.0) },
        { -0.0f, 104 * std::log(2.0) },
        { 1e-40f, std::log(double(1e-40f)) },
        { std::bit_cast<float>(1u), std::log(double(std::bit_cast<float>(1u))) },
        { inf, 128 * std::log(2.0) },
        { -inf, 248.839828 },
        { std::bit_cast<float>(0x7FC00000u), std::log(0.75) + 129 * std::log(2.0) },
        { std::bit_cast<float>(0xFFC00000u), std::log(0.75) - 127 * std::log(2.0) },
        { -1.0f, 256 * std::log(2.0) },
        { -2.5f, 178.361969 },
    };
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        auto logs = values;
        naturalLogInPlace(logs.data(), static_cast<int>(logs.size()));
        double worst = 0.0;
        for (std::size_t k = 0; k < values.size(); ++k)
        {
            const double expected = std::log(double(values[k]));
            // Relative to the value, or to one ulp of 1 where ln x is 0.
            const double error = std::abs(logs[k] - expected) / std::max(std::abs(expected), 6e-8);
            worst = std::max(worst, error);
            ASSERT_LT(error, 5e-7) << values[k];
        }
        RecordProperty("worstRelativeError", std::to_string(worst));
        std::vector<float> special;
        for (const Special& s : specials)
            special.push_back(s.x);
        naturalLogInPlace(special.data(), static_cast<int>(special.size()));
        for (std::size_t k = 0; k < special.size(); ++k)
            EXPECT_LT(relativeError(special[k], specials[k].expected), 5e-7) << specials[k].x;
    });
}

TEST(ShortPolynomials, PolarHoldsItsBoundAndTheLibrarysSpecialValues)
{
    // Log magnitudes over the whole normal range of e^x, phases over a few
    // thousand radians, pairs scattered so every vector mixes them.
    std::vector<float> interleaved;
    for (std::int64_t k = 0; k < 40000; ++k)
    {
        interleaved.push_back(-87.0f + 174.0f * float((k * 7919) % 40000) / 40000.0f);
        interleaved.push_back(-4096.0f + 8192.0f * float((k * 104729) % 40000) / 40000.0f);
    }
    const int count = static_cast<int>(interleaved.size() / 2);
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        auto polar = interleaved;
        polarFromLogInPlace(polar.data(), count);
        for (int k = 0; k < count; ++k)
        {
            const double magnitude = std::exp(double(interleaved[2 * k]));
            const double phase = interleaved[2 * k + 1];
            ASSERT_LT(std::abs(polar[2 * k] - magnitude * std::cos(phase)), 5e-7 * magnitude) << k;
            ASSERT_LT(std::abs(polar[2 * k + 1] - magnitude * std::sin(phase)), 5e-7 * magnitude) << k;
        }
    });

    // Outside that range, whole vectors take the vector library's functions:
    // below -104 (and -inf, NaN) the magnitude is 0, above 88.73 infinite;
    // a non-finite phase gives a non-finite pair.
    struct Special
    {
        float logMagnitude, phase;
        float re, im; // NaN: any non-finite value
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Special specials[] = {
        { -inf, 1.0f, 0.0f, 0.0f },
        { nan, 1.0f, 0.0f, 0.0f },
        { -110.0f, 1.0f, 0.0f, 0.0f },
        { -104.0f, 1.0f, 0.0f, 0.0f },
        { 88.8f, 0.5f, inf, inf },
        { inf, 0.5f, inf, inf },
        { 0.0f, inf, nan, nan },
        { 0.0f, nan, nan, nan },
    };
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        for (const Special& s : specials)
        {
            // The special pair among ordinary ones, so it shares a vector.
            std::vector<float> polar(2 * 33, 0.25f);
            polar[2 * 17] = s.logMagnitude;
            polar[2 * 17 + 1] = s.phase;
            polarFromLogInPlace(polar.data(), 33);
            for (int part = 0; part < 2; ++part)
            {
                const float expected = part == 0 ? s.re : s.im;
                const float value = polar[2 * 17 + part];
                if (std::isnan(expected))
                    EXPECT_FALSE(std::isfinite(value)) << s.logMagnitude << " " << s.phase;
                else
                    EXPECT_EQ(value, expected) << s.logMagnitude << " " << s.phase;
            }
            const double neighbour = std::exp(0.25);
            EXPECT_NEAR(polar[2 * 16], neighbour * std::cos(0.25), 5e-7);
            EXPECT_NEAR(polar[2 * 18 + 1], neighbour * std::sin(0.25), 5e-7);
        }
    });
}

TEST(ShortPolynomials, GainLawHoldsItsBoundAcrossTheKneeAndAtTheExtremes)
{
    // The gain through the knee, finely, at the depths the plug-in uses and
    // beyond; relative to the double-precision law.
    auto law = [](double ratio, double depthDb) {
        const double snrDb = 10.0 * std::log10(ratio);
        return std::pow(10.0, -depthDb * std::clamp((6.0 - snrDb) / 6.0, 0.0, 1.0) / 20.0);
    };
    constexpr int32_t count = 4001;
    std::vector<float> spread(count), interference(count), zero(count, 0.0f), gain(count);
    for (int32_t k = 0; k < count; ++k)
    {
        // Ratios from -1 dB to +7 dB.
        spread[k] = std::pow(10.0f, (-1.0f + 8.0f * float(k) / float(count - 1)) / 10.0f);
        interference[k] = 1.0f;
    }
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        for (float depthDb : { 0.0f, 6.0f, 30.0f, 60.0f, 120.0f, -12.0f })
        {
            SCOPED_TRACE(depthDb);
            suppressionGainLaw({ interference.data(), zero.data(), zero.data(), spread.data() }, 1.0f, 1.0f, depthDb,
                               gain.data(), count);
            for (int32_t k = 0; k < count; ++k)
                ASSERT_LT(relativeError(gain[k], law(double(spread[k]) / interference[k], depthDb)),
                          2e-6 * std::max(1.0f, std::abs(depthDb) / 30.0f))
                    << spread[k];
        }

        // Extremes: a ratio of infinity passes, zero, NaN and infinity over
        // infinity take the full depth; a NaN spread counts as 1e-20 and a
        // NaN interference as 1e-12, as the maxima order them.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float full = static_cast<float>(std::pow(10.0, -30.0 / 20.0));
        struct Case
        {
            float spread, reverb;
            float expected;
        };
        const Case cases[] = {
            { inf, 1.0f, 1.0f },          { 3e38f, 1e-12f, 1.0f },   { 1.0f, 0.0f, 1.0f },
            { 0.0f, 1.0f, full },         { 1e-40f, 1.0f, full },    { 1.0f, inf, full },
            { inf, inf, full },           { nan, 1e-20f, full },     { 1e-20f, nan, full },
            { 1e-11f, nan, 1.0f },        { -1.0f, 1.0f, full },     { 1.0f, -1.0f, 1.0f },
            { 3.98107171f, 1.0f, 1.0f },  { 1.0f, 1.0f, full },      { 1e30f, 1e-30f, 1.0f },
        };
        for (const Case& c : cases)
        {
            std::vector<float> s(21, 1.0f), r(21, 1.0f), z(21, 0.0f), g(21);
            s[10] = c.spread;
            r[10] = c.reverb;
            suppressionGainLaw({ r.data(), z.data(), z.data(), s.data() }, 1.0f, 1.0f, 30.0f, g.data(), 21);
            EXPECT_LT(relativeError(g[10], c.expected), 1e-6) << c.spread << " / " << c.reverb;
            EXPECT_LT(relativeError(g[9], full), 1e-6);
        }
    });
}
} // namespace quillane
