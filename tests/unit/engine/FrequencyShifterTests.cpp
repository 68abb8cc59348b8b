#include "engine/stages/FrequencyShifter.h"

#include "engine/StageSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillane
{
namespace
{
constexpr double rate = 48000.0;
constexpr int hop = 64;

FrequencyShifterConfig shiftBy(float hz)
{
    FrequencyShifterConfig c;
    c.engineActive = 0.5f;
    c.freqShiftHz = hz;
    return c;
}

// Whole chunks of `chunk` samples on an aligned hop grid with no hop marked.
void run(FrequencyShifter& shifter, const FrequencyShifterConfig& c, std::vector<float>& x,
         std::vector<float>* second = nullptr, bool identical = false, int chunk = 256)
{
    for (int start = 0; start < static_cast<int>(x.size()); start += chunk)
    {
        FrequencyShifterHops hops;
        hops.hopSize = hop;
        shifter.processChunk(x.data() + start, second != nullptr ? second->data() + start : nullptr,
                             std::min(chunk, static_cast<int>(x.size()) - start), identical, c, hops);
    }
}

TEST(FrequencyShifter, ShiftsTheWholeBandUp)
{
    for (double hz : { 300.0, 1000.0, 8000.0 })
    {
        SCOPED_TRACE(hz);
        FrequencyShifter shifter;
        shifter.reset(rate);
        const int total = 3 * 48000;
        std::vector<float> x = test::sine(total, hz, rate, 0.5f);
        run(shifter, shiftBy(20.0f), x);
        EXPECT_NEAR(shifter.getShiftHz(), 20.0f, 0.05f);
        const int from = total - 24000;
        const double wanted = test::toneLevelDb(x, from, 24000, hz + 20.0, rate);
        EXPECT_NEAR(wanted, 20.0 * std::log10(0.5), 0.5);
        EXPECT_LT(test::toneLevelDb(x, from, 24000, hz, rate), wanted - 30.0);
        EXPECT_LT(test::toneLevelDb(x, from, 24000, hz - 20.0, rate), wanted - 30.0);
    }
}

TEST(FrequencyShifter, AtRestWithItsSwitchOnTheSignalIsUntouched)
{
    // The Ensemble settings switch scene adaptation on with every shift at 0:
    // the block runs, yet no sample changes and the identical copy holds.
    FrequencyShifterConfig c = shiftBy(0.0f);
    c.sceneAdaptOn = 1;
    FrequencyShifter shifter;
    shifter.reset(rate);
    ASSERT_TRUE(shifter.runs(c));
    const std::vector<float> dry = test::whiteNoise(4096, 0.5f, 8);
    std::vector<float> x = dry;
    std::vector<float> y = dry;
    run(shifter, c, x, &y, true);
    EXPECT_TRUE(test::sameBits(x, dry));
    EXPECT_TRUE(test::sameBits(y, dry));

    FrequencyShifter off;
    off.reset(rate);
    EXPECT_FALSE(off.runs(shiftBy(0.0f)));
}

TEST(FrequencyShifter, FadesOutAndComesToRest)
{
    FrequencyShifter shifter;
    shifter.reset(rate);
    std::vector<float> x = test::sine(48000, 1000.0, rate, 0.5f);
    run(shifter, shiftBy(20.0f), x);
    ASSERT_GT(shifter.getWet(), 0.99f);
    std::vector<float> tail = test::sine(48000, 1000.0, rate, 0.5f);
    run(shifter, shiftBy(0.0f), tail);
    EXPECT_LT(shifter.getWet(), 1e-5f);
    // Once at rest, further chunks pass untouched.
    const std::vector<float> dry = test::whiteNoise(1024, 0.5f, 1);
    std::vector<float> after = dry;
    run(shifter, shiftBy(0.0f), after);
    EXPECT_TRUE(test::sameBits(after, dry));
}

TEST(FrequencyShifter, DistinctSecondChannelIsShiftedToo)
{
    FrequencyShifter shifter;
    shifter.reset(rate);
    const int total = 2 * 48000;
    std::vector<float> left = test::sine(total, 1000.0, rate, 0.5f);
    std::vector<float> right = test::sine(total, 3000.0, rate, 0.5f);
    run(shifter, shiftBy(20.0f), left, &right);
    EXPECT_NEAR(test::toneLevelDb(left, total - 24000, 24000, 1020.0, rate), 20.0 * std::log10(0.5), 0.5);
    EXPECT_NEAR(test::toneLevelDb(right, total - 24000, 24000, 3020.0, rate), 20.0 * std::log10(0.5), 0.5);
    EXPECT_LT(test::toneLevelDb(right, total - 24000, 24000, 3000.0, rate), -30.0);
}

TEST(FrequencyShifter, MarkedHopsApplyToThePieceAfterThem)
{
    // Scene adaptation with a shift only while the scene hold runs. A chunk
    // of four hops whose last analysed hop is marked changes nothing in that
    // chunk: the mark belongs to the piece after the hop, the next chunk's
    // first piece.
    FrequencyShifterConfig c = shiftBy(0.0f);
    c.sceneAdaptOn = 1;
    c.sceneShiftFlaggedHz = 10.0f;
    FrequencyShifter shifter;
    shifter.reset(rate);
    const std::vector<float> dry = test::whiteNoise(4 * hop, 0.5f, 3);
    std::vector<float> x = dry;
    const uint8_t marks[4] = { 0, 0, 0, 1 };
    FrequencyShifterHops hops { hop, 0, marks, 4 };
    shifter.processChunk(x.data(), nullptr, 4 * hop, false, c, hops);
    EXPECT_TRUE(test::sameBits(x, dry));

    std::vector<float> next = dry;
    const uint8_t none[1] = { 0 };
    FrequencyShifterHops oneHop { hop, 0, none, 1 };
    shifter.processChunk(next.data(), nullptr, hop, false, c, oneHop);
    EXPECT_GT(shifter.getWet(), 0.0f);
    int changed = 0;
    for (int i = 0; i < hop; ++i)
        changed += next[i] != dry[i] ? 1 : 0;
    EXPECT_GT(changed, hop / 2);

    // A chunk that starts mid-hop: its first piece runs to the end of that hop.
    FrequencyShifter second;
    second.reset(rate);
    std::vector<float> y = dry;
    const uint8_t firstMarked[2] = { 1, 0 };
    FrequencyShifterHops midHop { hop, hop - 10, firstMarked, 2 };
    second.processChunk(y.data(), nullptr, 10 + hop, false, c, midHop);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(y[i], dry[i]) << i; // before the marked hop completes
    EXPECT_NE(y[10 + 3], dry[10 + 3]);
}
} // namespace
} // namespace quillane
