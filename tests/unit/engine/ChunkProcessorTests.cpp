#include "engine/LoopNotchConfigRefresh.h"
#include "engine/SettingsBuilder.h"
#include "engine/SettingsPush.h"
#include "engine/VoiceEngine.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillane
{
namespace
{
std::unique_ptr<VoiceEngine> builtEngine(bool ensemble)
{
    auto engine = std::make_unique<VoiceEngine>();
    EngineSettings built;
    ParameterValues values;
    values.group = ensemble ? 1.0f : 0.0f;
    buildEngineSettings(built, values, 0);
    pushEngineSettings(*engine, built);
    engine->prepare(48000.0);
    return engine;
}
} // namespace

TEST(ChunkProcessor, LimitsBothChannelsWhenTheLimiterIsOn)
{
    for (bool limiterOn : { true, false })
    {
        SCOPED_TRACE(limiterOn);
        auto engine = builtEngine(false);
        engine->settings.softLimiterOn = limiterOn ? 1 : 0;
        std::vector<float> left(100, 2.0f), right(100, -0.95f);
        engine->process(left.data(), 100, right.data(), false);
        EXPECT_EQ(left[50], limiterOn ? 1.0f : 2.0f);
        EXPECT_FLOAT_EQ(right[50], limiterOn ? -0.9448815f : -0.95f);
    }
}

TEST(ChunkProcessor, BuiltSettingsAddNothingToTheHopSchedulerInEveryChannelCase)
{
    // With the builder's settings the loop notches, the dormant stages and the
    // limiter (below its threshold here) leave the chunk as the hop scheduler
    // made it, and identical channels stay identical.
    for (bool ensemble : { false, true })
    {
        SCOPED_TRACE(ensemble);
        auto engine = builtEngine(ensemble);
        auto scheduler = builtEngine(ensemble);
        std::vector<float> left(3000), right(3000);
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            left[i] = 0.7f * std::sin(0.011f * static_cast<float>(i));
            right[i] = 0.6f * std::cos(0.037f * static_cast<float>(i));
        }
        auto a = left, b = right, c = left, d = left;
        engine->process(a.data(), 1000, b.data(), false);
        engine->process(c.data() + 1000, 1000, d.data() + 1000, true);
        engine->process(a.data() + 2000, 1000, nullptr, false);

        auto e = left, f = right, g = left, h = left;
        scheduler->scheduleHops(e.data(), 1000, f.data(), false);
        scheduler->scheduleHops(g.data() + 1000, 1000, h.data() + 1000, true);
        scheduler->scheduleHops(e.data() + 2000, 1000, nullptr, false);
        for (std::size_t i = 0; i < 1000; ++i)
        {
            ASSERT_EQ(a[i], e[i]);
            ASSERT_EQ(b[i], f[i]);
            ASSERT_EQ(c[1000 + i], g[1000 + i]);
            ASSERT_EQ(d[1000 + i], c[1000 + i]);
            ASSERT_EQ(a[2000 + i], e[2000 + i]);
        }
        // Until the first hop is analysed the filter is the identity.
        for (std::size_t i = 0; i < 64; ++i)
        {
            ASSERT_EQ(a[i], left[i]);
            ASSERT_EQ(b[i], right[i]);
        }
    }
}

TEST(ChunkProcessor, NothingHappensForAnEmptyBlock)
{
    auto engine = builtEngine(false);
    float sample = 5.0f;
    engine->process(&sample, 0, nullptr, false);
    EXPECT_EQ(sample, 5.0f);
    EXPECT_EQ(engine->hopFill, 0);
}

TEST(LoopNotchRange, KeyIsFormedInSinglePrecision)
{
    EXPECT_EQ(loopNotchRangeKey(150.0f, 700.0f), 70001504);
    EXPECT_EQ(loopNotchRangeKey(150.4f, 700.0f), 70001504);
    EXPECT_EQ(loopNotchRangeKey(151.0f, 700.0f), 70001512);
    EXPECT_EQ(loopNotchRangeKey(1.0e30f, 700.0f), std::numeric_limits<int32_t>::min());

    VoiceEngine engine;
    engine.prepare(48000.0);
    auto& analyser = engine.loopNotch1;
    refreshLoopNotchRange(analyser, 150.0f, 700.0f);
    EXPECT_EQ(analyser.firstBin, 25);
    EXPECT_EQ(analyser.lastBin, 120);
    // The same key leaves the range alone; a new one takes it.
    refreshLoopNotchRange(analyser, 150.4f, 700.0f);
    EXPECT_EQ(analyser.config.minHz, 150.0f);
    refreshLoopNotchRange(analyser, 151.0f, 700.0f);
    EXPECT_EQ(analyser.config.minHz, 151.0f);

    auto& second = engine.loopNotch2;
    EXPECT_EQ(second.peer, &engine.loopNotch1);
    refreshLoopNotchRange(second, 100.0f, 300.0f);
    EXPECT_EQ(second.firstBin, 17);
    EXPECT_EQ(second.lastBin, 52);
}

TEST(LoopNotchConfig, SecondAnalyserTakesItsOwnBlockAndFixedValues)
{
    EngineSettings settings;
    settings.loop2LinePromDb = 7.5f;
    settings.loop2MaxSlots = 2.9f;
    settings.loopTrialMode = 1.0f;
    settings.loopOnsetOn = 0.4f;
    LoopNotchConfig first, second;
    refreshFirstLoopNotchConfig(first, settings);
    refreshSecondLoopNotchConfig(second, settings);
    EXPECT_EQ(first.trialMode, 1);
    EXPECT_EQ(first.onsetOn, 0);
    EXPECT_EQ(first.linePromDb, settings.loopLinePromDb);
    EXPECT_EQ(second.linePromDb, 7.5f);
    EXPECT_EQ(second.maxSlots, 2);
    EXPECT_EQ(second.trialMode, 0);
    EXPECT_EQ(second.changeScoreDb, 1000000.0f);
    EXPECT_EQ(second.firstDepthDb, 0.0f);
}
} // namespace quillane
