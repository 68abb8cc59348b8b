/*
 * Checks how the lookahead settings become a delay in samples, and how LookaheadDelay applies that
 * delay and forms the mono mix. The delay tests call prepare first, then setLength, then stream
 * blocks through in place.
 */
#include "engine/stages/LookaheadPath.h"

#include "dsp/EngineSettings.h"
#include "engine/StageSignals.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillane
{
namespace
{
TEST(LookaheadPath, LengthInSamples)
{
    struct Row
    {
        int hops;
        int extra;
        bool child;
        int expected;
    };
    // Each lookahead hop counts as two 64-sample hops, extras are added first, and the sum is held
    // between 0 and 48 hops: 18 + 6 gives 48, while 30 would give 60 and is cut to 48. Zero hops
    // stay zero whatever the extra, and the child is not delayed.
    const Row rows[] = {
        { 0, 0, false, 0 },        { 0, 10, false, 0 },  { 18, 0, false, 36 * 64 }, { 18, 6, false, 48 * 64 },
        { 30, 0, false, 48 * 64 }, { 1, -5, false, 0 },  { 2, -1, false, 2 * 64 },  { 18, 0, true, 0 },
    };
    for (const Row& row : rows)
    {
        EngineSettings s;
        s.lookaheadHops = row.hops;
        s.lookaheadExtraHops = row.extra;
        EXPECT_EQ(lookaheadLength(s, 64, row.child), row.expected) << row.hops << " " << row.extra;
    }
}

TEST(LookaheadPath, MainSignalLagsTheChildBy36Hops)
{
    // 36 hops at 48 kHz: an impulse reaches the main engine 2304 samples after
    // the child saw it, on both channels, however the block is cut.
    LookaheadDelay delay;
    delay.prepare(64);
    delay.reset();
    delay.setLength(36 * 64);
    ASSERT_EQ(delay.length(), 2304);
    const int total = 6000;
    std::vector<float> left(total, 0.0f);
    std::vector<float> right(total, 0.0f);
    // Different positions and signs on the two channels expose any swap or leak between them.
    left[5] = 1.0f;
    right[7] = -0.5f;
    // The pattern adds up to 193 samples, one more than three hops, so the cuts shift by a sample
    // against the hop grid on each round.
    const int pieces[] = { 64, 13, 51, 64, 1 };
    for (int start = 0, p = 0; start < total; ++p)
    {
        const int k = std::min(pieces[p % 5], total - start);
        delay.delay(left.data() + start, right.data() + start, k);
        start += k;
    }
    for (int i = 0; i < total; ++i)
    {
        ASSERT_EQ(left[i], i == 5 + 2304 ? 1.0f : 0.0f) << i;
        ASSERT_EQ(right[i], i == 7 + 2304 ? -0.5f : 0.0f) << i;
    }
}

TEST(LookaheadPath, NoLengthNoDelayAndTheChildGetsTheMonoMix)
{
    LookaheadDelay delay;
    delay.prepare(64);
    const std::vector<float> dry = test::whiteNoise(64, 0.5f, 2);
    std::vector<float> x = dry;
    // No length has been set since prepare, and the null second channel stands for mono input.
    delay.delay(x.data(), nullptr, 64);
    EXPECT_TRUE(test::sameBits(x, dry));

    delay.setLength(100000);
    EXPECT_EQ(delay.length(), 48 * 64); // never beyond the rings

    const std::vector<float> other = test::whiteNoise(64, 0.5f, 3);
    const float* mix = delay.monoMix(dry.data(), other.data(), 64, true);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(mix[i], (dry[i] + other[i]) * 0.5f);
    // This compares addresses: without a distinct second channel the first buffer itself is
    // returned, not a copy.
    EXPECT_EQ(delay.monoMix(dry.data(), other.data(), 64, false), dry.data());
}
} // namespace
} // namespace quillane
