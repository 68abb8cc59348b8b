/*
 * Runs whole engines side by side in an AutomixRig and checks how linking changes their gain,
 * their live microphone count and their slot in the link table. Each hop feeds every engine 64
 * samples, during which the engines exchange levels through the table returned by linkTable().
 * Most tests fix the network's score, so that the expected gains follow from the weights and the
 * safeguard depth alone. Tests that claim slots by hand also release them, since no engine owns
 * those slots.
 */
#include "AutomixTestRig.h"

#include "link/LinkTable.h"
#include "platform/MonotonicClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quillane
{
using test::AutomixRig;

namespace
{
// Has to equal the block size of AutomixRig::hop. At 48 kHz a hop lasts 1.33 ms, so 750 hops make
// a second.
constexpr std::size_t hopLength = 64;

// Every microphone gets an identical copy of one talker, so a difference in gain between engines
// comes from their settings and not from the signal.
std::vector<std::vector<float>> sameNoise(int count, std::size_t length, float scale = 1.0f)
{
    auto talker = test::talkerSignal(length, 5);
    for (auto& v : talker)
        v *= scale;
    return std::vector<std::vector<float>>(static_cast<std::size_t>(count), talker);
}

// The gain this hop applied to the final gain, from an unlinked twin fed the same.
// Read at 1.9 kHz: below the range where the HF-event analyser, whose
// relief follows the link state, could tell the two engines apart.
float appliedGain(const VoiceEngine& linked, const VoiceEngine& twin)
{
    return linked.finalGain[40] / twin.finalGain[40];
}
} // namespace

// Group 0 means not linked. The gains are compared for exact equality on every hop, so even a
// multiplication by a value close to 1 would fail.
TEST(AutomixExchange, UnlinkedEnginesLeaveTheFinalGainAlone)
{
    AutomixRig rig(2, 0);
    auto twin = test::builtEngine(48000.0);
    const auto mics = sameNoise(2, 48000);
    std::vector<float> block(hopLength);
    for (std::size_t at = 0; at + hopLength <= mics[0].size(); at += hopLength)
    {
        rig.hop(mics, at);
        // The engine takes a writable buffer, so the twin's block is filled afresh from the
        // microphone signal for each hop.
        std::copy_n(mics[0].begin() + static_cast<std::ptrdiff_t>(at), hopLength, block.begin());
        twin->process(block.data(), static_cast<int>(hopLength), nullptr, false);
        ASSERT_EQ(rig.engines[0]->finalGain, twin->finalGain);
    }
    EXPECT_EQ(rig.engines[0]->liveLinkedMics, 0);
    EXPECT_EQ(rig.engines[0]->linkSlot, -1);
    EXPECT_EQ(rig.engines[0]->automixGain, 1.0f);
}

TEST(AutomixExchange, OpenMicrophonesShareByTheirWeights)
{
    struct Case
    {
        float firstWeightDb, secondWeightDb, firstDb, secondDb;
    };
    // The gain is each microphone's share of the summed power. Equal weights give 10 log10(1/2) =
    // -3.01 dB. Weights of -6 and +6 dB are powers of 0.251 and 3.981, shares of 0.059 and 0.941,
    // which are -12.27 and -0.27 dB.
    const Case cases[] = { { 0.0f, 0.0f, -3.0103f, -3.0103f }, { -6.0f, 6.0f, -12.266f, -0.2657f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.firstWeightDb);
        AutomixRig rig(2);
        rig.fixScore(4.0f);
        rig.engines[0]->weightDb = c.firstWeightDb;
        rig.engines[1]->weightDb = c.secondWeightDb;
        // Two seconds leave the join fade of 0.4 s long finished before the gains are read.
        const auto mics = sameNoise(2, 96000);
        for (std::size_t at = 0; at + hopLength <= mics[0].size(); at += hopLength)
            rig.hop(mics, at);
        EXPECT_EQ(rig.engines[0]->liveLinkedMics, 2);
        EXPECT_NEAR(rig.gainDb(0), c.firstDb, 0.1f);
        EXPECT_NEAR(rig.gainDb(1), c.secondDb, 0.1f);
    }
}

TEST(AutomixExchange, FourMicrophonesInAPauseSettleAtTheSafeguardDepth)
{
    AutomixRig rig(4);
    rig.fixScore(4.0f);
    rig.engines[2]->safeguardDepthDb = -24.0f;
    // One second of talk, then two of silence.
    auto mics = sameNoise(4, 3 * 48000);
    for (auto& mic : mics)
        std::fill(mic.begin() + 48000, mic.end(), 0.0f);
    for (std::size_t at = 0; at + hopLength <= mics[0].size(); at += hopLength)
        rig.hop(mics, at);
    // Four equal weights share 10 log10(1/4) = -6.02 dB each, and the safeguard depth adds to
    // that, so every microphone ends near -30.02 dB.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(rig.gainDb(i), -24.0f - 6.0206f, 0.05f) << i;
}

TEST(AutomixExchange, JoinAndLeaveFadeOverTheirTimes)
{
    AutomixRig rig(2);
    rig.fixScore(4.0f);
    const auto mics = sameNoise(2, 3 * 48000);
    int joinHops = 0, leaveHops = 0;
    std::size_t hopIndex = 0;
    for (std::size_t at = 0; at + hopLength <= mics[0].size(); at += hopLength, ++hopIndex)
    {
        // Hop 1000 is at 1.33 s, well after the end of the join fade, so the two fades cannot
        // overlap.
        if (hopIndex == 1000)
            rig.engines[0]->settings.linkGroup = 0;
        // The leave fade runs on the hop that leaves and on every hop that
        // starts with some of it still to go.
        const bool leaving = hopIndex == 1000 || (hopIndex > 1000 && rig.engines[0]->fadeRemaining > 0.0f);
        rig.hop(mics, at);
        // Read after the hop, so the hop that brings the remainder to zero is not counted: 0.4 s
        // are 300 hops, of which 299 count. The leave is judged before the hop and does include
        // its last one: 0.15 s are 112.5 hops, rounded up to 113.
        if (hopIndex < 1000 && rig.engines[0]->fadeRemaining > 0.0f)
            ++joinHops;
        if (leaving)
        {
            ++leaveHops;
            // The last hop of the fade still applies a little, while the
            // gain kept for the next one already reads unity.
            if (rig.engines[0]->fadeRemaining <= 0.0f)
                EXPECT_EQ(rig.engines[0]->fadeGain, 1.0f);
        }
    }
    EXPECT_NEAR(joinHops, 299, 1); // 0.4 s of hops, the last one ends it
    EXPECT_EQ(leaveHops, 113);     // 0.15 s of hops
    EXPECT_EQ(rig.engines[0]->liveLinkedMics, 0);
    EXPECT_EQ(rig.engines[0]->linkSlot, -1);
}

// The second engine joins a group that is already in its pause, so its gain has to travel from
// unity to about -27 dB while nobody talks. The test limits the change from one hop to the next on
// the way there.
TEST(AutomixExchange, JoiningInAPauseFadesIntoTheSafeguardWithoutAStep)
{
    AutomixRig rig(2);
    rig.fixScore(4.0f);
    rig.engines[1]->settings.linkGroup = 0;
    auto mics = sameNoise(2, 4 * 48000);
    for (auto& mic : mics)
        std::fill(mic.begin() + 48000, mic.end(), 0.0f);
    float previousDb = 0.0f;
    float largestStepDb = 0.0f;
    std::size_t hopIndex = 0;
    for (std::size_t at = 0; at + hopLength <= mics[0].size(); at += hopLength, ++hopIndex)
    {
        // The second microphone joins once the first has been quiet a while.
        if (hopIndex == 1200)
            rig.engines[1]->settings.linkGroup = 1;
        rig.hop(mics, at);
        if (hopIndex > 1200)
            largestStepDb = std::max(largestStepDb, std::abs(rig.gainDb(1) - previousDb));
        previousDb = rig.gainDb(1);
    }
    // The safeguard depth of -24 dB plus an equal share between two microphones.
    EXPECT_NEAR(rig.gainDb(1), -24.0f - 3.0103f, 0.05f);
    EXPECT_LT(largestStepDb, 1.0f);
}

TEST(AutomixExchange, AHostilePeerRecordChangesNothingButTheGain)
{
    auto& table = linkTable();
    int32_t hostileSlot = -1, hostileId = 0;
    AutomixRig rig(1);
    const auto mics = sameNoise(1, 48000);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::array<float, 6> poison { nan, inf, -inf, 1e30f, -1e30f, 7.5f };
    std::size_t hopIndex = 0;
    for (std::size_t at = 0; at + hopLength <= mics[0].size(); at += hopLength, ++hopIndex)
    {
        // Claimed after the engine has run two hops, so the peer appears beside an engine that is
        // already running. A slot number of zero or more then starts the publishing below.
        if (hopIndex == 2)
            claimLinkSlot(table, hostileSlot, hostileId, 1, monotonicMillis());
        if (hostileSlot >= 0)
        {
            LinkLevels levels {};
            // The start index moves on by one each hop, so every level runs through all six values
            // and the engine meets them in changing combinations.
            for (int i = 0; i < linkLevelCount; ++i)
                levels.values[i] = poison[(hopIndex + static_cast<std::size_t>(i)) % poison.size()];
            publishLinkLevels(table, hostileSlot, levels, monotonicMillis());
        }
        rig.hop(mics, at);
        const auto& engine = *rig.engines[0];
        ASSERT_TRUE(std::isfinite(engine.automixGain)) << hopIndex;
        ASSERT_TRUE(std::all_of(engine.finalGain.begin(), engine.finalGain.end(), [](float g) { return std::isfinite(g); }));
    }
    const auto& engine = *rig.engines[0];
    // The peer still counts as live, because its time stamp is renewed on every hop whatever its
    // levels hold.
    EXPECT_EQ(engine.liveLinkedMics, 2);
    const auto& stats = engine.peerStats[static_cast<std::size_t>(hostileSlot)];
    EXPECT_EQ(stats.peerId, hostileId);
    for (const auto& histogram : stats.histograms)
    {
        EXPECT_TRUE(std::isfinite(histogram.lowDb) && std::isfinite(histogram.highDb));
        for (const float b : histogram.bins)
            ASSERT_TRUE(std::isfinite(b));
    }
    // Written as a range check on purpose of NaN: a comparison with NaN is false, so one held
    // value of that kind fails just like 1e30 left unlimited.
    for (const float held : stats.heldDb)
        EXPECT_TRUE(held >= -140.0f && held <= 140.0f) << held;
    releaseLinkSlot(table, hostileSlot);
}

TEST(AutomixExchange, WithEveryPlaceTakenAnEngineLinksAlone)
{
    auto& table = linkTable();
    std::vector<std::array<int32_t, 2>> taken;
    // Claims places until the table hands out none, which leaves the slot negative and ends the
    // loop.
    for (;;)
    {
        std::array<int32_t, 2> member { -1, 0 };
        claimLinkSlot(table, member[0], member[1], 1, monotonicMillis());
        if (member[0] < 0)
            break;
        publishLinkLevels(table, member[0], LinkLevels {}, monotonicMillis());
        taken.push_back(member);
    }
    AutomixRig rig(1);
    const auto mics = sameNoise(1, 24000);
    for (std::size_t at = 0; at + hopLength <= mics[0].size(); at += hopLength)
        rig.hop(mics, at);
    EXPECT_EQ(rig.engines[0]->linkSlot, -1);
    // The engine counts itself although it holds no slot; an engine in group 0 reports 0 instead.
    EXPECT_EQ(rig.engines[0]->liveLinkedMics, 1);
    EXPECT_TRUE(std::isfinite(rig.engines[0]->automixGain));
    // Gives every place back, or engines in later tests would find the table full.
    for (auto& member : taken)
        releaseLinkSlot(table, member[0]);
}

// Follows one engine through two resets on consecutive hops. After the first it still wants its
// group and must get the same place under a newer id; after the second it wants none and the place
// must be free.
TEST(AutomixExchange, AFullResetRejoinsOrGivesThePlaceBack)
{
    AutomixRig rig(1);
    const auto mics = sameNoise(1, 4096);
    rig.hop(mics, 0);
    auto& engine = *rig.engines[0];
    const int32_t place = engine.linkSlot;
    const int32_t firstId = engine.engineId;
    ASSERT_GE(place, 0);

    engine.reset();
    // Clearing the remembered group makes the next hop see a change from 0 to 1, which triggers a
    // new join.
    EXPECT_EQ(engine.lastLinkGroup, 0);
    rig.hop(mics, 64);
    EXPECT_EQ(engine.linkSlot, place);
    EXPECT_GT(engine.engineId, firstId);

    engine.reset();
    engine.settings.linkGroup = 0;
    rig.hop(mics, 128);
    EXPECT_EQ(engine.linkSlot, -1);
    // Checks the table itself, as the engine could forget its slot number and still leave the
    // place marked as taken.
    EXPECT_EQ(word(linkTable().slots[place].inUse).load(), 0);
}
} // namespace quillane
