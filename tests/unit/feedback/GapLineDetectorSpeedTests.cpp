#include "PlainGapLineDetector.h"
#include "dsp/EngineSettings.h"
#include "feedback/GapLineDetector.h"
#include "../VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
// The detector with its levels from the vector logarithm against its plain
// form on programme with pauses, lines that ring on, lines with harmonics,
// and powers that are 0, subnormal or not finite: the levels within the
// logarithm's rounding, every count and the arming the same, on every
// vector target.
TEST(GapLineDetectorSpeed, MatchesThePlainLoopsOnEveryTarget)
{
    constexpr double rate = 48000.0;
    constexpr int fft = 1024;
    constexpr int bins = fft / 2 + 1;
    constexpr float hop = 64.0f / 48000.0f;
    EngineSettings settings;
    settings.resetToDefaults();
    settings.engineActive = 0.5f;
    settings.gapLineCount = 2.0f;
    settings.gapLineWindowSec = 20.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float sub = std::numeric_limits<float>::denorm_min() * 3.0f;

    vectortest::forEveryVectorTarget([&](VectorTarget) {
        GapLineDetector fast;
        plain::PlainGapLineDetector plainOne;
        fast.prepare(bins, rate, fft);
        plainOne.prepare(bins, rate, fft);
        std::vector<float> p(bins), noise(bins, 1e-6f);
        std::mt19937 random(5);
        std::normal_distribution<float> jitterDb(0.0f, 1.5f);
        int armed = 0, gapHops = 0;
        for (int h = 0; h < 6000; ++h)
        {
            // Two seconds of talk, then a second of pause; a loop at bin 50
            // rings in every pause, a voice-like line with its octave at 120.
            const bool pause = h % 2250 >= 1500;
            for (int k = 0; k < bins; ++k)
                p[static_cast<std::size_t>(k)] = std::pow(10.0f, ((pause ? -100.0f : -20.0f) + jitterDb(random)) / 10.0f);
            p[50] = std::pow(10.0f, (-20.0f + 0.3f * jitterDb(random)) / 10.0f);
            if (pause)
            {
                p[120] = std::pow(10.0f, -2.4f);
                p[240] = std::pow(10.0f, -2.6f);
                p[static_cast<std::size_t>(h % 300 + 5)] = h % 4 == 0 ? 0.0f : sub;
            }
            if (h % 997 == 3)
                p[200] = nan;
            if (h % 1999 == 11)
                p[201] = inf;
            fast.processHop(p, noise, settings, hop);
            plainOne.processHop(p, noise, settings, hop);
            ASSERT_EQ(fast.inGap, plainOne.inGap) << h;
            ASSERT_EQ(fast.gapIndex, plainOne.gapIndex) << h;
            ASSERT_EQ(fast.gapLineArmed, plainOne.gapLineArmed) << h;
            for (int k = fast.lo; k < fast.hi; ++k)
            {
                const auto i = static_cast<std::size_t>(k);
                const float want = plainOne.gapLevelDb[i];
                if (std::isfinite(want))
                    ASSERT_NEAR(fast.gapLevelDb[i], want, 1e-5f * std::max(1.0f, std::abs(want))) << h << " " << k;
                else
                    ASSERT_TRUE(fast.gapLevelDb[i] == want || (std::isnan(want) && std::isnan(fast.gapLevelDb[i]))) << h << " " << k;
                const float held = plainOne.gapHeldLevelDb[i];
                ASSERT_TRUE(std::abs(fast.gapHeldLevelDb[i] - held) <= 1e-5f * std::max(1.0f, std::abs(held))
                            || fast.gapHeldLevelDb[i] == held || (std::isnan(held) && std::isnan(fast.gapHeldLevelDb[i])))
                    << h << " " << k;
                ASSERT_EQ(fast.gapRunHops[i], plainOne.gapRunHops[i]) << h << " " << k;
                ASSERT_EQ(fast.lineHits[i], plainOne.lineHits[i]) << h << " " << k;
                ASSERT_EQ(fast.lineGapId[i], plainOne.lineGapId[i]) << h << " " << k;
            }
            armed += fast.gapLineArmed ? 1 : 0;
            gapHops += fast.inGap ? 1 : 0;
            fast.gapLineArmed = plainOne.gapLineArmed = false;
        }
        EXPECT_GT(gapHops, 200);
        EXPECT_GT(armed, 0);
    });
}
} // namespace
} // namespace quillane
