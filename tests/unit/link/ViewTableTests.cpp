/*
 * Exercises the table of view slots through the functions that initialise it, claim and release
 * slots, judge whether a slot is live and write its meter ring. Slot words are read by byte offset
 * and compared with wordRows, so one table drives the checks after initialisation, after a claim
 * and after a release. The claim and release tests first fill the slot with a non-zero byte
 * pattern, which makes a word that the step failed to write stand out. The remaining tests cover
 * the limits: places out of range, a full table, clock and counter wrap-around, and a name lock
 * that is contended or stuck.
 */
#include "link/ViewTable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace quillane;

namespace
{
// Every 32-bit word of a slot with its value after initialisation, after a
// claim and after a release; nullopt: the step leaves the word as it was.
struct WordRow
{
    const char* name;
    // Bytes from the start of ViewSlot, written as literals. They pin the layout: a member that
    // moves is read from the wrong place until its row changes too.
    std::size_t offset;
    int32_t start;
    // An empty value is resolved with value_or against a copy of the slot taken before the step.
    // After a claim on a dirtied slot, meterWriteCount must therefore still read 0x5A5A5A5A.
    std::optional<int32_t> claim;
    std::optional<int32_t> release;
};

constexpr std::optional<int32_t> kept = std::nullopt;

// The meter ring and the two texts have no row here; the tests compare them separately.
const WordRow wordRows[] = {
    { "inUse", 0, 0, 1, 0 },
    { "slotId", 4, 0, 42, kept }, // the claim test hands out id 41 + 1
    { "activeLinkGroup", 8, 0, 0, 0 },
    { "audioHeartbeatMs", 12, 0, 0, kept },
    { "meterWriteCount", 16, 0, kept, kept },
    { "linkGroupRequest", 20, -1, -1, -1 },
    { "cleanRequest", 24, -1, -1, -1 },
    { "cleanDeltaRequest", 28, 0, 0, 0 },
    { "cleanRequestMs", 32, 0, 0, kept },
    { "cleanTenths", 36, 1000, 1000, kept },
    { "timerHeartbeatMs", 40, 0, 0, kept },
    { "rustleRequest", 44, -1, -1, -1 },
    { "bypassRequest", 48, -1, -1, -1 },
    { "chosenLinkGroup", 52, 0, 0, 0 },
    { "publishedOrder", 56, 0, 0, 0 },
    { "orderRequest", 60, -1, -1, -1 },
    { "renamePending", 64, 0, 0, 0 },
    { "muted", 68, 0, 0, 0 },
    { "muteRequest", 72, -1, -1, -1 },
    { "weightDb", 76, 0, 0, 0 },
    { "bypassed", 80, 0, 0, 0 },
    { "weightRequest", 84, -100, -100, -100 },
    { "safeguardDepthDb", 88, -24, -24, -24 },
    { "depthRequest", 92, 0, 0, 0 },
    { "trackColour", 928, 0, 0, 0 },
};

constexpr int32_t dirtyWord = 0x5A5A5A5A;

// Copies the bytes out with memcpy, so the read is well defined whatever 32-bit type the member
// has; an unsigned or float member is compared by its bit pattern.
int32_t wordAt(const ViewSlot& slot, std::size_t offset)
{
    int32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const char*>(&slot) + offset, sizeof(value));
    return value;
}

struct FreshTable : ::testing::Test
{
    std::unique_ptr<ViewTable> table = std::make_unique<ViewTable>();
    // The member initialiser has already allocated the table when this body runs, so each test
    // starts from a freshly initialised one.
    FreshTable() { initViewTable(*table); }

    // A slot as a previous owner might leave it: every byte set, texts without a NUL.
    void dirty(int place, int32_t inUse)
    {
        auto& slot = table->slots[place];
        std::memset(&slot, 0x5A, sizeof(slot));
        // The pattern would read as a non-zero inUse, so the caller states the real one: 0 lets a
        // claim take the slot, 1 makes it look owned.
        slot.inUse = inUse;
    }
};
} // namespace

TEST_F(FreshTable, EverySlotHoldsItsStartValues)
{
    EXPECT_EQ(table->idCounter, 0);
    EXPECT_EQ(table->nameLock, 0);
    for (int place = 0; place < viewSlotCount; ++place)
    {
        const auto& slot = table->slots[place];
        for (const auto& row : wordRows)
            EXPECT_EQ(wordAt(slot, row.offset), row.start) << row.name << " at place " << place;
        for (const auto& point : slot.meterRing)
        {
            EXPECT_EQ(point.inDb, -100.0f);
            EXPECT_EQ(point.outDb, -100.0f);
            EXPECT_EQ(point.gain, 0.0f);
        }
        // Initialisation must clear the texts to their last byte; the claim and release tests
        // below ask only for a NUL in front, which already makes a text empty.
        for (std::size_t i = 0; i < slotTextBytes; ++i)
        {
            EXPECT_EQ(slot.displayName[i], '\0');
            EXPECT_EQ(slot.renameText[i], '\0');
        }
    }
}

TEST_F(FreshTable, ClaimSetsEveryPublishedAndRequestWordAndKeepsTheMeters)
{
    dirty(0, 0);
    // A copy, not a reference: it keeps the dirtied words for the rows marked as kept and for the
    // meter comparison at the end.
    const auto before = table->slots[0];
    // The claim raises the counter before using it, so 41 here gives slot id 42, the value in the
    // slotId row.
    table->idCounter = 41;

    ASSERT_EQ(claimViewSlot(*table), 0);

    const auto& slot = table->slots[0];
    for (const auto& row : wordRows)
        EXPECT_EQ(wordAt(slot, row.offset), row.claim.value_or(wordAt(before, row.offset))) << row.name;
    EXPECT_EQ(table->idCounter, 42);
    EXPECT_EQ(table->nameLock, 0);
    EXPECT_EQ(slot.displayName[0], '\0');
    EXPECT_EQ(slot.renameText[0], '\0');
    EXPECT_EQ(std::memcmp(slot.meterRing, before.meterRing, sizeof(slot.meterRing)), 0);
}

TEST_F(FreshTable, ReleaseRestoresTheNoneValuesAndFreesTheSlotLast)
{
    dirty(3, 1);
    // Taken after dirty and before the release, so slotId and the heartbeat words must come back
    // as the pattern rather than as zero.
    const auto before = table->slots[3];

    releaseViewSlot(*table, 3);

    const auto& slot = table->slots[3];
    for (const auto& row : wordRows)
        EXPECT_EQ(wordAt(slot, row.offset), row.release.value_or(wordAt(before, row.offset))) << row.name;
    EXPECT_EQ(table->nameLock, 0);
    EXPECT_EQ(slot.displayName[0], '\0');
    EXPECT_EQ(slot.renameText[0], '\0');
    EXPECT_EQ(std::memcmp(slot.meterRing, before.meterRing, sizeof(slot.meterRing)), 0);
}

TEST_F(FreshTable, ReleaseOfNoPlaceChangesNothing)
{
    claimViewSlot(*table);
    // Copied after a claim, so the table holds a used slot that a stray release would visibly
    // change.
    const auto before = std::make_unique<ViewTable>(*table);
    // The values lie on both sides of the valid range 0 to viewSlotCount - 1; viewSlotCount itself
    // is the first place past the end.
    for (const int place : { -1, -64, viewSlotCount, 1000 })
    {
        releaseViewSlot(*table, place);
        EXPECT_EQ(std::memcmp(table.get(), before.get(), sizeof(ViewTable)), 0) << "place " << place;
    }
}

TEST_F(FreshTable, ClaimsTakeTheLowestFreePlaceWithEverGrowingIds)
{
    struct Step
    {
        int release; // place to release first, -1 for none
        int place;   // expected place of the claim
        int32_t id;  // expected slot id
    };
    // Place and id move independently. After the fourth claim places 0, 1 and 2 are taken;
    // releasing 1 makes the fifth claim return place 1 again, but with id 5 instead of the old 3.
    const Step steps[] = {
        { -1, 0, 1 }, // first claim of a process
        { 0, 0, 2 },  // the place comes back, the id does not
        { -1, 1, 3 },
        { -1, 2, 4 },
        { 1, 1, 5 }, // a hole is filled before the end
    };
    for (const auto& step : steps)
    {
        // A release of -1 changes nothing, so steps that only claim need no branch here.
        releaseViewSlot(*table, step.release);
        const int place = claimViewSlot(*table);
        // Stops the test on a wrong place, because the next line uses it as an index.
        ASSERT_EQ(place, step.place);
        EXPECT_EQ(table->slots[place].slotId, step.id);
    }
}

TEST_F(FreshTable, The65thClaimFindsNoPlaceAndSpendsNoId)
{
    for (int expected = 0; expected < viewSlotCount; ++expected)
        ASSERT_EQ(claimViewSlot(*table), expected);
    EXPECT_EQ(table->idCounter, 64);

    EXPECT_EQ(claimViewSlot(*table), -1);
    // A failed claim must leave the counter alone; otherwise ids would be used up while the table
    // is full.
    EXPECT_EQ(table->idCounter, 64);
}

TEST(ViewSlotLiveness, HeartbeatAgesDecide)
{
    struct Row
    {
        const char* what;
        int32_t inUse;
        uint32_t now;
        uint32_t audioHeartbeatMs;
        uint32_t timerHeartbeatMs;
        bool live;
    };
    const uint32_t t = 1'000'000;
    // One fresh heartbeat is enough: audio counts up to and including 500 ms, the timer up to and
    // including 3000 ms. Ages are unsigned 32-bit differences, so 0x40 - 0xFFFFFF00 gives 0x140,
    // or 320 ms, and 0x400 - 0xFFFFFC00 gives 2048 ms. A stamp 10 ms ahead of now wraps to
    // 4294967286 and counts as stale.
    const Row rows[] = {
        { "free slot with fresh heartbeats", 0, t, t, t, false },
        { "audio 600 ms, timer 2900 ms", 1, t, t - 600, t - 2900, true },
        { "audio 600 ms, timer 3001 ms", 1, t, t - 600, t - 3001, false },
        { "audio exactly 500 ms", 1, t, t - 500, 0, true },
        { "audio 501 ms, timer stopped", 1, t, t - 501, 0, false },
        { "timer exactly 3000 ms", 1, t, 0, t - 3000, true },
        { "claimed, no heartbeat yet", 1, t, 0, 0, false },
        { "audio stamped before the clock wrapped", 1, 0x40u, 0xFFFFFF00u, 0, true },
        { "timer stamped before the clock wrapped", 1, 0x400u, 0, 0xFFFFFC00u, true },
        { "audio stamp ahead of now counts as very old", 1, t, t + 10, 0, false },
    };
    ViewSlot slot {};
    for (const auto& row : rows)
    {
        slot.inUse = row.inUse;
        slot.audioHeartbeatMs = row.audioHeartbeatMs;
        slot.timerHeartbeatMs = row.timerHeartbeatMs;
        EXPECT_EQ(isLiveSlot(slot, row.now), row.live) << row.what;
    }
}

TEST(ViewSlotMeterRing, PointNSitsAtPlaceNModulo64)
{
    ViewSlot slot {};
    resetViewSlot(slot);
    // The three fields differ for n above zero, so swapped or mixed-up fields would be noticed.
    const auto pointFor = [](uint32_t n) { return MeterPoint { float(n), -float(n), float(n) / 100.0f }; };
    for (uint32_t n = 0; n < 70; ++n)
        publishMeterPoint(slot, pointFor(n));

    EXPECT_EQ(meterPointCount(slot), 70u);
    // Of 70 points the ring keeps the last 64. Points 64 to 69 went to places 0 to 5 and replaced
    // points 0 to 5, so 6 is the oldest one that can still be read.
    for (uint32_t n = 6; n < 70; ++n)
    {
        const auto point = meterPointAt(slot, n);
        EXPECT_EQ(point.inDb, float(n));
        EXPECT_EQ(point.outDb, -float(n));
        EXPECT_EQ(point.gain, float(n) / 100.0f);
    }
    EXPECT_EQ(slot.meterRing[5].inDb, 69.0f); // overwritten by point 69
    EXPECT_EQ(slot.meterRing[6].inDb, 6.0f);  // not yet
}

TEST(ViewSlotMeterRing, CountWrapsAround32Bits)
{
    ViewSlot slot {};
    // Point 0xFFFFFFFF belongs at place 63, and the count then wraps to 0. As 2^32 is a multiple
    // of 64, the next point goes to place 0 and the ring order has no break.
    slot.meterWriteCount = 0xFFFFFFFFu;
    publishMeterPoint(slot, { -3.0f, -4.0f, 0.5f });
    EXPECT_EQ(meterPointCount(slot), 0u);
    EXPECT_EQ(slot.meterRing[63].inDb, -3.0f);
    EXPECT_EQ(meterPointAt(slot, 0xFFFFFFFFu).outDb, -4.0f);
}

TEST_F(FreshTable, NameLockKeepsTwoWritersApart)
{
    constexpr int rounds = 20'000;
    int counter = 0; // plain on purpose: only the lock protects it
    std::latch start(2);
    const auto work = [&] {
        start.arrive_and_wait();
        for (int i = 0; i < rounds; ++i)
        {
            const ScopedViewTableLock lock(*table);
            if (! lock.isHeld())
            {
                // Undoes the loop's increment, so a failed try costs no round and the final sum is
                // exactly 40,000.
                --i; // a holder descheduled on a busy machine: try again
                continue;
            }
            const int seen = counter;
            // Hold the value a moment, as a text copy would, so a second writer
            // without the lock would overwrite it.
            std::this_thread::yield();
            counter = seen + 1;
        }
    };
    std::thread first(work);
    std::thread second(work);
    first.join();
    second.join();

    EXPECT_EQ(counter, 2 * rounds);
    EXPECT_EQ(table->nameLock, 0);
}

TEST_F(FreshTable, StuckNameLockIsWaitedForBrieflyThenTakenOverWhenStale)
{
    for (const int32_t stuck : { 1, 0x5A5A5A5A, -7 })
    {
        // Values other than 1 stand for a corrupted word: the lock must treat anything non-zero as
        // held.
        SCOPED_TRACE(stuck);
        table->nameLock = stuck;
        // A few bounded tries while the word stays set: each one gives up.
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(ScopedViewTableLock(*table).isHeld());
        // A lock that was not obtained must not clear the word when it is destroyed, since the
        // word belongs to someone else.
        EXPECT_EQ(table->nameLock, stuck);

        // Held far longer than any holder needs: the next try takes it over,
        // and the word is sane again afterwards.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        {
            const ScopedViewTableLock lock(*table);
            EXPECT_TRUE(lock.isHeld());
            // Taking over writes the ordinary held value, whatever was stuck there before.
            EXPECT_EQ(table->nameLock, 1);
        }
        EXPECT_EQ(table->nameLock, 0);
        EXPECT_TRUE(ScopedViewTableLock(*table).isHeld());
    }
}

TEST_F(FreshTable, ClaimAndReleaseWorkWhileTheNameLockIsStuck)
{
    const int place = claimViewSlot(*table);
    ASSERT_GE(place, 0);
    // Gives the release a name to clear, so the empty text below proves that it was cleared
    // without the lock.
    std::strcpy(table->slots[place].displayName, "old name");
    table->nameLock = 1;
    releaseViewSlot(*table, place);
    EXPECT_EQ(table->slots[place].inUse, 0);
    EXPECT_EQ(table->slots[place].displayName[0], '\0');
    // The place is usable again at once, although the name lock has been set all along.
    EXPECT_EQ(claimViewSlot(*table), place);
    table->nameLock = 0;
}
