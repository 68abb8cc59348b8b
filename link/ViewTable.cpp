#include "link/ViewTable.h"

#include "link/SharedSegment.h"
#include "platform/MonotonicClock.h"
#include "platform/ThreadYield.h"

#include <atomic>
#include <chrono>

#include <cstring>

namespace quillane
{
namespace
{
// Stands in for the shared segment when none can be had. It is zero-filled when
// the module loads and is never passed through initViewTable: claims set every
// word readers use before a slot turns live.
ViewTable fallbackViewTable {};

void initialiseViewBlock(void* block) noexcept
{
    initViewTable(*static_cast<ViewTable*>(block));
}

// How long a caller waits for the name lock, and how long the lock may be seen
// held before it counts as stale (see tryLockViewTable).
constexpr auto nameLockWait = std::chrono::milliseconds(2);
constexpr uint32_t nameLockStaleMs = 500;

// When this module copy first failed to take the name lock, with the low bit set
// (0 = no failure since the last success).
std::atomic<uint32_t> nameLockStuckSinceMs { 0 };

ViewSlot& slotAt(ViewTable& table, int place) noexcept
{
    return table.slots[place];
}

void clearTexts(ViewTable& table, ViewSlot& slot) noexcept
{
    // A slot being claimed or released is shown by nobody, so its texts are
    // cleared whether the lock could be had or not (a stuck lock must not leave
    // the previous holder's name on a new instance).
    const ScopedViewTableLock lock(table);
    slot.displayName[0] = '\0';
    slot.renameText[0] = '\0';
    slot.trackColour = 0;
}
} // namespace

void initViewTable(ViewTable& table) noexcept
{
    std::memset(&table, 0, sizeof(table));
    for (auto& slot : table.slots)
        resetViewSlot(slot);
    table.idCounter = 0;
    table.nameLock = 0;
}

void resetViewSlot(ViewSlot& slot) noexcept
{
    std::memset(&slot, 0, sizeof(slot));
    slot.linkGroupRequest = noRequest;
    slot.cleanRequest = noRequest;
    slot.cleanTenths = startCleanTenths;
    slot.rustleRequest = noRequest;
    slot.bypassRequest = noRequest;
    slot.orderRequest = noRequest;
    slot.muteRequest = noRequest;
    slot.weightRequest = noWeightRequest;
    slot.safeguardDepthDb = startSafeguardDepthDb;
    for (auto& point : slot.meterRing)
        point = { silentMeterDb, silentMeterDb, 0.0f };
}

ViewTable* openViewTable()
{
    void* block = openSharedSegment(tableSegmentName("View", sizeof(ViewTable)), sizeof(ViewTable), initialiseViewBlock);
    return block != nullptr ? static_cast<ViewTable*>(block) : &fallbackViewTable;
}

ViewTable& viewTable()
{
    static ViewTable* const table = openViewTable();
    return *table;
}

int claimViewSlot(ViewTable& table) noexcept
{
    int place = -1;
    for (int candidate = 0; candidate < viewSlotCount; ++candidate)
    {
        int32_t expected = 0;
        if (word(slotAt(table, candidate).inUse).compare_exchange_strong(expected, 1))
        {
            place = candidate;
            break;
        }
    }
    if (place < 0)
        return -1;

    auto& slot = slotAt(table, place);
    // The previous owner's id goes first: until the new id is stored last, no
    // command addressed to the old owner can reach this one.
    word(slot.slotId).exchange(0);

    // Every word readers use, in byte order; the meter ring and its count keep
    // what the previous owner left.
    word(slot.activeLinkGroup).exchange(0);
    word(slot.audioHeartbeatMs).exchange(0);
    word(slot.linkGroupRequest).exchange(noRequest);
    word(slot.cleanRequest).exchange(noRequest);
    word(slot.cleanDeltaRequest).exchange(0);
    word(slot.cleanRequestMs).exchange(0);
    word(slot.cleanTenths).exchange(startCleanTenths);
    word(slot.timerHeartbeatMs).exchange(0);
    word(slot.rustleRequest).exchange(noRequest);
    word(slot.bypassRequest).exchange(noRequest);
    word(slot.chosenLinkGroup).exchange(0);
    word(slot.publishedOrder).exchange(0);
    word(slot.orderRequest).exchange(noRequest);
    word(slot.renamePending).exchange(0);
    word(slot.muted).exchange(0);
    word(slot.muteRequest).exchange(noRequest);
    word(slot.weightDb).exchange(0);
    word(slot.bypassed).exchange(0);
    word(slot.weightRequest).exchange(noWeightRequest);
    word(slot.safeguardDepthDb).exchange(startSafeguardDepthDb);
    word(slot.depthRequest).exchange(0);

    clearTexts(table, slot);

    word(slot.slotId).exchange(word(table.idCounter).fetch_add(1) + 1);
    return place;
}

void releaseViewSlot(ViewTable& table, int place) noexcept
{
    if (place < 0 || place >= viewSlotCount)
        return;

    auto& slot = slotAt(table, place);
    word(slot.activeLinkGroup).exchange(0);
    word(slot.linkGroupRequest).exchange(noRequest);
    word(slot.cleanRequest).exchange(noRequest);
    word(slot.cleanDeltaRequest).exchange(0);
    word(slot.rustleRequest).exchange(noRequest);
    word(slot.bypassRequest).exchange(noRequest);
    word(slot.chosenLinkGroup).exchange(0);
    word(slot.publishedOrder).exchange(0);
    word(slot.orderRequest).exchange(noRequest);
    word(slot.renamePending).exchange(0);
    word(slot.muted).exchange(0);
    word(slot.muteRequest).exchange(noRequest);
    word(slot.weightDb).exchange(0);
    word(slot.weightRequest).exchange(noWeightRequest);
    word(slot.bypassed).exchange(0);
    word(slot.safeguardDepthDb).exchange(startSafeguardDepthDb);
    word(slot.depthRequest).exchange(0);

    clearTexts(table, slot);

    word(slot.inUse).exchange(0);
}

bool tryLockViewTable(ViewTable& table) noexcept
{
    auto lockWord = word(table.nameLock);
    const auto deadline = std::chrono::steady_clock::now() + nameLockWait;
    int32_t seen = 0;
    for (;;)
    {
        int32_t expected = 0;
        if (lockWord.compare_exchange_strong(expected, 1))
        {
            nameLockStuckSinceMs.store(0);
            return true;
        }
        seen = expected;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        yieldThread();
    }

    // Not had within the wait. The first failure starts the stale clock; any
    // success stops it.
    const uint32_t now = monotonicMillis() | 1u;
    uint32_t since = nameLockStuckSinceMs.load();
    if (since == 0)
    {
        nameLockStuckSinceMs.compare_exchange_strong(since, now);
        return false;
    }
    if (now - since < nameLockStaleMs)
        return false;
    if (! lockWord.compare_exchange_strong(seen, 1))
        return false;
    nameLockStuckSinceMs.store(0);
    return true;
}

void unlockViewTable(ViewTable& table) noexcept
{
    word(table.nameLock).store(0, std::memory_order_release);
}

bool isLiveSlot(ViewSlot& slot, uint32_t now) noexcept
{
    if (word(slot.inUse).load() == 0)
        return false;
    const uint32_t audioAge = now - word(slot.audioHeartbeatMs).load(std::memory_order_relaxed);
    const uint32_t timerAge = now - word(slot.timerHeartbeatMs).load(std::memory_order_relaxed);
    return audioAge <= audioHeartbeatLimitMs || timerAge <= timerHeartbeatLimitMs;
}

void publishMeterPoint(ViewSlot& slot, const MeterPoint& point) noexcept
{
    const uint32_t n = word(slot.meterWriteCount).load(std::memory_order_relaxed);
    auto& entry = slot.meterRing[n % meterRingLength];
    word(entry.inDb).store(point.inDb, std::memory_order_relaxed);
    word(entry.outDb).store(point.outDb, std::memory_order_relaxed);
    word(entry.gain).store(point.gain, std::memory_order_relaxed);
    word(slot.meterWriteCount).store(n + 1, std::memory_order_release);
}

uint32_t meterPointCount(ViewSlot& slot) noexcept
{
    return word(slot.meterWriteCount).load(std::memory_order_acquire);
}

MeterPoint meterPointAt(ViewSlot& slot, uint32_t n) noexcept
{
    auto& entry = slot.meterRing[n % meterRingLength];
    return { word(entry.inDb).load(std::memory_order_relaxed), word(entry.outDb).load(std::memory_order_relaxed),
             word(entry.gain).load(std::memory_order_relaxed) };
}
} // namespace quillane
