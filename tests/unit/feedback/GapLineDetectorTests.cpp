#include "dsp/EngineSettings.h"
#include "feedback/GapLineDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace quillane::test
{
namespace
{
constexpr double rate = 48000.0;
constexpr int fftSize = 1024;
constexpr int bins = fftSize / 2 + 1;
constexpr float hop = 64.0f / 48000.0f;
constexpr int lineBin = 50; // 2.3 kHz

float power(float db)
{
    return std::pow(10.0f, db / 10.0f);
}

EngineSettings builtGapSettings()
{
    EngineSettings s;
    s.resetToDefaults();
    s.engineActive = 0.5f;
    s.gapLineCount = 2.0f;
    s.gapLineWindowSec = 20.0f;
    return s;
}

// Programme around a line that rings on: talk (every bin at -30 dB, the line
// a little above), then pauses in which everything falls to -100 dB except
// what the pause's shaping leaves. The noise floor estimate is -60 dB.
class GapScript
{
public:
    using Shape = std::function<void(std::vector<float>& p, int hopInPause)>;

    GapScript() : noise(bins, power(-60.0f)), p(bins)
    {
        detector.prepare(bins, rate, fftSize);
    }

    void talk(double seconds, int line = lineBin)
    {
        for (int h = 0; h < hops(seconds); ++h)
        {
            std::fill(p.begin(), p.end(), power(-30.0f));
            p[static_cast<std::size_t>(line)] = power(-20.0f);
            run();
        }
    }

    // A pause with a steady line at -20 dB unless the shape says otherwise.
    void pause(double seconds, int line = lineBin, const Shape& shape = {})
    {
        for (int h = 0; h < hops(seconds); ++h)
        {
            std::fill(p.begin(), p.end(), power(-100.0f));
            p[static_cast<std::size_t>(line)] = power(-20.0f);
            if (shape)
                shape(p, h);
            run();
        }
    }

    void run() { detector.processHop(p, noise, settings, hop); armedEver = armedEver || detector.gapLineArmed; }

    static int hops(double seconds) { return static_cast<int>(std::lround(seconds / hop)); }

    EngineSettings settings = builtGapSettings();
    GapLineDetector detector;
    std::vector<float> noise;
    std::vector<float> p;
    bool armedEver = false;
};
} // namespace

TEST(GapLineDetector, ALineCountedInTwoPausesOneToTwentySecondsApartArms)
{
    struct Case
    {
        const char* name;
        double talkBetween;   // seconds of talk between the two pauses
        int secondLine;       // bin of the line in the second pause
        double startClock;    // detector clock at the start, seconds
        bool armed;
        float secondHits;     // tally of the second pause's line
    };
    const Case cases[] = {
        { "2 s apart", 1.9, lineBin, 0.0, true, 2.0f },
        { "0.5 s apart: not counted again", 0.4, lineBin, 0.0, false, 1.0f },
        { "25 s apart: the tally starts again", 24.9, lineBin, 0.0, false, 1.0f },
        { "moved up one bin", 1.9, lineBin + 1, 0.0, true, 2.0f },
        // Eleven hours in: a clock summed in single precision stands still by then.
        { "clock far advanced", 1.9, lineBin, 11.0 * 3600.0, true, 2.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        GapScript g;
        g.detector.clockHops = GapScript::hops(c.startClock);
        g.talk(1.0);
        g.pause(0.1);
        EXPECT_FALSE(g.armedEver);
        EXPECT_EQ(g.detector.lineHits[lineBin], 1.0f);
        EXPECT_EQ(g.detector.lineGapId[lineBin], 1);
        g.talk(c.talkBetween, c.secondLine);
        g.pause(0.1, c.secondLine);
        EXPECT_EQ(g.detector.gapIndex, 2);
        EXPECT_EQ(g.armedEver, c.armed);
        EXPECT_EQ(g.detector.lineHits[c.secondLine], c.secondHits);
    }

    // A pause 0.5 s after the first count leaves the tally to a later one.
    GapScript g;
    g.talk(1.0);
    g.pause(0.1);
    g.talk(0.4);
    g.pause(0.1);
    g.talk(1.5);
    g.pause(0.1);
    EXPECT_TRUE(g.armedEver);
}

TEST(GapLineDetector, LinesThatAreNoLoneLoopAreNeverCounted)
{
    struct Case
    {
        const char* name;
        GapScript::Shape shape;
        float noiseFloorDb = -60.0f;
    };
    const auto at = [](std::vector<float>& p, int k, float db) { p[static_cast<std::size_t>(k)] = power(db); };
    const Case cases[] = {
        { "octave partner 10 dB down", [&](auto& p, int) { at(p, 2 * lineBin, -30.0f); } },
        { "octave below 25 dB down", [&](auto& p, int) { at(p, lineBin / 2, -45.0f); } },
        { "twelfth below 20 dB down", [&](auto& p, int) { at(p, lineBin / 3 + 1, -40.0f); } },
        { "fades 1.5 dB a hop", [&](auto& p, int h) { at(p, lineBin, -20.0f - 1.5f * static_cast<float>(std::min(h + 1, 6))); } },
        { "within 12 dB of its neighbourhood",
          [&](auto& p, int) {
              for (int j = 3; j <= 8; ++j)
              {
                  at(p, lineBin - j, -30.0f);
                  at(p, lineBin + j, -30.0f);
              }
          } },
        { "a stronger voiced partial elsewhere", [&](auto& p, int) { at(p, 120, -10.0f); at(p, 240, -25.0f); } },
        { "under 20 dB above the noise floor", {}, -39.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        GapScript g;
        g.noise[lineBin] = power(c.noiseFloorDb);
        for (int i = 0; i < 3; ++i)
        {
            g.talk(1.9);
            g.pause(0.1, lineBin, c.shape);
        }
        EXPECT_EQ(g.detector.gapIndex, 3);
        EXPECT_FALSE(g.armedEver);
        EXPECT_EQ(g.detector.lineHits[lineBin], 0.0f);
    }
}

TEST(GapLineDetector, AGapBeginsOnlyWhenTheLevelLiesTheDepthUnderTheFallingHeldLevel)
{
    for (const float drop : { 12.0f, 12.1f })
    {
        SCOPED_TRACE(drop);
        GapScript g;
        g.talk(0.2);
        ASSERT_FALSE(g.detector.inGap);
        std::fill(g.p.begin(), g.p.end(), power(-30.0f - drop));
        g.p[lineBin] = power(-20.0f - drop);
        g.run();
        // The held level falls by 60 dB/s x one hop before the test.
        EXPECT_EQ(g.detector.inGap, drop > 12.0f);
        EXPECT_EQ(g.detector.gapIndex, drop > 12.0f ? 1 : 0);
    }
}

TEST(GapLineDetector, RestsWhileSwitchedOffAndStartsAfreshAfterAReset)
{
    GapScript g;
    g.settings.gapLineCount = 0.0f;
    g.talk(1.0);
    g.pause(0.1);
    EXPECT_EQ(g.detector.clockHops, 0);
    EXPECT_EQ(g.detector.gapIndex, 0);
    EXPECT_EQ(g.detector.gapHeldDb, GapLineDetector::emptyDb);

    g.settings = builtGapSettings();
    g.talk(1.0);
    g.pause(0.1);
    ASSERT_EQ(g.detector.lineHits[lineBin], 1.0f);
    g.detector.reset();
    EXPECT_EQ(g.detector.lineCountTime[lineBin], GapLineDetector::neverCounted);
    g.talk(1.9);
    g.pause(0.1);
    EXPECT_EQ(g.detector.lineHits[lineBin], 1.0f);
    EXPECT_FALSE(g.armedEver);
}
} // namespace quillane::test
