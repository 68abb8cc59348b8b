#include "LoopNotchFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace quillane
{
namespace
{
using testing::LoopNotchPair;
using testing::ResonantLoop;
using testing::SeededNoise;

constexpr double rate = 48000.0;

// A closed loop with a 400 Hz resonance, excited by faint noise, run through
// both analysers in blocks; per block it records the loop return (the
// feedback component) and, per frame, the first analyser's evidence around
// 400 Hz and its first slot.
struct LoopRun
{
    struct Frame
    {
        double time;
        float bestScore; // largest quiet-band score over bins 66..70
        bool open;
        float freqHz;
        float appliedDb;
    };

    LoopNotchPair pair { rate };
    ResonantLoop loop;
    SeededNoise noise { 3 };
    std::vector<float> returnDb; // one value per block
    std::vector<Frame> frames;
    int32_t block;
    long done = 0;

    LoopRun(double loopGain, int32_t delay, int32_t blockSize) : loop(rate, 400.0, 20.0, loopGain, delay), block(blockSize) {}

    void run(double seconds)
    {
        std::vector<float> source(static_cast<std::size_t>(block)), mic(source.size()), back(source.size());
        const long end = done + static_cast<long>(seconds * rate);
        for (; done < end; done += block)
        {
            for (auto& s : source)
                s = static_cast<float>(0.001 * noise.gaussian());
            loop.enter(source.data(), mic.data(), block, back.data());
            returnDb.push_back(static_cast<float>(testing::rmsDb(back.data(), back.size())));
            const int32_t framesBefore = pair.first.getFrameCount();
            pair.process(mic.data(), block);
            loop.leave(mic.data(), block);
            if (pair.first.getFrameCount() != framesBefore)
            {
                float best = 0.0f;
                for (int32_t bin = 66; bin <= 70; ++bin)
                    best = std::max(best, pair.first.getQuietScore(bin));
                const LoopNotch& slot = pair.first.getSlot(0);
                frames.push_back({ static_cast<double>(done) / rate, best, slot.active != 0, slot.freqHz, slot.appliedDb });
            }
        }
    }

    double returnLevelDb(double from, double to) const
    {
        double sum = 0.0;
        int n = 0;
        for (std::size_t i = static_cast<std::size_t>(from * rate / block); i < std::min(returnDb.size(), static_cast<std::size_t>(to * rate / block)); ++i, ++n)
            sum += std::pow(10.0, returnDb[i] / 10.0);
        return 10.0 * std::log10(sum / std::max(1, n) + 1e-30);
    }
};

TEST(LoopNotchClosedLoop, ResonanceGetsANotchAfterTwentyFramesOfQuietBandEvidenceAndDiesAway)
{
    LoopRun r(1.05, 480, 64); // 10 ms loop, 4 cycles of 400 Hz: the loop howls there
    r.run(8.0);

    std::size_t opened = 0;
    while (opened < r.frames.size() && !r.frames[opened].open)
        ++opened;
    ASSERT_LT(opened, r.frames.size()) << "no notch";
    const auto& at = r.frames[opened];
    EXPECT_LT(at.time, 2.0);
    EXPECT_NEAR(at.freqHz, 400.0f, 1.0f);

    // The slot opens in the frame the score reaches its threshold of 40,
    // which evidence 2 per frame needs 20 frames for.
    EXPECT_GE(at.bestScore, 40.0f);
    EXPECT_LT(r.frames[opened - 1].bestScore, 40.0f);
    std::size_t firstEvidence = opened;
    while (firstEvidence > 0 && r.frames[firstEvidence - 1].bestScore > 0.0f)
        --firstEvidence;
    EXPECT_GE(opened - firstEvidence, 19u);

    // 40 dB/s from the opening frame: 0.43 dB per frame, 6 dB in the 15th.
    EXPECT_NEAR(at.appliedDb, 40.0f * 64.0f / 6000.0f, 1e-4f);
    EXPECT_LT(r.frames[opened + 13].appliedDb, 6.0f);
    EXPECT_EQ(r.frames[opened + 14].appliedDb, 6.0f);
    EXPECT_EQ(r.frames.back().appliedDb, 6.0f); // held for minutes

    // The feedback grew up to the notch, and dies away under it.
    const double atNotch = r.returnLevelDb(at.time - 0.1, at.time);
    EXPECT_GT(atNotch, r.returnLevelDb(0.3, 0.6) + 6.0);
    double worstLater = -300.0;
    for (std::size_t i = static_cast<std::size_t>((at.time + 0.5) * rate / 64); i < r.returnDb.size(); ++i)
        worstLater = std::max(worstLater, static_cast<double>(r.returnDb[i]));
    EXPECT_LT(worstLater, atNotch);
    EXPECT_LT(r.returnLevelDb(6.0, 8.0), atNotch - 15.0);
    EXPECT_EQ(r.pair.second.getSlot(0).active, 0); // the second analyser leaves a held line alone
}

TEST(LoopNotchClosedLoop, NotchIsBackWithinASecondAfterAReset)
{
    // A fast-growing howl: after a reset (every bypass toggle does one) the
    // line must be followed from its measured frequency at once, or it has
    // seconds to build up unchecked.
    LoopRun r(1.2, 480, 64);
    r.run(6.0);
    ASSERT_TRUE(r.pair.first.hasNotches());
    double before = -300.0;
    for (float level : r.returnDb)
        before = std::max(before, static_cast<double>(level));

    r.pair.first.reset();
    r.pair.second.reset();
    EXPECT_FALSE(r.pair.first.hasNotches());
    const std::size_t resetFrame = r.frames.size();
    const std::size_t resetBlock = r.returnDb.size();
    r.run(3.0);

    std::size_t back = resetFrame;
    while (back < r.frames.size() && !r.frames[back].open)
        ++back;
    ASSERT_LT(back, r.frames.size());
    EXPECT_LT(r.frames[back].time - 6.0, 1.0);
    double meanwhile = -300.0;
    for (std::size_t i = resetBlock; i < r.returnDb.size(); ++i)
        meanwhile = std::max(meanwhile, static_cast<double>(r.returnDb[i]));
    EXPECT_LT(meanwhile, before + 6.0);
}

TEST(LoopNotchClosedLoop, NonFiniteSampleClearsEverySlotInTheSameCall)
{
    LoopRun r(1.05, 480, 64);
    r.run(3.0);
    ASSERT_TRUE(r.pair.first.hasNotches());

    float samples[64];
    for (int i = 0; i < 64; ++i)
        samples[i] = 0.01f * static_cast<float>(i % 7);
    samples[20] = std::numeric_limits<float>::quiet_NaN();
    r.pair.first.analyse(samples, 64, 0.0f);
    EXPECT_FALSE(r.pair.first.hasNotches());
    EXPECT_EQ(r.pair.first.getFrameCount(), 0);
    for (int i = 0; i < LoopNotchAnalyser::slotCount; ++i)
    {
        const LoopNotch& s = r.pair.first.getSlot(i);
        EXPECT_EQ(s.active, 0);
        EXPECT_EQ(s.b0, 1.0);
        EXPECT_EQ(s.a1, 0.0);
        EXPECT_EQ(s.z1[0], 0.0);
    }
    float copy[64];
    std::memcpy(copy, samples, sizeof copy);
    r.pair.first.applyNotches(samples, nullptr, 64);
    EXPECT_EQ(std::memcmp(copy, samples, sizeof copy), 0);
}

TEST(LoopNotchClosedLoop, OutputDoesNotDependOnTheBlockSize)
{
    // A 100 ms loop so that blocks up to 4096 samples stay causal; the howl
    // grows, gets its notch and dies away within the run.
    std::vector<std::vector<float>> outputs;
    for (int32_t block : { 1, 37, 4096 })
    {
        LoopNotchPair pair(rate);
        ResonantLoop loop(rate, 400.0, 20.0, 1.2, 4800);
        SeededNoise noise(5);
        std::vector<float> out;
        std::vector<float> source(static_cast<std::size_t>(block)), mic(source.size());
        const std::size_t total = static_cast<std::size_t>(8.0 * rate);
        while (out.size() < total)
        {
            const int32_t n = static_cast<int32_t>(std::min<std::size_t>(static_cast<std::size_t>(block), total - out.size()));
            for (int32_t i = 0; i < n; ++i)
                source[static_cast<std::size_t>(i)] = static_cast<float>(0.001 * noise.gaussian());
            loop.enter(source.data(), mic.data(), n);
            pair.process(mic.data(), n);
            loop.leave(mic.data(), n);
            out.insert(out.end(), mic.begin(), mic.begin() + n);
        }
        EXPECT_TRUE(pair.first.hasNotches()) << "block " << block;
        outputs.push_back(std::move(out));
    }
    for (std::size_t i = 1; i < outputs.size(); ++i)
        EXPECT_EQ(std::memcmp(outputs[0].data(), outputs[i].data(), outputs[0].size() * sizeof(float)), 0) << "case " << i;
}

TEST(LoopNotchVoice, SungVowelOpensNoSlot)
{
    // A 200 Hz /a/ with 1.5 % vibrato, in syllables, for ten seconds, through
    // both analysers as Live runs them, the first as Ensemble runs it, and
    // Live with the first analyser's range reaching past the analysis band
    // (bins above it carry no line, so no notch at 0 Hz).
    const std::vector<float> voice = testing::makeVowel(rate, 10.0, 200.0, 5.5, 0.015, 11);
    for (int variant = 0; variant < 3; ++variant)
    {
        const bool ensemble = variant == 1;
        SCOPED_TRACE(variant);
        LoopNotchPair pair(rate, ensemble);
        if (variant == 2)
            pair.settings.loopMaxHz = 2000.0f;
        EXPECT_EQ(pair.secondOn, !ensemble);
        std::vector<float> samples = voice;
        int most = 0;
        for (std::size_t n = 0; n < samples.size(); n += 256)
        {
            pair.process(samples.data() + n, static_cast<int32_t>(std::min<std::size_t>(256, samples.size() - n)));
            most = std::max(most, pair.activeSlots());
        }
        EXPECT_EQ(most, 0);
        EXPECT_EQ(std::memcmp(samples.data(), voice.data(), voice.size() * sizeof(float)), 0);
    }
}

TEST(LoopNotchSecondAnalyser, ShallowNotchBelowTheFirstRangeReleasesAfterItsHold)
{
    // 120 Hz lies only in the second analyser's range: it needs two episodes,
    // cuts 4 dB, holds 4 s after its last detection and releases at 2 dB/s.
    LoopNotchPair pair(rate);
    ResonantLoop loop(rate, 120.0, 20.0, 1.05, 800);
    SeededNoise noise(9);
    std::vector<float> source(64), mic(64);
    float deepest = 0.0f;
    double openedAt = -1.0, freedAt = -1.0;
    for (long done = 0; done < static_cast<long>(14.0 * rate) && freedAt < 0.0; done += 64)
    {
        for (auto& s : source)
            s = static_cast<float>(0.001 * noise.gaussian());
        loop.enter(source.data(), mic.data(), 64);
        pair.process(mic.data(), 64);
        loop.leave(mic.data(), 64);
        const LoopNotch& slot = pair.second.getSlot(0);
        EXPECT_EQ(pair.first.getSlot(0).active, 0);
        if (slot.active != 0 && openedAt < 0.0)
        {
            openedAt = static_cast<double>(done) / rate;
            EXPECT_NEAR(slot.freqHz, 120.0f, 1.0f);
        }
        deepest = std::max(deepest, slot.appliedDb);
        if (openedAt >= 0.0 && slot.active == 0)
            freedAt = static_cast<double>(done) / rate;
    }
    ASSERT_GE(openedAt, 0.0);
    EXPECT_EQ(deepest, 4.0f);
    ASSERT_GE(freedAt, 0.0);
    // Hold of 4 s after the last detection plus 2 s of release.
    EXPECT_GT(freedAt - openedAt, 6.0);
    EXPECT_LT(freedAt - openedAt, 7.5);
}
} // namespace
} // namespace quillane
