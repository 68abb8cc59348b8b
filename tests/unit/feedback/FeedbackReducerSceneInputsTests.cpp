#include "ReducerBench.h"

#include "feedback/FeedbackReducerSceneInputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quillane
{
namespace
{
using test::ReducerBench;

TEST(FeedbackReducerSceneInputs, SlowLevelMaximaRingAndPeakShare)
{
    ReducerBench bench(test::ensembleColumn());
    auto& r = bench.reducer;
    auto& s = r.scene;
    bench.input.addLine(50, -40.0f);
    const float hopMs = r.hopSeconds * 1000.0f;

    // Before any hop the slow level waits at -120 dB; the first analysed hop copies the levels.
    updateFeedbackReducerSceneInputs(r, nullptr);
    EXPECT_EQ(s.sceneSlowDb[50], -120.0f);
    EXPECT_EQ(s.sceneFirst, 1);
    bench.hop(1.0f);
    updateFeedbackReducerSceneInputs(r, nullptr);
    EXPECT_EQ(s.sceneFirst, 0);
    EXPECT_EQ(s.sceneSlowDb[50], -40.0f);
    EXPECT_EQ(s.sceneMaxDb[50], -40.0f);
    EXPECT_EQ(s.sceneBandGain[50], 0.0f); // no band-history network

    // The line drops by 20 dB: the slow level follows with 3 s; the running
    // maximum holds until the 32nd update stores it in the next row and
    // restarts from the levels.
    bench.input.setLineLevel(0, -60.0f);
    const int hops = 30;
    for (int hop = 0; hop < hops; ++hop)
    {
        bench.hop(1.0f);
        updateFeedbackReducerSceneInputs(r, nullptr);
    }
    const float keep = std::pow(std::exp(-hopMs / 3000.0f), static_cast<float>(hops));
    EXPECT_NEAR(s.sceneSlowDb[50], -60.0f + 20.0f * keep, 1e-3f);
    EXPECT_EQ(s.sceneRowPos, 1);
    EXPECT_EQ(s.sceneMaxRows[static_cast<std::size_t>(1) * r.numBins + 50], -40.0f);
    EXPECT_EQ(s.sceneMaxRows[50], -200.0f);
    EXPECT_EQ(s.sceneMaxDb[50], -60.0f);

    // The line was a peak only on the first hop; the share rises towards 1 there with 4 s.
    EXPECT_GT(s.scenePeakShare[50], 0.0f);
    EXPECT_LT(s.scenePeakShare[50], 1.0f - std::exp(-hopMs / 4000.0f) + 1e-6f);
    EXPECT_EQ(s.scenePeakShare[200], 0.0f);
}

TEST(FeedbackReducerSceneInputs, BandHistoryGainRaisesTheLockInMemoryAroundIt)
{
    ReducerBench bench(test::ensembleColumn());
    auto& r = bench.reducer;
    std::vector<float> bandHistory(r.numBins, 0.0f);
    bandHistory[100] = 2.0f; // capped at 1 before smoothing
    const float keep = std::exp(-r.hopSeconds * 1000.0f / 40.0f);
    int hops = 0;
    while (r.lockIn.lockInMemory[100] == 0.0f && hops < 100)
    {
        raiseFeedbackReducerLockInMemory(r, bandHistory.data(), 0.15f, 0.5f);
        updateFeedbackReducerSceneInputs(r, bandHistory.data());
        ++hops;
    }
    // The smoothed gain 1 - keep^n passes 0.15 after ceil(ln(0.85) / ln(keep)) hops.
    EXPECT_EQ(hops, static_cast<int>(std::ceil(std::log(0.85f) / std::log(keep))));
    for (int k = 95; k <= 105; ++k)
        EXPECT_EQ(r.lockIn.lockInMemory[k], (k >= 98 && k <= 102) ? 0.5f : 0.0f) << k;
    EXPECT_NEAR(r.scene.sceneBandGain[100], 1.0f - std::pow(keep, static_cast<float>(hops)), 1e-5f);

    // A longer memory already there stays.
    r.lockIn.lockInMemory[98] = 3.0f;
    raiseFeedbackReducerLockInMemory(r, bandHistory.data(), 0.15f, 0.5f);
    EXPECT_EQ(r.lockIn.lockInMemory[98], 3.0f);
}
} // namespace
} // namespace quillane
