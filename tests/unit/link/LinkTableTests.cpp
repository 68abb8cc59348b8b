/*
 * Exercises the table through which engines swap level values: its start values, claiming and
 * releasing places, and deciding whose levels count as live. Each test works on a table or slot of
 * its own, so nothing carries over between tests or into the table of the process. The usual path
 * is to initialise a table, claim places, publish levels and then read the peers. Time is a plain
 * millisecond argument, so ages are set by arithmetic and no test has to wait.
 */
#include "link/LinkTable.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

using namespace quillane;

namespace
{
// A slot's 89 words read by byte position, so the expectations do not lean on
// the struct they check.
float floatAt(const LinkSlot& slot, std::size_t offset)
{
    // Copying the bytes out avoids reading the struct through a pointer of another type, which the
    // aliasing rules forbid.
    float value = 0.0f;
    std::memcpy(&value, reinterpret_cast<const char*>(&slot) + offset, sizeof(value));
    return value;
}

int32_t wordAt(const LinkSlot& slot, std::size_t offset)
{
    int32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const char*>(&slot) + offset, sizeof(value));
    return value;
}

void expectStartValues(const LinkSlot& slot, int place)
{
    // Bytes 276 and 284 are words 69 and 71, which start at 1.0f. The other words are compared as
    // integers, so they must be zero in every bit; a -0.0f would fail.
    for (std::size_t offset = 0; offset < sizeof(LinkSlot); offset += 4)
    {
        if (offset == 276 || offset == 284)
            EXPECT_EQ(floatAt(slot, offset), 1.0f) << "byte " << offset << " at place " << place;
        else
            EXPECT_EQ(wordAt(slot, offset), 0) << "byte " << offset << " at place " << place;
    }
}
} // namespace

TEST(LinkTableStart, FreshTableHas64FreeSlotsAndTheReservedOnes)
{
    auto table = std::make_unique<LinkTable>();
    // The 0x77 fill makes any word that initLinkTable skips show up as non-zero, which a freshly
    // zeroed block would hide.
    std::memset(table.get(), 0x77, sizeof(LinkTable));
    initLinkTable(*table);

    EXPECT_EQ(table->idCounter, 0);
    for (int place = 0; place < linkSlotCount; ++place)
        expectStartValues(table->slots[place], place);
}

TEST(LinkTableStart, ResetGivesAUsedSlotItsStartValues)
{
    // Same fill as for the whole table, but on a lone slot: the reset must not depend on the slot
    // lying inside a table.
    LinkSlot slot;
    std::memset(&slot, 0x77, sizeof(slot));
    resetLinkSlot(slot);
    expectStartValues(slot, 0);
}

namespace
{
// An engine's side of the link, as the claim and release see it.
struct Member
{
    // -1 means no place. A claim and a release both write this field, so the same member must be
    // passed to each.
    int32_t linkSlot = -1;
    int32_t engineId = 0;
};

std::unique_ptr<LinkTable> freshTable()
{
    auto table = std::make_unique<LinkTable>();
    initLinkTable(*table);
    return table;
}

LinkLevels levelsOf(float first)
{
    // Levels rise by one per index, for example -60, -59, -58, so a value copied to the wrong
    // index is noticed.
    LinkLevels levels {};
    for (int i = 0; i < linkLevelCount; ++i)
        levels.values[i] = first + static_cast<float>(i);
    return levels;
}

// Larger than the 1000 ms that a claim takes off its stamp, so t0 - 1000 stays a plain 49000 and
// does not wrap.
constexpr uint32_t t0 = 50000;
} // namespace

TEST(LinkTableClaim, PlacesAndIdsFollowTheOrderOfClaims)
{
    auto table = freshTable();
    Member first, second;
    claimLinkSlot(*table, first.linkSlot, first.engineId, 1, t0);
    claimLinkSlot(*table, second.linkSlot, second.engineId, 2, t0);
    EXPECT_EQ(first.linkSlot, 0);
    EXPECT_EQ(first.engineId, 1);
    EXPECT_EQ(second.linkSlot, 1);
    EXPECT_EQ(second.engineId, 2);

    const auto& slot = table->slots[0];
    EXPECT_EQ(slot.inUse, 1);
    EXPECT_EQ(slot.linkGroup, 1);
    EXPECT_EQ(slot.engineId, 1);
    // The claim dates its stamp 1000 ms back. That is past the 250 ms limit for live peers, so a
    // new slot stays unseen until it publishes.
    EXPECT_EQ(slot.stampMs, t0 - 1000);
    // Levels below the gatePower index start at -140, and those from it onwards start at 0.
    for (int i = 0; i < linkLevelCount; ++i)
        EXPECT_EQ(slot.levels.values[i], i < linkLevel::gatePower ? -140.0f : 0.0f) << i;

    // Another number keeps the place under a new id.
    claimLinkSlot(*table, first.linkSlot, first.engineId, 2, t0);
    // Ids 1 and 2 are already handed out, so the renewed claim gets 3 while the place stays 0.
    EXPECT_EQ(first.linkSlot, 0);
    EXPECT_EQ(first.engineId, 3);
    EXPECT_EQ(table->slots[0].linkGroup, 2);
    EXPECT_EQ(table->idCounter, 3);

    releaseLinkSlot(*table, first.linkSlot);
    // The release clears the caller's place as well as the slot, so the member cannot go on using
    // a place it gave up.
    EXPECT_EQ(first.linkSlot, -1);
    EXPECT_EQ(table->slots[0].inUse, 0);
    EXPECT_EQ(table->slots[0].linkGroup, 0);
    // The freed place is the first one found again.
    Member third;
    claimLinkSlot(*table, third.linkSlot, third.engineId, 4, t0);
    // Place 1 is still held by the second member, so the search from the start stops at 0. The id
    // moves on to 4: a release does not hand old ids back.
    EXPECT_EQ(third.linkSlot, 0);
    EXPECT_EQ(third.engineId, 4);
}

TEST(LinkTableClaim, TheSixtyFifthEngineGetsNoPlaceAndSeesNoPeers)
{
    auto table = freshTable();
    // Each member starts from its default values, so all 64 claims ask for a new place and end up
    // in places 0 to 63 in order.
    std::array<Member, linkSlotCount> held {};
    for (auto& member : held)
        claimLinkSlot(*table, member.linkSlot, member.engineId, 1, t0);
    for (auto& member : held)
        publishLinkLevels(*table, member.linkSlot, levelsOf(-50.0f), t0);

    Member late;
    claimLinkSlot(*table, late.linkSlot, late.engineId, 1, t0);
    EXPECT_EQ(late.linkSlot, -1);
    EXPECT_EQ(late.engineId, 0);
    // A claim that finds no room must leave the counter at 64, so it uses up no id.
    EXPECT_EQ(table->idCounter, linkSlotCount);

    std::array<LinkRecord, maxLinkPeers> records {};
    std::array<int32_t, maxLinkPeers> places {};
    // All 64 holders have just published under number 1, so the zero here comes from the reader's
    // place being -1 and not from a lack of live slots.
    EXPECT_EQ(readLivePeers(*table, late.linkSlot, 1, t0, records, places), 0);
    // A holder sees the other 63.
    EXPECT_EQ(readLivePeers(*table, held[5].linkSlot, 1, t0, records, places), maxLinkPeers);
    // The reader sits in place 5 and is skipped: entry 4 is still place 4, while entry 5 is
    // already place 6.
    EXPECT_EQ(places[4], 4);
    EXPECT_EQ(places[5], 6);
}

TEST(LinkTableReading, APeerIsLiveFromItsFirstPublishFor250Ms)
{
    // Clock values around the 32-bit wrap as well: ages are unsigned differences.
    for (const uint32_t start : { t0, 0xFFFFFF00u })
    {
        SCOPED_TRACE(start);
        auto table = freshTable();
        Member reader, peer, elsewhere;
        claimLinkSlot(*table, reader.linkSlot, reader.engineId, 3, start);
        claimLinkSlot(*table, peer.linkSlot, peer.engineId, 3, start);
        claimLinkSlot(*table, elsewhere.linkSlot, elsewhere.engineId, 2, start);

        // The claim's stamp is 1000 ms old at this moment, so the age test alone rules the peer
        // out.
        EXPECT_FALSE(isLivePeer(*table, peer.linkSlot, reader.linkSlot, 3, start)) << "live before its first publish";
        publishLinkLevels(*table, peer.linkSlot, levelsOf(-60.0f), start);
        publishLinkLevels(*table, elsewhere.linkSlot, levelsOf(-30.0f), start);
        publishLinkLevels(*table, reader.linkSlot, levelsOf(-20.0f), start);

        // The limit is inclusive: an age of 250 ms is live and 251 ms is not.
        EXPECT_TRUE(isLivePeer(*table, peer.linkSlot, reader.linkSlot, 3, start + 250));
        EXPECT_FALSE(isLivePeer(*table, peer.linkSlot, reader.linkSlot, 3, start + 251));
        EXPECT_FALSE(isLivePeer(*table, reader.linkSlot, reader.linkSlot, 3, start)) << "its own place";
        EXPECT_FALSE(isLivePeer(*table, elsewhere.linkSlot, reader.linkSlot, 3, start)) << "another number";

        std::array<LinkRecord, maxLinkPeers> records {};
        std::array<int32_t, maxLinkPeers> places {};
        // Three slots have fresh stamps, but the reader's own and the one under number 2 are left
        // out, so one record remains.
        ASSERT_EQ(readLivePeers(*table, reader.linkSlot, 3, start + 100, records, places), 1);
        EXPECT_EQ(places[0], peer.linkSlot);
        EXPECT_EQ(records[0].engineId, peer.engineId);
        for (int i = 0; i < linkLevelCount; ++i)
            EXPECT_EQ(records[0].levels.values[i], -60.0f + static_cast<float>(i));
        EXPECT_EQ(readLivePeers(*table, reader.linkSlot, 3, start + 251, records, places), 0);

        // Released: gone at once, whatever its stamp says.
        releaseLinkSlot(*table, peer.linkSlot);
        EXPECT_EQ(readLivePeers(*table, reader.linkSlot, 3, start + 100, records, places), 0);
    }
}
