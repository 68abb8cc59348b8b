#include "analysis/AutomixDecision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace quillane
{
namespace
{
constexpr float hop = 64.0f / 48000.0f;

// A network of no cells: its score is the output bias on every pass.
std::unique_ptr<AutomixNetwork> fixedScoreNetwork(float score)
{
    std::vector<float> table(AutomixNetwork::tableLength(0), 0.0f);
    table[1] = 32.0f;
    table[2] = 24.0f;
    table.back() = score;
    auto network = std::make_unique<AutomixNetwork>();
    EXPECT_TRUE(network->loadWeights(table));
    network->hopSeconds = hop;
    network->reset();
    return network;
}

// A microphone talking at its usual level, or in a pause well below it.
LinkRecord mic(bool talking, float weightDb = 0.0f, float gatePower = 1.0f)
{
    LinkRecord r {};
    auto& v = r.levels.values;
    for (int j = 0; j < linkLevel::bandLevelCount; ++j)
        v[j] = talking ? -30.0f : -90.0f;
    v[linkLevel::slowLevelDb] = v[8];
    v[linkLevel::floorDb] = -95.0f;
    v[linkLevel::trackedLevelDb] = -30.0f;
    v[linkLevel::gatePower] = gatePower;
    v[linkLevel::weightDb] = weightDb;
    return r;
}

struct Group
{
    std::unique_ptr<AutomixNetwork> network = fixedScoreNetwork(4.0f);
    std::unique_ptr<PeerStatsTable> stats = std::make_unique<PeerStatsTable>();
    AutomixMeter meter;
    AutomixSafeguard safeguard;
    LinkRecord own;
    std::vector<LinkRecord> peers;
    std::vector<int32_t> places;

    Group(const LinkRecord& ownRecord, std::vector<LinkRecord> peerRecords) : own(ownRecord), peers(std::move(peerRecords))
    {
        resetPeerStats(*stats, meter, hop);
        safeguard.startGroup();
        for (std::size_t i = 0; i < peers.size(); ++i)
            places.push_back(static_cast<int32_t>(i + 1));
    }

    // The gain after the given number of hops, in dB.
    float runDb(int hops, float depthDb = -24.0f)
    {
        AutomixHop h;
        h.peers = peers;
        h.peerPlaces = places;
        h.peerStats = stats.get();
        h.meter = &meter;
        h.liveLinkedMics = static_cast<int>(peers.size()) + 1;
        h.weightDb = own.levels.values[linkLevel::weightDb];
        h.hopSeconds = hop;
        float a = 1.0f;
        for (int i = 0; i < hops; ++i)
            a = applySafeguard(safeguard, decideAutomixGain(*network, own, h), own, 0, h, depthDb);
        return 20.0f * std::log10(a);
    }
};
} // namespace

TEST(AutomixDecision, OpenMicrophonesShareTheLevelByTheirWeights)
{
    struct Case
    {
        float ownWeightDb;
        float peerWeightDb;
        float expectedDb;
    };
    // s = 1 + 10^((peer - own) / 10); the gain is 1 / sqrt(s).
    const Case cases[] = { { 0.0f, 0.0f, -3.0103f }, { -6.0f, 6.0f, -12.266f }, { 6.0f, -6.0f, -0.2657f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.ownWeightDb);
        Group group(mic(true, c.ownWeightDb), { mic(true, c.peerWeightDb) });
        EXPECT_NEAR(group.runDb(3000), c.expectedDb, 0.01f);
        EXPECT_EQ(group.own.levels.values[linkLevel::gatePower], 1.0f);
        EXPECT_EQ(group.own.levels.values[linkLevel::weightDb], c.ownWeightDb);
    }
}

TEST(AutomixDecision, APeerThatIsClosedOrQuieterTakesNoShare)
{
    Group closedPeer(mic(true), { mic(true, 0.0f, 0.0f) });
    EXPECT_NEAR(closedPeer.runDb(3000), 0.0f, 0.01f);

    // The peer stands 10 dB below its usual level, this one at its own: a
    // tenth of a share.
    auto quieter = mic(true);
    quieter.levels.values[8] = -40.0f;
    Group group(mic(true), { quieter });
    EXPECT_NEAR(group.runDb(3000), -10.0f * std::log10(1.1f), 0.01f);
}

TEST(AutomixDecision, ALowScoreClosesTheGateAndMutingHidesIt)
{
    Group group(mic(true), { mic(true) });
    group.network = fixedScoreNetwork(-3.0f);
    // Open for the hold, then closed towards -80 dB.
    EXPECT_GT(group.runDb(50), -3.1f);
    EXPECT_LT(group.runDb(3000), -75.0f);
    EXPECT_EQ(group.network->micOpen, 0);

    Group muted(mic(true), { mic(true) });
    AutomixHop h;
    h.muted = true;
    h.hopSeconds = hop;
    decideAutomixGain(*muted.network, muted.own, h);
    EXPECT_EQ(muted.own.levels.values[linkLevel::gatePower], 0.0f);
}

TEST(AutomixDecision, InAPauseTheSafeguardBringsTheGroupToItsDepth)
{
    for (const float depth : { -24.0f, -12.0f, -36.0f })
    {
        SCOPED_TRACE(depth);
        Group group(mic(false), { mic(false), mic(false), mic(false) });
        // The shares of four open microphones give way to the Safeguard:
        // the depth less 10 log10 4.
        EXPECT_NEAR(group.runDb(3000, depth), depth - 6.0206f, 0.01f);
        EXPECT_NEAR(group.safeguard.safeguardBlend, 1.0f, 1e-4f);
    }

    // One talker anywhere ends it at once.
    Group group(mic(false), { mic(false), mic(true), mic(false) });
    group.runDb(3000);
    EXPECT_EQ(group.safeguard.safeguardBlend, 0.0f);
}

TEST(AutomixDecision, AMicrophoneWhoseFloorIsCloseToItsTalkerIsCutFurther)
{
    auto noisy = mic(false);
    noisy.levels.values[linkLevel::floorDb] = -85.0f; // 10 dB closer than the others' -95
    Group group(noisy, { mic(false), mic(false) });
    EXPECT_NEAR(group.runDb(3000), -24.0f - 10.0f * std::log10(3.0f) - 10.0f, 0.01f);
}
} // namespace quillane
