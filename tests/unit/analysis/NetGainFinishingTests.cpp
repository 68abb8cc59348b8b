#include "analysis/NetGainFinishing.h"

#include "dsp/EngineSettings.h"
#include "engine/SettingsBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quillane
{
namespace
{
constexpr int numBins = 513;
constexpr float hopSeconds = 64.0f / 48000.0f;
constexpr int speechFirst = 6;
constexpr int speechEnd = 107;

float dbOf(float g)
{
    return 20.0f * std::log10(g);
}

float gainOf(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

NetGainFinishingConfig configFor(float cleanPercent, int ensemble)
{
    EngineSettings settings;
    ParameterValues parameters;
    parameters.amount = cleanPercent;
    parameters.group = ensemble != 0 ? 1.0f : 0.0f;
    buildEngineSettings(settings, parameters, 0);
    NetGainFinishingConfig config;
    refreshNetGainFinishingConfig(config, settings);
    return config;
}

struct Finishing : ::testing::Test
{
    Finishing() { stage.prepare(numBins, hopSeconds, speechFirst, speechEnd); }

    float finishFlat(const NetGainFinishingConfig& config, float gain)
    {
        std::fill(netGain.begin(), netGain.end(), gain);
        stage.finish(config, power, howl, allow, netGain);
        return netGain[50];
    }

    NetGainFinishing stage;
    std::vector<float> netGain = std::vector<float>(numBins, 1.0f);
    std::vector<float> power = std::vector<float>(numBins, 1.0f);
    std::vector<float> howl = std::vector<float>(numBins, 1.0f);
    float allow = 0.0f;
};

// The figures the finishing stands for, one row each: the Clean exponent and
// the weights of the deep-cut smoothing (60 ms one-pole a, fading in from
// -3 dB to -15 dB on the shallower of the new value and the state).
struct FinishingFigure
{
    const char* what;
    float cleanPercent;
    float fromDb; // the smoothing state: the finished gain of the hop before
    float toDb;   // the gain of this hop
    float expectedDb;
};

TEST_F(Finishing, FiguresOfTheCleanExponentAndTheDeepCutSmoothing)
{
    const float a = std::exp(-hopSeconds / 0.06f);
    const FinishingFigure figures[] = {
        { "Clean 100 % leaves a cut alone (above the smoothing)", 100.0f, -2.0f, -2.0f, -2.0f },
        { "Clean 25 % turns -40 dB into -10 dB", 25.0f, -10.0f, -40.0f, -10.0f },
        { "Clean 50 % halves a cut in dB", 50.0f, -1.0f, -2.0f, -1.0f },
        { "Clean 0 removes every cut", 0.0f, 0.0f, -40.0f, 0.0f },
        { "-2 dB passes the smoothing whatever came before", 100.0f, -30.0f, -2.0f, -2.0f },
        { "-20 dB to -40 dB: the full one-pole weight", 100.0f, -20.0f, -40.0f, (1 - a) * -40.0f + a * -20.0f },
        { "-4 dB to -6 dB: a twelfth of the weight", 100.0f, -4.0f, -6.0f,
          (1 - a / 12.0f) * -6.0f + a / 12.0f * -4.0f },
    };
    for (const auto& f : figures)
    {
        stage.reset();
        const auto config = configFor(f.cleanPercent, 0);
        std::fill(stage.netSmoothDb.begin(), stage.netSmoothDb.end(), f.fromDb);
        EXPECT_NEAR(dbOf(finishFlat(config, gainOf(f.toDb))), f.expectedDb, 0.01f) << f.what;
    }
}

TEST_F(Finishing, LiveNeverLifts)
{
    const auto config = configFor(100.0f, 0);
    for (int hop = 0; hop < 50; ++hop)
        finishFlat(config, hop < 25 ? 1.0f : gainOf(-10.0f));
    EXPECT_EQ(stage.liftDb, 0.0f);
}

// Ensemble, a held removal of 0 dB, active speech, no feedback engagement,
// then a removal that jumps to -10 dB: the margin rule gives 6 dB, the
// activity limit 5 dB, so the lift is 6 dB. The held removal stays 300 ms (up
// to 1.5 s while the level stays within 8 dB of its peak), then falls at
// 200 dB/s; the activity limit (at most 5 dB of removal) remains.
TEST_F(Finishing, EnsembleLiftScenario)
{
    auto config = configFor(100.0f, 1);
    config.netSmoothMs = 0.0f; // the smoothing is measured on its own above
    config.liftMarginDb = 4.0f;
    config.liftActiveLimitDb = 5.0f;
    config.liftActiveRangeDb = 20.0f;
    config.liftActiveHoldMs = 100.0f;
    for (int hop = 0; hop < 100; ++hop)
        finishFlat(config, 1.0f);
    EXPECT_EQ(stage.removalHeldDb, 0.0f);

    finishFlat(config, gainOf(-10.0f));
    EXPECT_NEAR(stage.liftDb, 6.0f, 0.01f);
    EXPECT_NEAR(dbOf(netGain[50]), -4.0f, 0.01f);

    // Steady level (an onset): the held removal stays until 1.5 s after it was raised.
    int hops = 1;
    while (stage.removalHeldDb > -0.5f && hops < 2000)
    {
        finishFlat(config, gainOf(-10.0f));
        ++hops;
    }
    EXPECT_NEAR(static_cast<float>(hops) * hopSeconds, 1.5f, 0.02f);
    for (int hop = 0; hop < 100; ++hop)
        finishFlat(config, gainOf(-10.0f));
    EXPECT_NEAR(stage.liftDb, 5.0f, 0.01f) << "the activity limit remains while the input is active";
    EXPECT_NEAR(dbOf(netGain[50]), -5.0f, 0.01f);

    // Silence: the activity limit no longer acts.
    std::fill(power.begin(), power.end(), 1e-12f);
    for (int hop = 0; hop < 400; ++hop)
        finishFlat(config, gainOf(-10.0f));
    EXPECT_NEAR(stage.liftDb, 0.0f, 0.01f);
}

TEST_F(Finishing, AHowlCutStopsTheLiftForASecond)
{
    auto config = configFor(100.0f, 1);
    config.netSmoothMs = 0.0f;
    for (int hop = 0; hop < 100; ++hop)
        finishFlat(config, 1.0f);
    howl[200] = gainOf(-1.5f);
    finishFlat(config, gainOf(-10.0f));
    EXPECT_EQ(stage.liftDb, 0.0f);
    howl[200] = 1.0f;
    const int oneSecond = static_cast<int>(1.0f / hopSeconds);
    for (int hop = 0; hop < oneSecond - 2; ++hop)
        EXPECT_EQ(finishFlat(config, gainOf(-10.0f)), gainOf(-10.0f)) << hop;
    for (int hop = 0; hop < 4; ++hop)
        finishFlat(config, gainOf(-10.0f));
    EXPECT_GT(stage.liftDb, 4.9f) << "the activity limit acts again";
}

TEST_F(Finishing, NonFiniteGainLeavesNoStateBehind)
{
    const auto config = configFor(80.0f, 1);
    finishFlat(config, std::nanf(""));
    for (float g : netGain)
        EXPECT_TRUE(std::isfinite(g));
    EXPECT_NEAR(finishFlat(config, 1.0f), 1.0f, 1e-6f);
}
} // namespace
} // namespace quillane
