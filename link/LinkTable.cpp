/*
 * Lets engines in one process exchange levels through a fixed table of slots, using atomic words
 * instead of a lock. An engine claims a slot, publishes into it on each hop, reads the slots of
 * live peers in its group, and releases its own at the end. The time stamp ties this together: it
 * is written after the levels and checked before they are read, and its age decides whether a slot
 * counts as live.
 */
#include "link/LinkTable.h"

#include "link/SharedSegment.h"

#include <cstring>

namespace quillane
{
namespace
{
// Stands in for the shared segment when none can be had; zero-filled at load
// and never passed through initLinkTable.
LinkTable fallbackLinkTable {};

void initialiseLinkBlock(void* block) noexcept
{
    initLinkTable(*static_cast<LinkTable*>(block));
}
} // namespace

void initLinkTable(LinkTable& table) noexcept
{
    std::memset(&table, 0, sizeof(table));
    for (auto& slot : table.slots)
        resetLinkSlot(slot);
    table.idCounter = 0;
}

void resetLinkSlot(LinkSlot& slot) noexcept
{
    std::memset(&slot, 0, sizeof(slot));
    slot.reserved[linkReservedOneA] = 1.0f;
    slot.reserved[linkReservedOneB] = 1.0f;
}

namespace
{
bool isPlace(int32_t place) noexcept
{
    return place >= 0 && place < linkSlotCount;
}

void storeRestingLevels(LinkSlot& slot) noexcept
{
    // Figures 0 to 13 rest at -140; the last two, gate power and weight, rest at 0.
    for (int i = 0; i < linkLevelCount; ++i)
        word(slot.levels.values[i]).store(i < linkLevel::gatePower ? -140.0f : 0.0f, std::memory_order_relaxed);
}
} // namespace

void claimLinkSlot(LinkTable& table, int32_t& linkSlot, int32_t& engineId, int32_t group, uint32_t nowMs) noexcept
{
    if (! isPlace(linkSlot))
    {
        linkSlot = -1;
        for (int place = 0; place < linkSlotCount; ++place)
        {
            int32_t expected = 0;
            // When several engines try for the same free place, the exchange succeeds for one, and
            // the others move on to the next place.
            if (word(table.slots[place].inUse).compare_exchange_strong(expected, 1))
            {
                linkSlot = place;
                break;
            }
        }
        if (linkSlot < 0)
            return;
    }

    auto& slot = table.slots[linkSlot];
    // fetch_add returns the old count, so the first id from a zeroed counter is 1. A kept place
    // gets a new id as well.
    engineId = word(table.idCounter).fetch_add(1) + 1;
    word(slot.engineId).exchange(engineId);
    storeRestingLevels(slot);
    // With nowMs 400 this wraps to 4294966696, and the unsigned age still comes out as 1000, well
    // over the 250 ms limit.
    word(slot.stampMs).exchange(nowMs - linkClaimAgeMs);
    word(slot.linkGroup).exchange(group);
}

void releaseLinkSlot(LinkTable& table, int32_t& linkSlot) noexcept
{
    if (! isPlace(linkSlot))
        return;
    auto& slot = table.slots[linkSlot];
    // The group must go first: once inUse is 0 another engine can claim the place, and a later
    // store here would wipe its group.
    word(slot.linkGroup).exchange(0);
    word(slot.inUse).exchange(0);
    linkSlot = -1;
}

void publishLinkLevels(LinkTable& table, int32_t linkSlot, const LinkLevels& levels, uint32_t nowMs) noexcept
{
    if (! isPlace(linkSlot))
        return;
    auto& slot = table.slots[linkSlot];
    for (int i = 0; i < linkLevelCount; ++i)
        word(slot.levels.values[i]).store(levels.values[i], std::memory_order_relaxed);
    word(slot.stampMs).store(nowMs, std::memory_order_release);
}

bool isLivePeer(LinkTable& table, int place, int32_t linkSlot, int32_t group, uint32_t nowMs) noexcept
{
    if (! isPlace(place) || place == linkSlot)
        return false;
    auto& slot = table.slots[place];
    if (word(slot.inUse).load(std::memory_order_relaxed) == 0
        || word(slot.linkGroup).load(std::memory_order_relaxed) != group)
        return false;
    // Unsigned subtraction carries the age across the wrap: stamp 4294967200 and nowMs 100 give
    // 196 ms, which is live.
    return nowMs - word(slot.stampMs).load(std::memory_order_acquire) <= linkLiveMs;
}

int readLivePeers(LinkTable& table, int32_t linkSlot, int32_t group, uint32_t nowMs,
                  std::array<LinkRecord, maxLinkPeers>& records, std::array<int32_t, maxLinkPeers>& places) noexcept
{
    if (! isPlace(linkSlot))
        return 0;
    int count = 0;
    for (int place = 0; place < linkSlotCount && count < maxLinkPeers; ++place)
    {
        if (! isLivePeer(table, place, linkSlot, group, nowMs))
            continue;
        auto& slot = table.slots[place];
        auto& record = records[static_cast<std::size_t>(count)];
        // Relaxed loads are enough here, because the acquire load of the stamp in isLivePeer
        // already makes the figures published with it visible.
        for (int i = 0; i < linkLevelCount; ++i)
            record.levels.values[i] = word(slot.levels.values[i]).load(std::memory_order_relaxed);
        record.engineId = word(slot.engineId).load(std::memory_order_relaxed);
        places[static_cast<std::size_t>(count)] = place;
        ++count;
    }
    return count;
}

LinkTable* openLinkTable()
{
    void* block = openSharedSegment(tableSegmentName("Link", sizeof(LinkTable)), sizeof(LinkTable), initialiseLinkBlock);
    return block != nullptr ? static_cast<LinkTable*>(block) : &fallbackLinkTable;
}

LinkTable& linkTable()
{
    // Initialised once, even when threads race to get here. The outcome is final, so a fallback
    // block is not swapped for a shared one later.
    static LinkTable* const table = openLinkTable();
    return *table;
}
} // namespace quillane
