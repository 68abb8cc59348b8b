/*
 * Checks what one microphone learns about a peer from level records. A reset clears the table and
 * sets up the meter, which the later updates read for their timing. Each update follows the peer's
 * band levels, but the histograms of level differences learn only while a microphone stands well
 * above its floor. Histogram bin 16 means 0 dB and the bins are 4 dB apart.
 */
#include "analysis/PeerStatistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

namespace quillane
{
namespace
{
constexpr float hop = 64.0f / 48000.0f;

// The gap between slowDb and floorDb decides whether the microphone counts as active; bandDb sets
// the level differences.
LinkRecord record(float bandDb, float slowDb, float floorDb, int32_t id = 7)
{
    LinkRecord r {};
    for (int j = 0; j < linkLevel::bandLevelCount; ++j)
        r.levels.values[j] = bandDb;
    r.levels.values[linkLevel::slowLevelDb] = slowDb;
    r.levels.values[linkLevel::floorDb] = floorDb;
    r.levels.values[linkLevel::trackedLevelDb] = bandDb;
    r.engineId = id;
    return r;
}

float sum(const LevelHistogram& h)
{
    return std::accumulate(h.bins.begin(), h.bins.end(), 0.0f);
}
} // namespace

TEST(PeerStatistics, ResetSetsTheMeterAndClearsEveryRecord)
{
    auto stats = std::make_unique<PeerStatsTable>();
    AutomixMeter meter;
    (*stats)[12].peerId = 4;
    (*stats)[12].histograms[3].bins[5] = 2.0f;
    meter.fastLevel = 3.0f;
    resetPeerStats(*stats, meter, hop);

    EXPECT_EQ((*stats)[12].peerId, 0);
    EXPECT_EQ((*stats)[12].histograms[3].bins[5], 0.0f);
    EXPECT_EQ((*stats)[12].heldDb[8], -140.0f);
    EXPECT_NEAR(meter.bandWeights[0], 0.17201363f, 1e-6f);
    EXPECT_NEAR(meter.bandWeights[15], 10.464288f, 1e-4f);
    // One-pole coefficients per hop of 1.333 ms: exp(-1.333 / 3) = 0.641 here and exp(-1.333 / 20)
    // = 0.936 for the release.
    EXPECT_FLOAT_EQ(meter.attack3ms, std::exp(-hop / 0.003f));
    EXPECT_FLOAT_EQ(meter.release20ms, std::exp(-hop / 0.02f));
    EXPECT_EQ(meter.minimumRing[11], 1e30f);
    EXPECT_EQ(meter.fastLevel, 0.0f);
    EXPECT_EQ(meter.trackedLevelDb, -140.0f);
    EXPECT_FALSE(meter.trackedValid);
}

TEST(PeerStatistics, ADifferenceSplitsItsWeightBetweenTwoBins)
{
    struct Case
    {
        float differenceDb;
        int lowBin;
        float lowShare;
    };
    // The place is 16 + d / 4: -7 dB gives 14.25, so 75 % goes to bin 14 and 25 % to bin 15. Past
    // the ends it is clamped, 100 dB to 30.99, so that the bin above the low one still exists.
    const Case cases[] = {
        { 0.0f, 16, 1.0f }, { 2.0f, 16, 0.5f }, { -7.0f, 14, 0.75f }, { 100.0f, 30, 0.01f }, { -100.0f, 0, 1.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.differenceDb);
        LevelHistogram h;
        h.bins.fill(1.0f);
        addLevelDifference(0.5f, 2.0f, h, c.differenceDb);
        EXPECT_NEAR(h.bins[static_cast<std::size_t>(c.lowBin)], 0.5f + 2.0f * c.lowShare, 1e-4f);
        EXPECT_NEAR(h.bins[static_cast<std::size_t>(c.lowBin + 1)], 0.5f + 2.0f * (1.0f - c.lowShare), 1e-4f);
        // The 32 bins of 1 are halved to a sum of 16, then the weight of 2 is added; splitting and
        // clamping lose none of it.
        EXPECT_NEAR(sum(h), 16.0f + 2.0f, 1e-4f);
    }
}

TEST(PeerStatistics, ADifferenceThatIsNotANumberOnlyForgets)
{
    for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity() })
    {
        LevelHistogram h;
        h.bins.fill(1.0f);
        // Infinity is not clamped to an end bin as 100 dB is: the bins are halved and the weight
        // of 2 is dropped.
        addLevelDifference(0.5f, 2.0f, h, bad);
        for (const float b : h.bins)
            EXPECT_EQ(b, 0.5f);
    }
}

TEST(PeerStatistics, HeldLevelsFollowThePeerAndFallAt120DbPerSecond)
{
    PeerStats stats;
    AutomixMeter meter;
    auto table = std::make_unique<PeerStatsTable>();
    resetPeerStats(*table, meter, hop);
    const auto own = record(-40.0f, -40.0f, -45.0f, 1);

    meter.hopCounter = 1;
    updatePeerStats(stats, record(-30.0f, -30.0f, -35.0f, 7), own, meter);
    EXPECT_EQ(stats.peerId, 7);
    EXPECT_EQ(stats.heldDb[8], -30.0f);
    updatePeerStats(stats, record(-80.0f, -30.0f, -35.0f, 7), own, meter);
    // One hop allows a fall of 0.16 dB, to -30.16 dB, though the peer dropped by 50 dB.
    EXPECT_NEAR(stats.heldDb[8], -30.0f - 120.0f * hop, 1e-4f);
    updatePeerStats(stats, record(-20.0f, -30.0f, -35.0f, 7), own, meter);
    EXPECT_EQ(stats.heldDb[3], -20.0f);

    // Another id in the place: the record starts over from -140 dB.
    stats.weight = 5.0f;
    // Had the old peer's level been kept, it would now stand at -20.16 dB.
    updatePeerStats(stats, record(-90.0f, -30.0f, -35.0f, 9), own, meter);
    EXPECT_EQ(stats.peerId, 9);
    EXPECT_EQ(stats.heldDb[8], -90.0f);
    EXPECT_EQ(stats.weight, 0.0f);
}

TEST(PeerStatistics, HistogramsLearnOnlyWhileAMicrophoneIsActive)
{
    auto table = std::make_unique<PeerStatsTable>();
    AutomixMeter meter;
    resetPeerStats(*table, meter, hop);
    PeerStats quiet;
    PeerStats active;
    // Own 10 dB above the peer in every band.
    const auto peer = record(-50.0f, -50.0f, -60.0f);
    const auto ownQuiet = record(-40.0f, -40.0f, -50.0f);  // both 10 dB above their floors
    const auto ownActive = record(-40.0f, -40.0f, -70.0f); // this one 30 dB above
    for (int hopIndex = 1; hopIndex <= 20000; ++hopIndex)
    {
        meter.hopCounter = hopIndex;
        updatePeerStats(quiet, peer, ownQuiet, meter);
        updatePeerStats(active, peer, ownActive, meter);
    }
    EXPECT_EQ(quiet.weight, 0.0f);
    EXPECT_EQ(sum(quiet.histograms[0]), 0.0f);
    EXPECT_EQ(quiet.histograms[0].lowDb, 0.0f);
    EXPECT_EQ(quiet.heldDb[8], -50.0f);

    // 2500 gated updates of 8 hops: the weight tends to 180 s with the forgetting.
    const float w = 8.0f * hop;
    // Each update takes off the share w / 180 and adds w = 10.7 ms, so 26.7 s of updates leave a
    // weight of about 24.8 s.
    EXPECT_NEAR(active.weight, 180.0f * (1.0f - std::pow(1.0f - w / 180.0f, 2500.0f)), 0.05f);
    for (int h = 0; h < PeerStats::histogramCount; ++h)
    {
        SCOPED_TRACE(h);
        // A difference of +10 dB falls at 18.5, so bins 18 and 19 (8 and 12 dB) get half each. The
        // limits of 6, 10 and 14 dB are the edges of these two bins.
        const auto& histogram = active.histograms[static_cast<std::size_t>(h)];
        EXPECT_NEAR(sum(histogram), active.weight, 0.01f);
        // All of it at +10 dB, between bins 18 and 19: the percentiles close
        // in on it from either side.
        EXPECT_GT(histogram.lowDb, 6.0f);
        EXPECT_LT(histogram.lowDb, 10.0f);
        EXPECT_GT(histogram.highDb, 10.0f);
        EXPECT_LT(histogram.highDb, 14.0f);
    }
}
} // namespace quillane
