#include "FixedTriggerNetwork.h"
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
using test::FixedTriggerNetwork;
using test::ReducerBench;

constexpr int lineBin = 50;

// The reducer reads the weights in place: the network must outlive its use.
void useNetwork(ReducerBench& bench, const FixedTriggerNetwork& network)
{
    bench.reducer.setNetworks(network.network(), EmbeddingNetwork {});
}
void useNetwork(ReducerBench&, FixedTriggerNetwork&&) = delete;

float largest(const std::vector<float>& values)
{
    return *std::max_element(values.begin(), values.end());
}

TEST(FeedbackReducerNetworkCut, NetworkAt095FiresOnTheThirdEvaluationWithItsGainAndHold)
{
    // Live: every firing cuts at once, whatever the arm level. Evidence per
    // evaluation (every second hop) is 0.85 x evidence + 1, so it reaches 2 on
    // the third; the cut is 6 dB at the bin, 2 dB beside it, held 80 ms and then
    // released at 60 dB/s.
    ReducerBench bench;
    const auto network = FixedTriggerNetwork::constant(std::log(0.95f / 0.05f));
    useNetwork(bench, network);
    auto& r = bench.reducer;
    bench.input.addLine(lineBin, -40.0f);
    const int band = lineBin / 3;

    std::vector<float> evidence;
    double lastEvaluation = -1.0;
    int fireHop = -1;
    for (int hop = 0; hop < 100 && fireHop < 0; ++hop)
    {
        bench.hop(0.0f);
        if (r.bands.bandLastTime[band] != lastEvaluation)
        {
            lastEvaluation = r.bands.bandLastTime[band];
            evidence.push_back(r.bands.bandEvidence[band]);
            EXPECT_EQ(r.hopCount % 2, 0);
        }
        if (r.networkCuts.trigCutDb[lineBin] > 0.0f)
            fireHop = hop;
    }
    ASSERT_GE(fireHop, 0);
    ASSERT_EQ(evidence.size(), 3u);
    EXPECT_NEAR(evidence[0], 1.0f, 1e-6f);
    EXPECT_NEAR(evidence[1], 1.85f, 1e-6f);
    EXPECT_NEAR(evidence[2], 2.5725f, 1e-6f);

    EXPECT_EQ(r.armLevel, 0.0f);
    EXPECT_EQ(r.networkCuts.trigCutDb[lineBin], 6.0f);
    EXPECT_NEAR(r.gain[lineBin], dbToGain(-6.0f), 1e-5f);
    EXPECT_NEAR(r.gain[lineBin - 1], dbToGain(-2.0f), 1e-5f);
    EXPECT_NEAR(r.gain[lineBin + 1], dbToGain(-2.0f), 1e-5f);
    EXPECT_EQ(r.gain[lineBin - 2], 1.0f);
    EXPECT_EQ(r.gain[lineBin + 2], 1.0f);

    // The line goes: the cut holds for 80 ms, then falls at 60 dB/s.
    bench.input.removeLines();
    int held = 0;
    while (r.networkCuts.trigCutDb[lineBin] == 6.0f && held < 200)
    {
        bench.hop(0.0f);
        ++held;
    }
    EXPECT_NEAR(static_cast<float>(held) * bench.hopSeconds(), 0.08f, 1.5f * bench.hopSeconds());
    for (int hop = 1; hop < 50; ++hop)
        bench.hop(0.0f);
    EXPECT_NEAR(r.networkCuts.trigCutDb[lineBin], 6.0f - 50.0f * 60.0f * bench.hopSeconds(), 0.05f);
    for (int hop = 0; hop < 40; ++hop)
        bench.hop(0.0f);
    EXPECT_EQ(r.networkCuts.trigCutDb[lineBin], 0.0f);
    EXPECT_EQ(r.gain[lineBin], 1.0f);
}

TEST(FeedbackReducerNetworkCut, ProbabilityAtTheThresholdNeverFires)
{
    ReducerBench bench;
    const float logit = FixedTriggerNetwork::logitFor(0.9f);
    ASSERT_EQ(logisticSigmoid(logit), 0.9f);
    const auto network = FixedTriggerNetwork::constant(logit);
    useNetwork(bench, network);
    bench.input.addLine(lineBin, -40.0f);
    for (int hop = 0; hop < 400; ++hop)
        bench.hop(0.0f);
    EXPECT_GT(bench.reducer.bands.bandLastTime[lineBin / 3], 0.0); // it was evaluated
    EXPECT_EQ(largest(bench.reducer.bands.bandEvidence), 0.0f);
    EXPECT_EQ(largest(bench.reducer.networkCuts.trigCutDb), 0.0f);
}

TEST(FeedbackReducerNetworkCut, NoCandidateAboveTheTriggerLimit)
{
    // Live limits network candidates to 5 kHz; the rule trigger still cuts above.
    struct Case
    {
        const char* name;
        bool ensemble;
        int bin;
        bool networkCuts;
    };
    const Case cases[] = {
        { "Live, 6 kHz", false, 128, false },
        { "Live, 4.5 kHz", false, 96, true },
        { "Ensemble armed, 6 kHz", true, 128, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ReducerBench bench(c.ensemble ? test::ensembleColumn() : test::liveColumn());
        const auto network = FixedTriggerNetwork::constant(std::log(0.95f / 0.05f));
        useNetwork(bench, network);
        bench.input.addLine(c.bin, -40.0f);
        for (int hop = 0; hop < 100; ++hop)
            bench.hop(1.0f);
        const auto& r = bench.reducer;
        EXPECT_EQ(r.networkCuts.trigCutDb[c.bin] > 0.0f, c.networkCuts);
        EXPECT_EQ(r.bands.bandLastTime[c.bin / 3] >= 0.0, c.networkCuts);
        EXPECT_GT(r.ruleCuts.cutDepthDb[c.bin], 10.0f);
    }
}

TEST(FeedbackReducerNetworkCut, NearHarmonicLineFiresAfterTwoHundredMillisecondsOfFiring)
{
    // A line on the fifth harmonic of a clear 400 Hz pitch must keep the network
    // firing for 200 ms before it is cut. The network answers 0.12 while the line
    // is 10 dB prominent and 0.95 once it is 20 dB prominent: the sub-threshold
    // evaluations before must not delay the run (it starts at 0, not at -1), and
    // the clock must resolve the 2.7 ms between evaluations however long the
    // engine has run (here also after 37 hours).
    for (const long long startHop : { 0LL, 100'000'000LL })
    {
        SCOPED_TRACE(startHop);
        ReducerBench bench;
        const auto network = FixedTriggerNetwork::overProminence(0.5f, -7.0f);
        useNetwork(bench, network);
        auto& r = bench.reducer;
        r.hopCount = startHop;
        const float f0 = 400.0f;
        const int line = bench.input.addLine(5.0 * f0 / bench.binHz(), -50.0f);
        const int k = static_cast<int>(std::lround(5.0 * f0 / bench.binHz()));
        for (int hop = 0; hop < 100; ++hop)
            bench.hop(0.0f, f0, 0.9f);
        ASSERT_EQ(r.bands.bandFiring[k / 3], -1.0f);

        bench.input.setLineLevel(line, -40.0f);
        int hops = 0;
        while (r.networkCuts.trigCutDb[k] == 0.0f && hops < 2000)
        {
            bench.hop(0.0f, f0, 0.9f);
            ++hops;
        }
        const float seconds = static_cast<float>(hops) * bench.hopSeconds();
        EXPECT_GT(seconds, 0.2f);
        EXPECT_LT(seconds, 0.21f);
    }
}

TEST(FeedbackReducerCutUnderTest, ProofModeOneProvesALoopAndBacksOffAnIndependentTone)
{
    // Not armed and in proof mode 1, a firing makes the bin the cut under test.
    // In a loop the peak falls under the cut and the loop is proven; an
    // independent tone stands, the cut is released and further tests wait 1, 2,
    // 4 and then 8 s.
    FeedbackReducerConfig config = test::liveColumn();
    config.proofMode = 1;
    for (const bool loop : { true, false })
    {
        SCOPED_TRACE(loop ? "loop" : "independent tone");
        ReducerBench bench(config);
        const auto network = FixedTriggerNetwork::constant(std::log(0.95f / 0.05f));
        useNetwork(bench, network);
        auto& r = bench.reducer;
        const int line = bench.input.addLine(lineBin, -40.0f);
        std::vector<float> lockouts;
        float previousLockout = 0.0f;
        bool proven = false;
        for (int hop = 0; hop < bench.hopsFor(loop ? 1.0f : 24.0f); ++hop)
        {
            const float trigGain = dbToGain(-r.networkCuts.trigCutDb[lineBin]);
            bench.input.setLineLevel(line, -40.0f + (loop ? 20.0f * std::log10(trigGain) : 0.0f));
            bench.hop(0.0f);
            if (r.lockout > previousLockout)
                lockouts.push_back(r.lockout);
            previousLockout = r.lockout;
            proven = proven || r.memoryTimer > 0.0f;
        }
        if (loop)
        {
            EXPECT_TRUE(proven);
            EXPECT_GT(r.memoryTimer, 18.0f);
            EXPECT_EQ(r.backoff, 1.0f);
            EXPECT_TRUE(lockouts.empty());
        }
        else
        {
            EXPECT_FALSE(proven);
            ASSERT_GE(lockouts.size(), 5u);
            const float expected[] = { 1.0f, 2.0f, 4.0f, 8.0f, 8.0f };
            for (int i = 0; i < 5; ++i)
                EXPECT_NEAR(lockouts[i], expected[i], bench.hopSeconds()) << i;
        }
    }
}
TEST(FeedbackReducerCutUnderTest, LockInTestFindsItsModulationOnlyInALoop)
{
    // Proof mode 3 with tests allowed (the builder allows none): a firing that is
    // not direct starts a 250 ms lock-in test, during which the gain wobbles by
    // +-0.7 dB at 10 Hz around the bin. In a loop the wobble comes back and the
    // bin is cut with a memory around it; an independent tone shows none and the
    // bin may not be tested again for 2 s.
    FeedbackReducerConfig config = test::ensembleColumn();
    config.lockInMaxTests = 4;
    config.proofMemorySec = 20.0f;
    for (const bool loop : { true, false })
    {
        SCOPED_TRACE(loop ? "loop" : "independent tone");
        ReducerBench bench(config);
        const auto network = FixedTriggerNetwork::constant(std::log(0.95f / 0.05f));
        useNetwork(bench, network);
        auto& r = bench.reducer;
        const int line = bench.input.addLine(lineBin, -40.0f);
        float longestTest = 0.0f;
        float wobble = 0.0f;
        for (int hop = 0; hop < bench.hopsFor(0.5f); ++hop)
        {
            const float returned = loop ? 20.0f * std::log10(r.gain[lineBin]) : 0.0f;
            bench.input.setLineLevel(line, -40.0f + returned);
            bench.hop(0.0f);
            longestTest = std::max(longestTest, r.lockIn.lockInTime[lineBin]);
            if (r.lockInTests > 0)
                wobble = std::max(wobble, std::abs(20.0f * std::log10(r.gain[lineBin])));
        }
        EXPECT_NEAR(longestTest, 0.25f, 2.0f * bench.hopSeconds());
        EXPECT_NEAR(wobble, 0.7f, 0.01f);
        EXPECT_EQ(r.lockInTests, 0);
        if (loop)
        {
            EXPECT_EQ(r.networkCuts.trigCutDb[lineBin], 6.0f);
            EXPECT_GT(r.memoryTimer, 0.0f);
            for (int k = lineBin - 3; k <= lineBin + 3; ++k)
                EXPECT_EQ(r.lockIn.lockInMemory[k] > 0.0f, std::abs(k - lineBin) <= 2) << k;
        }
        else
        {
            EXPECT_EQ(r.networkCuts.trigCutDb[lineBin], 0.0f);
            EXPECT_GT(r.networkCuts.testBlock[lineBin], 1.5f);
            EXPECT_EQ(r.lockIn.lockInMemory[lineBin], 0.0f);
        }
    }
}
} // namespace
} // namespace quillane
