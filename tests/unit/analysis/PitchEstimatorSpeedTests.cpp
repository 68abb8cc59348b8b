#include "PlainPitchEstimator.h"
#include "analysis/PitchEstimator.h"
#include "../VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The estimator against its plain form (candidates scored one at a time,
// the log powers by the library's log10) on voiced and unvoiced spectra, at
// rates and sizes where the comb reaches the top bin, and with zeros,
// subnormals, infinities and not-a-numbers among the powers, on every
// vector target. With the same log powers (the plain form switched to the
// vector logarithm) the pitch and clarity agree bit for bit; against the
// library's log10 the log powers and the clarity within rounding, and the
// pitch but where two candidates tie within it.
TEST(PitchEstimatorSpeed, MatchesThePlainCombOnEveryTarget)
{
    struct Geometry
    {
        int fft;
        double rate;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float sub = std::numeric_limits<float>::denorm_min() * 7.0f;
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        for (const Geometry g : { Geometry { 1024, 48000.0 }, Geometry { 2048, 96000.0 }, Geometry { 512, 44100.0 }, Geometry { 64, 8000.0 },
                                  Geometry { 256, 16000.0 } })
        {
            SCOPED_TRACE(g.fft);
            PitchEstimator fast;
            plain::PlainPitchEstimator plainOne, sameLogs;
            sameLogs.vectorLog = true;
            fast.prepare(g.fft, g.rate);
            plainOne.prepare(g.fft, g.rate);
            sameLogs.prepare(g.fft, g.rate);
            const float binHz = static_cast<float>(g.rate / g.fft);
            std::vector<float> power(static_cast<std::size_t>(g.fft / 2 + 1));
            std::mt19937 random(11u + static_cast<unsigned>(g.fft));
            std::uniform_real_distribution<float> unit(0.0f, 1.0f);
            int voiced = 0, samePitch = 0;
            for (int trial = 0; trial < 300; ++trial)
            {
                const float f0 = 70.0f + 600.0f * unit(random);
                const float depth = trial % 3 == 0 ? 0.0f : 0.3f + 3.0f * unit(random);
                for (std::size_t k = 0; k < power.size(); ++k)
                {
                    const float hz = static_cast<float>(k) * binHz;
                    const float phase = std::cos(6.2831853f * hz / f0);
                    power[k] = std::pow(10.0f, -3.0f + depth * phase + 0.4f * unit(random) - 0.0003f * hz);
                }
                switch (trial % 7)
                {
                    case 1: power[power.size() / 5] = 0.0f; break;
                    case 2: power[3] = sub; break;
                    case 3: power[power.size() / 7] = nan; break;
                    case 4: power[power.size() - 1] = inf; break;
                    case 5: power[power.size() / 9] = inf; break;
                    default: break;
                }
                fast.estimatePitch(power);
                plainOne.estimatePitch(power);
                sameLogs.estimatePitch(power);
                ASSERT_TRUE(sameBits(fast.pitchHz(), sameLogs.pitchHz())) << trial << ": " << fast.pitchHz() << " vs " << sameLogs.pitchHz();
                ASSERT_TRUE(sameBits(fast.pitchClarity(), sameLogs.pitchClarity())) << trial << ": " << fast.pitchClarity() << " vs " << sameLogs.pitchClarity();
                for (int k = 0; k < fast.logPowerCount(); ++k)
                {
                    const float a = fast.pitchLogPower()[static_cast<std::size_t>(k)], b = plainOne.pitchLogPower()[static_cast<std::size_t>(k)];
                    ASSERT_TRUE(a == b || std::abs(a - b) <= 2e-6f) << k << ": " << a << " vs " << b;
                }
                ASSERT_NEAR(fast.pitchClarity(), plainOne.pitchClarity(), 2e-6f) << trial;
                samePitch += sameBits(fast.pitchHz(), plainOne.pitchHz()) ? 1 : 0;
                voiced += fast.pitchHz() > 0.0f && fast.pitchClarity() < 1.0f ? 1 : 0;
            }
            // Most trials reach a clarity below the clamp, where every bit of
            // the winning score shows.
            EXPECT_GT(voiced, 50);
            EXPECT_GE(samePitch, 297);
        }
    });
}
} // namespace
} // namespace quillane
