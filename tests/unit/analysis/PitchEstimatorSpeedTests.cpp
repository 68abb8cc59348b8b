#include "PlainPitchEstimator.h"
#include "analysis/PitchEstimator.h"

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

// The candidates scored side by side against the plain one-at-a-time comb:
// the same pitch and the same clarity, bit for bit, on voiced and unvoiced
// spectra, at rates and sizes where the comb reaches the top bin, and with
// zeros, subnormals, infinities and not-a-numbers among the powers.
TEST(PitchEstimatorSpeed, ScoresMatchThePlainCombBitForBit)
{
    struct Geometry
    {
        int fft;
        double rate;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float sub = std::numeric_limits<float>::denorm_min() * 7.0f;
    for (const Geometry g : { Geometry { 1024, 48000.0 }, Geometry { 2048, 96000.0 }, Geometry { 512, 44100.0 }, Geometry { 64, 8000.0 },
                              Geometry { 256, 16000.0 } })
    {
        SCOPED_TRACE(g.fft);
        PitchEstimator fast;
        plain::PlainPitchEstimator plainOne;
        fast.prepare(g.fft, g.rate);
        plainOne.prepare(g.fft, g.rate);
        const float binHz = static_cast<float>(g.rate / g.fft);
        std::vector<float> power(static_cast<std::size_t>(g.fft / 2 + 1));
        std::mt19937 random(11u + static_cast<unsigned>(g.fft));
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        int voiced = 0;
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
            ASSERT_TRUE(sameBits(fast.pitchHz(), plainOne.pitchHz())) << trial << ": " << fast.pitchHz() << " vs " << plainOne.pitchHz();
            ASSERT_TRUE(sameBits(fast.pitchClarity(), plainOne.pitchClarity())) << trial << ": " << fast.pitchClarity() << " vs " << plainOne.pitchClarity();
            voiced += fast.pitchHz() > 0.0f && fast.pitchClarity() < 1.0f ? 1 : 0;
        }
        // Most trials reach a clarity below the clamp, where every bit of the
        // winning score shows.
        EXPECT_GT(voiced, 50);
    }
}
} // namespace
} // namespace quillane
