#include "ReducerBench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillane
{
namespace
{
using test::dbToGain;
using test::ReducerBench;

constexpr int lineBin = 50;

TEST(FeedbackReducerRuleCut, SteadyProminentLineIsCutAsItScores)
{
    // A line 20 dB above the floor (or growing into it), no pitch, Live values.
    // Each candidate hop adds 1 to the score, 2 while the peak stands more than
    // 3 dB above its level 15 hops earlier; the cut comes at a score of 3 and is
    // the prominence minus 3 dB deep, spread 4 dB per bin over two bins, and
    // reaches the gain in proportion to the arm level.
    struct Case
    {
        const char* name;
        float startDb;
        float riseDbPerHop;
        float allow;
        int candidateHopsToCut;
    };
    const Case cases[] = {
        { "steady, armed", -40.0f, 0.0f, 1.0f, 3 },
        { "steady, half armed", -40.0f, 0.0f, 0.5f, 3 },
        { "steady, not armed", -40.0f, 0.0f, 0.0f, 3 },
        { "growing, armed", -50.0f, 0.5f, 1.0f, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ReducerBench bench;
        auto& r = bench.reducer;
        const int line = bench.input.addLine(lineBin, c.startDb);
        float levelDb = c.startDb;
        int candidateHops = 0;
        bool cut = false;
        for (int hop = 0; hop < 60 && !cut; ++hop)
        {
            bench.input.setLineLevel(line, levelDb);
            bench.hop(c.allow);
            if (r.ruleCuts.score[lineBin] > 0.0f || r.ruleCuts.cutDepthDb[lineBin] > 0.0f)
                ++candidateHops;
            cut = r.ruleCuts.cutDepthDb[lineBin] > 0.0f;
            if (!cut)
            {
                EXPECT_LT(r.ruleCuts.score[lineBin], 3.0f);
            }
            levelDb += c.riseDbPerHop;
        }
        ASSERT_TRUE(cut);
        EXPECT_EQ(candidateHops, c.candidateHopsToCut);
        EXPECT_GE(r.frontEnd.deviationFill, 16);

        const float prominence = (levelDb - c.riseDbPerHop) - ReducerBench::floorDb;
        const float depth = std::min(prominence - 3.0f, 18.0f);
        EXPECT_NEAR(r.ruleCuts.cutDepthDb[lineBin], depth, 1e-3f);
        const float a = c.allow;
        const float expected[] = { dbToGain(-depth * a), dbToGain(-(depth - 4.0f) * a), dbToGain(-(depth - 8.0f) * a),
                                   1.0f };
        for (int away = 0; away <= 3; ++away)
        {
            EXPECT_NEAR(r.gain[lineBin - away], expected[away], 1e-4f) << away << " bins below";
            EXPECT_NEAR(r.gain[lineBin + away], expected[away], 1e-4f) << away << " bins above";
        }
    }
}

TEST(FeedbackReducerRuleCut, VoiceHarmonicsNeverScoreWhileThePitchIsUsable)
{
    // One line near the fifth harmonic of a 400 Hz pitch. With a usable pitch
    // (clarity 0.5 or more) a line within 0.6 bins of a harmonic never scores;
    // the same line without a usable pitch, or further off, is cut.
    const float f0 = 400.0f;
    struct Case
    {
        const char* name;
        float offsetBins;
        float clarity;
        bool usePitch;
        bool scores;
    };
    const Case cases[] = {
        { "on the harmonic", 0.0f, 0.9f, true, false },
        { "half a bin off", 0.5f, 0.9f, true, false },
        { "just clear pitch", 0.0f, 0.5f, true, false },
        { "a bin and a half off", 1.5f, 0.9f, true, true },
        { "unclear pitch", 0.0f, 0.45f, true, true },
        { "pitch not used", 0.0f, 0.9f, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FeedbackReducerConfig config = test::liveColumn();
        config.usePitch = c.usePitch ? 1 : 0;
        ReducerBench bench(config);
        const double bin = 5.0 * f0 / bench.binHz() + c.offsetBins;
        bench.input.addLine(bin, -40.0f);
        const int k = static_cast<int>(std::lround(bin));
        float maxScore = 0.0f;
        for (int hop = 0; hop < 200; ++hop)
        {
            bench.hop(1.0f, f0, c.clarity);
            maxScore = std::max(maxScore, bench.reducer.ruleCuts.score[k]);
        }
        if (c.scores)
        {
            EXPECT_GT(bench.reducer.ruleCuts.cutDepthDb[k], 10.0f);
        }
        else
        {
            EXPECT_EQ(maxScore, 0.0f);
            EXPECT_EQ(*std::max_element(bench.reducer.ruleCuts.cutDepthDb.begin(), bench.reducer.ruleCuts.cutDepthDb.end()), 0.0f);
        }
    }
}

TEST(FeedbackReducerRuleCut, OctavePartnerStopsWeakerLines)
{
    // Lines at bins 20 and 40 of equal level: each has a partner an octave away
    // and scores only when at least 24 dB prominent.
    for (const float prominence : { 20.0f, 26.0f })
    {
        SCOPED_TRACE(prominence);
        ReducerBench bench;
        bench.input.addLine(20, ReducerBench::floorDb + prominence);
        bench.input.addLine(40, ReducerBench::floorDb + prominence);
        for (int hop = 0; hop < 60; ++hop)
            bench.hop(1.0f);
        const bool strong = prominence >= 24.0f;
        EXPECT_EQ(bench.reducer.ruleCuts.cutDepthDb[20] > 0.0f, strong);
        EXPECT_EQ(bench.reducer.ruleCuts.cutDepthDb[40] > 0.0f, strong);
        if (strong)
        {
            EXPECT_NEAR(bench.reducer.ruleCuts.cutDepthDb[20], 18.0f, 1e-4f); // 23 dB, at most 18
        }
    }
}

TEST(FeedbackReducerRingTest, CutOnALoopIsConfirmedAndHolds)
{
    // Closed loop: the line returns lowered by the reducer's own gain.
    ReducerBench bench;
    auto& r = bench.reducer;
    const int line = bench.input.addLine(lineBin, -40.0f);
    for (int hop = 0; hop < bench.hopsFor(3.0f); ++hop)
    {
        bench.input.setLineLevel(line, -40.0f + 20.0f * std::log10(r.gain[lineBin]));
        bench.hop(1.0f);
    }
    EXPECT_EQ(r.ringTest.ringFell[lineBin], 1.0f);
    EXPECT_EQ(r.ringTest.ringBlock[lineBin], 0.0f);
    EXPECT_NEAR(r.ruleCuts.cutDepthDb[lineBin], 17.0f, 0.01f); // held (60 s at 0.1 dB/s)
    EXPECT_GT(r.ruleCuts.cutHold[lineBin], 50.0f);
}

TEST(FeedbackReducerRingTest, StandingCutBlocksForOneSecondThenDoubles)
{
    // Open loop: the line ignores the cut. Each time the cut stands for 0.25 s
    // it is removed and the bin and its neighbours are blocked: 1 s, then about
    // 2 s and 4 s (the memory of the block decays by 0.25 s per second between
    // the tests). The verdict is given once per test, so the first block is 1 s
    // and not 16.
    ReducerBench bench;
    auto& t = bench.reducer.ringTest;
    bench.input.addLine(lineBin, -40.0f);
    std::vector<float> blocks;
    std::vector<int> blockStarts;
    float previous = 0.0f;
    float firstBlockMemory = 0.0f;
    for (int hop = 0; hop < bench.hopsFor(9.0f); ++hop)
    {
        bench.hop(1.0f);
        const float block = t.ringBlock[lineBin];
        if (block > previous + 0.01f)
        {
            blocks.push_back(block);
            blockStarts.push_back(hop);
            // The bin above is processed after the block was set, so it has run one hop.
            EXPECT_EQ(t.ringBlock[lineBin - 1], block);
            EXPECT_NEAR(t.ringBlock[lineBin + 1], block - bench.hopSeconds(), 1e-5f);
            EXPECT_EQ(t.ringBlock[lineBin + 2], 0.0f);
        }
        if (blocks.size() == 1)
            firstBlockMemory = std::max(firstBlockMemory, t.ringMemory[lineBin]);
        previous = block;
    }
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_EQ(blocks[0], 1.0f);
    EXPECT_EQ(firstBlockMemory, 1.0f);
    EXPECT_GT(blocks[1], 1.8f);
    EXPECT_LE(blocks[1], 2.0f);
    EXPECT_GT(blocks[2], 3.4f);
    EXPECT_LE(blocks[2], 4.0f);

    // Between two blocks: the block itself, a few scoring hops and the 0.25 s test.
    const float gap = static_cast<float>(blockStarts[1] - blockStarts[0]) * bench.hopSeconds();
    EXPECT_GT(gap, 1.25f);
    EXPECT_LT(gap, 1.3f);
}

TEST(FeedbackReducerDuck, DuckReachesAndReleasesWithItsTimeConstants)
{
    // Without the ring test every cut counts as settled: a deep cut whose peak
    // stays within 1 dB of its start level for 60 ms ducks the output by 4 dB
    // times the arm level, with 10 ms attack and 500 ms release.
    FeedbackReducerConfig config = test::liveColumn();
    config.ringTestOn = 0;
    for (const float allow : { 1.0f, 0.5f })
    {
        SCOPED_TRACE(allow);
        ReducerBench bench(config);
        auto& r = bench.reducer;
        bench.input.addLine(lineBin, -40.0f);
        int cutHop = -1;
        int duckHop = -1;
        std::vector<float> duck;
        for (int hop = 0; hop < 300; ++hop)
        {
            bench.hop(allow);
            if (cutHop < 0 && r.ruleCuts.cutDepthDb[lineBin] > 0.0f)
                cutHop = hop;
            if (duckHop < 0 && r.duckDb > 0.0f)
                duckHop = hop;
            if (duckHop >= 0)
                duck.push_back(r.duckDb);
        }
        ASSERT_GE(cutHop, 0);
        ASSERT_GE(duckHop, 0);
        // The stand time starts on the cut's first settled hop and must reach 60 ms.
        const float standSeconds = static_cast<float>(duckHop - cutHop + 1) * bench.hopSeconds();
        EXPECT_GE(standSeconds, 0.06f);
        EXPECT_LT(standSeconds, 0.06f + 2.0f * bench.hopSeconds());

        const float target = 4.0f * allow;
        const float attack = std::exp(-bench.hopSeconds() / 0.01f);
        for (int n = 0; n < 40; ++n)
            EXPECT_NEAR(duck[n], target * (1.0f - std::pow(attack, static_cast<float>(n + 1))), 1e-3f) << n;
        EXPECT_NEAR(r.duckDb, target, 1e-3f);

        // The line stops: the peak is no longer near its start level.
        bench.input.removeLines();
        const float release = std::exp(-bench.hopSeconds() / 0.5f);
        const float start = r.duckDb;
        for (int n = 1; n <= bench.hopsFor(1.0f); ++n)
        {
            bench.hop(allow);
            if (n % 75 == 0)
            {
                EXPECT_NEAR(r.duckDb, start * std::pow(release, static_cast<float>(n)), 2e-3f) << n;
            }
        }
        EXPECT_NEAR(r.duckDb, target * std::exp(-2.0f), 0.01f);
    }
}

TEST(FeedbackReducerDuck, ProgrammeInACutBinDoesNotHoldTheDuck)
{
    // A deep cut placed on a quiet line ducks while that line is the loudest
    // thing heard. When the line has gone and a broadband programme fills the
    // cut bin to the line's old level and beyond, the bin no longer stands out
    // of the programme: the duck releases instead of following the programme.
    FeedbackReducerConfig config = test::liveColumn();
    config.ringTestOn = 0;
    ReducerBench bench(config);
    auto& r = bench.reducer;
    bench.input.addLine(lineBin, -40.0f);
    for (int hop = 0; hop < bench.hopsFor(0.3f); ++hop)
        bench.hop(1.0f);
    ASSERT_GE(r.ruleCuts.cutDepthDb[lineBin], 6.0f);
    ASSERT_GT(r.duckDb, 3.9f);

    bench.input.removeLines();
    bench.input.setFloor(-20.0f);
    for (int hop = 0; hop < bench.hopsFor(2.0f); ++hop)
        bench.hop(1.0f);
    EXPECT_GE(r.ruleCuts.cutDepthDb[lineBin], 6.0f);
    EXPECT_GT(r.frontEnd.levelDb[lineBin], r.ruleCuts.cutStartDb[lineBin]);
    EXPECT_LT(r.duckDb, 0.1f);
}

TEST(FeedbackReducerDuck, OnlyALineStandingSixtyMillisecondsAtItsOldLevelDucks)
{
    // Under a standing deep cut, something comes back into the bin: 30 dB
    // over the line's old level it does not duck however long it stays (it
    // is not the line the cut was placed on); at the old level it does not
    // duck for 30 ms (a passing sound), but does when it stays for 100 ms,
    // from 60 ms on.
    FeedbackReducerConfig config = test::liveColumn();
    config.ringTestOn = 0;
    ReducerBench bench(config);
    auto& r = bench.reducer;
    const int line = bench.input.addLine(lineBin, -40.0f);
    for (int hop = 0; hop < bench.hopsFor(0.3f); ++hop)
        bench.hop(1.0f);
    ASSERT_GE(r.ruleCuts.cutDepthDb[lineBin], 6.0f);

    bench.input.setLineLevel(line, -100.0f);
    for (int hop = 0; hop < bench.hopsFor(3.0f); ++hop)
        bench.hop(1.0f);
    ASSERT_EQ(r.duckFlag, 0);
    ASSERT_GE(r.ruleCuts.cutDepthDb[lineBin], 6.0f);

    bench.input.setLineLevel(line, -10.0f);
    for (int hop = 0; hop < bench.hopsFor(0.3f); ++hop)
    {
        bench.hop(1.0f);
        EXPECT_EQ(r.duckFlag, 0) << hop;
    }
    bench.input.setLineLevel(line, -100.0f);
    for (int hop = 0; hop < bench.hopsFor(0.05f); ++hop)
        bench.hop(1.0f);

    bench.input.setLineLevel(line, -40.0f);
    int flagHop = -1;
    for (int hop = 0; hop < bench.hopsFor(0.03f); ++hop)
    {
        bench.hop(1.0f);
        EXPECT_EQ(r.duckFlag, 0) << hop;
    }
    bench.input.setLineLevel(line, -100.0f);
    for (int hop = 0; hop < bench.hopsFor(0.05f); ++hop)
        bench.hop(1.0f);

    bench.input.setLineLevel(line, -40.0f);
    for (int hop = 0; hop < bench.hopsFor(0.1f); ++hop)
    {
        bench.hop(1.0f);
        if (flagHop < 0 && r.duckFlag != 0)
            flagHop = hop;
    }
    ASSERT_GE(flagHop, 0);
    const float standSeconds = static_cast<float>(flagHop + 1) * bench.hopSeconds();
    EXPECT_GE(standSeconds, 0.06f);
    EXPECT_LT(standSeconds, 0.06f + 4.0f * bench.hopSeconds());
}
} // namespace
} // namespace quillane
