#include "bench/FidelityMetrics.h"
#include "bench/PhaseBound.h"

#include <gtest/gtest.h>

#include <random>

namespace quillane::bench
{
namespace
{
std::vector<float> noise(std::size_t length)
{
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> x(length);
    for (float& v : x)
        v = normal(random);
    return x;
}

using Filter = std::vector<float> (*)(const std::vector<float>&);

struct Case
{
    const char* name;
    Filter filter;
    bool phaseChanged; // the filter turns phases: the bound follows the SI-SDR down
};

std::vector<float> scaled(const std::vector<float>& x)
{
    std::vector<float> y(x);
    for (float& v : y)
        v *= 0.3f;
    return y;
}

// Centred [1/4 1/2 1/4]: a strong low-pass with no phase at all.
std::vector<float> zeroPhaseSmoothing(const std::vector<float>& x)
{
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t n = 1; n + 1 < x.size(); ++n)
        y[n] = 0.25f * x[n - 1] + 0.5f * x[n] + 0.25f * x[n + 1];
    return y;
}

// First-order all-pass: every magnitude kept, every phase turned.
std::vector<float> allPass(const std::vector<float>& x)
{
    constexpr float a = 0.7f;
    std::vector<float> y(x.size(), 0.0f);
    float lastIn = 0.0f, lastOut = 0.0f;
    for (std::size_t n = 0; n < x.size(); ++n)
    {
        y[n] = -a * x[n] + lastIn + a * lastOut;
        lastIn = x[n];
        lastOut = y[n];
    }
    return y;
}
} // namespace

// The bound sees the phase and nothing else: a gain or a zero-phase change of
// the spectrum leaves it high however much the SI-SDR falls; an all-pass
// lowers both alike.
TEST(PhaseBound, FollowsThePhaseAlone)
{
    const auto x = noise(96000);
    for (const Case& c : { Case { "gain", scaled, false }, Case { "zero-phase smoothing", zeroPhaseSmoothing, false },
                           Case { "all-pass", allPass, true } })
    {
        SCOPED_TRACE(c.name);
        const auto y = c.filter(x);
        const double siSdr = measureFidelity(x, y).siSdrDb;
        const double bound = phaseLimitedSiSdrDb(x, y);
        if (c.phaseChanged)
        {
            EXPECT_LT(siSdr, 5.0);
            EXPECT_NEAR(bound, siSdr, 2.0);
        }
        else
        {
            EXPECT_GT(bound, 25.0);
        }
    }
    EXPECT_LT(measureFidelity(x, zeroPhaseSmoothing(x)).siSdrDb, 10.0);
}
} // namespace quillane::bench
