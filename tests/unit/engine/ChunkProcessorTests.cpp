/*
 * Feeds a prepared voice engine block by block and checks what process adds around the hop
 * scheduler: the limiter, the loop notches and the hand-over of settings to their analysers. An
 * engine carries state from one block to the next, so comparisons run separate engines over the
 * same samples in the same order. The channel cases are a null second pointer, two different
 * channels, and two channels flagged as identical.
 */
#include "feedback/LoopNotchFixtures.h"

#include "engine/SettingsBuilder.h"
#include "engine/SettingsPush.h"
#include "engine/VoiceEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quillane
{
namespace
{
// The settings are pushed before prepare, so the engine is prepared at 48 kHz with them already in
// place. Only the group value differs between the two variants.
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
        // Written straight into the engine's settings after prepare, so the switch has to take
        // effect in the next block without another push.
        engine->settings.softLimiterOn = limiterOn ? 1 : 0;
        std::vector<float> left(100, 2.0f), right(100, -0.95f);
        engine->process(left.data(), 100, right.data(), false);
        // Sample 50 lies within the first 64 samples, which the filter passes unchanged, so a
        // difference from the input comes from the limiter. With it on, 2.0 lands exactly on 1.0
        // and -0.95 is eased to about -0.9449 with its sign kept.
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
        // This engine runs the hop scheduler alone. It must get the same three calls in the same
        // order, because what one call leaves behind shapes the next.
        auto scheduler = builtEngine(ensemble);
        std::vector<float> left(3000), right(3000);
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            left[i] = 0.7f * std::sin(0.011f * static_cast<float>(i));
            right[i] = 0.6f * std::cos(0.037f * static_cast<float>(i));
        }
        // c and d both start as copies of left, because the identical flag of the second call
        // promises equal channels.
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

TEST(ChunkProcessor, AnalysersTakeTheirSettingsBlocksAndRangesInTheSameBlock)
{
    // A settings change reaches the analysers in the block it is pushed with;
    // a range below the key's resolution leaves the notch bins where they are.
    auto engine = builtEngine(false);
    std::vector<float> block(256, 0.0f);
    engine->process(block.data(), 256, nullptr, false);
    const auto& first = engine->loopNotch1;
    const auto& second = engine->loopNotch2;
    EXPECT_EQ(first.getRangeKey(), 70001504);
    EXPECT_EQ(first.getFirstBin(), 25);
    EXPECT_EQ(first.getLastBin(), 120);
    EXPECT_EQ(second.getFirstBin(), 17);
    EXPECT_EQ(second.getLastBin(), 52);

    // A step from 150 to 150.4 Hz is too small to count as a new range, so the analyser keeps
    // 150.0. Values meant as integers lose their fraction: 2.9 slots become 2, and 0.4 switches
    // the onset off. The trial mode set here reaches the first analyser only; the second stays at
    // 0.
    engine->settings.loopMinHz = 150.4f;
    engine->settings.loop2LinePromDb = 7.5f;
    engine->settings.loop2MaxSlots = 2.9f;
    engine->settings.loopTrialMode = 1.0f;
    engine->settings.loopOnsetOn = 0.4f;
    engine->process(block.data(), 256, nullptr, false);
    EXPECT_EQ(first.config.minHz, 150.0f);
    EXPECT_EQ(first.config.trialMode, 1);
    EXPECT_EQ(first.config.onsetOn, 0);
    EXPECT_EQ(second.config.linePromDb, 7.5f);
    EXPECT_EQ(second.config.maxSlots, 2);
    EXPECT_EQ(second.config.trialMode, 0);
    EXPECT_EQ(second.config.changeScoreDb, 1000000.0f);

    // This step is large enough to change the range, so the first bin moves from 25 to 34 within
    // the same block.
    engine->settings.loopMinHz = 200.0f;
    engine->process(block.data(), 256, nullptr, false);
    EXPECT_EQ(first.config.minHz, 200.0f);
    EXPECT_EQ(first.getFirstBin(), 34);
}

TEST(ChunkProcessor, ProvenLoopNotchesCutTheSameSamplesForEveryBlockSize)
{
    // The microphone of a loop that howls at 400 Hz until the analysers'
    // notch holds it, recorded once; played into engines in blocks of
    // different sizes, the analysers open their notch at the same samples and
    // the output is the same bit for bit, in every channel case.
    constexpr double rate = 48000.0;
    testing::LoopNotchPair pair { rate };
    testing::ResonantLoop loop(rate, 400.0, 20.0, 1.05, 480);
    testing::SeededNoise noise { 3 };
    std::vector<float> mic(static_cast<std::size_t>(4 * rate));
    for (std::size_t start = 0; start < mic.size(); start += 64)
    {
        float source[64];
        for (float& s : source)
            s = static_cast<float>(0.001 * noise.gaussian());
        // One turn of the loop: the mic block is recorded, a copy goes through the notches, and
        // the cleaned copy is fed back. Filtering mic in place would record the notched signal
        // instead of the howl the engines are to receive.
        loop.enter(source, mic.data() + start, 64);
        std::vector<float> out(mic.begin() + static_cast<long>(start), mic.begin() + static_cast<long>(start) + 64);
        pair.process(out.data(), 64);
        loop.leave(out.data(), 64);
    }
    std::vector<float> other(mic.size());
    // Half of mic keeps the howl in the second channel, while fresh noise makes the two channels
    // differ.
    for (std::size_t i = 0; i < other.size(); ++i)
        other[i] = 0.5f * mic[i] + static_cast<float>(0.001 * noise.gaussian());

    for (int layout = 0; layout < 3; ++layout)
    {
        SCOPED_TRACE(layout);
        const bool stereo = layout > 0;
        const bool identical = layout == 1;
        std::vector<float> reference0, reference1;
        // The run with 512 becomes the reference for the others. 37 does not divide the 192000
        // samples, so its last block holds only 7, which is why the length is capped below.
        for (int blockSize : { 512, 1, 37, 1000 })
        {
            SCOPED_TRACE(blockSize);
            auto engine = builtEngine(false);
            auto out0 = mic;
            auto out1 = identical ? mic : other;
            const int total = static_cast<int>(mic.size());
            for (int start = 0; start < total; start += blockSize)
                engine->process(out0.data() + start, std::min(blockSize, total - start),
                                stereo ? out1.data() + start : nullptr, identical);
            // Without an open notch, equal outputs would say nothing about when the notches cut.
            EXPECT_TRUE(engine->loopNotch1.hasNotches());
            if (reference0.empty())
            {
                reference0 = out0;
                reference1 = out1;
                continue;
            }
            for (std::size_t i = 0; i < out0.size(); ++i)
            {
                ASSERT_EQ(out0[i], reference0[i]) << i;
                if (stereo)
                {
                    ASSERT_EQ(out1[i], reference1[i]) << i;
                }
            }
        }
    }
}
} // namespace quillane
