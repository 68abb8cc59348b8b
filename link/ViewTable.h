#pragma once

#include "link/SharedWord.h"
#include "link/SlotText.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quillane
{
// The process-wide View table: every processor in the host process publishes
// its state into its own slot, and every editor reads all slots and posts
// commands into them. The layout is fixed byte for byte: its size is part of
// the shared segment's name, and every copy of the module in the process must
// agree on it.

inline constexpr int viewSlotCount = 64;
inline constexpr int meterRingLength = 64;

// The values a request word holds while no command is waiting. cleanDeltaRequest,
// depthRequest and renamePending wait at 0.
inline constexpr int32_t noRequest = -1;
inline constexpr int32_t noWeightRequest = -100;

inline constexpr int32_t startCleanTenths = 1000;
inline constexpr int32_t startSafeguardDepthDb = -24;
inline constexpr float silentMeterDb = -100.0f;

// One meter point: input and output peak level in dB since the previous point
// (-100 for silence) and the Automix gain at that moment.
struct MeterPoint
{
    float inDb;
    float outDb;
    float gain;
};

struct ViewSlot
{
    int32_t inUse;
    int32_t slotId;
    int32_t activeLinkGroup;
    uint32_t audioHeartbeatMs;
    uint32_t meterWriteCount;
    int32_t linkGroupRequest;
    int32_t cleanRequest;
    int32_t cleanDeltaRequest;
    uint32_t cleanRequestMs;
    int32_t cleanTenths;
    uint32_t timerHeartbeatMs;
    int32_t rustleRequest;
    int32_t bypassRequest;
    int32_t chosenLinkGroup;
    int32_t publishedOrder;
    int32_t orderRequest;
    int32_t renamePending;
    int32_t muted;
    int32_t muteRequest;
    int32_t weightDb;
    int32_t bypassed;
    int32_t weightRequest;
    int32_t safeguardDepthDb;
    int32_t depthRequest;
    MeterPoint meterRing[meterRingLength];
    // Guarded by the table's name lock, like trackColour and renameText.
    SlotTextField displayName;
    uint32_t trackColour;
    SlotTextField renameText;
};

struct ViewTable
{
    ViewSlot slots[viewSlotCount];
    int32_t idCounter;
    int32_t nameLock;
};

static_assert(std::is_trivially_copyable_v<ViewTable> && std::is_standard_layout_v<ViewTable>);

static_assert(sizeof(MeterPoint) == 12);
static_assert(offsetof(MeterPoint, inDb) == 0);
static_assert(offsetof(MeterPoint, outDb) == 4);
static_assert(offsetof(MeterPoint, gain) == 8);

static_assert(sizeof(ViewSlot) == 996);
static_assert(alignof(ViewSlot) == 4);
static_assert(offsetof(ViewSlot, inUse) == 0);
static_assert(offsetof(ViewSlot, slotId) == 4);
static_assert(offsetof(ViewSlot, activeLinkGroup) == 8);
static_assert(offsetof(ViewSlot, audioHeartbeatMs) == 12);
static_assert(offsetof(ViewSlot, meterWriteCount) == 16);
static_assert(offsetof(ViewSlot, linkGroupRequest) == 20);
static_assert(offsetof(ViewSlot, cleanRequest) == 24);
static_assert(offsetof(ViewSlot, cleanDeltaRequest) == 28);
static_assert(offsetof(ViewSlot, cleanRequestMs) == 32);
static_assert(offsetof(ViewSlot, cleanTenths) == 36);
static_assert(offsetof(ViewSlot, timerHeartbeatMs) == 40);
static_assert(offsetof(ViewSlot, rustleRequest) == 44);
static_assert(offsetof(ViewSlot, bypassRequest) == 48);
static_assert(offsetof(ViewSlot, chosenLinkGroup) == 52);
static_assert(offsetof(ViewSlot, publishedOrder) == 56);
static_assert(offsetof(ViewSlot, orderRequest) == 60);
static_assert(offsetof(ViewSlot, renamePending) == 64);
static_assert(offsetof(ViewSlot, muted) == 68);
static_assert(offsetof(ViewSlot, muteRequest) == 72);
static_assert(offsetof(ViewSlot, weightDb) == 76);
static_assert(offsetof(ViewSlot, bypassed) == 80);
static_assert(offsetof(ViewSlot, weightRequest) == 84);
static_assert(offsetof(ViewSlot, safeguardDepthDb) == 88);
static_assert(offsetof(ViewSlot, depthRequest) == 92);
static_assert(offsetof(ViewSlot, meterRing) == 96);
static_assert(offsetof(ViewSlot, displayName) == 864);
static_assert(offsetof(ViewSlot, trackColour) == 928);
static_assert(offsetof(ViewSlot, renameText) == 932);

static_assert(sizeof(ViewTable) == 63752);
static_assert(offsetof(ViewTable, slots) == 0);
static_assert(offsetof(ViewTable, idCounter) == 63744);
static_assert(offsetof(ViewTable, nameLock) == 63748);

// Start values of a freshly created table: every slot reset, counter and lock 0.
// Plain stores: nobody else sees the block yet.
void initViewTable(ViewTable& table) noexcept;

// Start values of one slot: requests at their none values, cleanTenths 1000,
// safeguardDepthDb -24, every meter point {-100, -100, 0}, texts and colour
// cleared, every other word 0.
void resetViewSlot(ViewSlot& slot) noexcept;

// Opens the process's View table, or the module's zero-filled block when no
// shared segment can be had. Never null. Users go through viewTable().
ViewTable* openViewTable();

// The process-wide View table, opened on first use; the same table for the
// rest of the process.
ViewTable& viewTable();

// Takes the first free slot (place 0 upwards) and gives it a new slot id.
// Returns the place, or -1 when all 64 are taken.
int claimViewSlot(ViewTable& table) noexcept;

// Returns a claimed slot to the table; nothing for a negative place.
void releaseViewSlot(ViewTable& table, int place) noexcept;

// The spin lock over the slots' displayName, trackColour and renameText. Held
// only for a short copy; never taken on the audio thread. The lock word is
// shared with other instances and may hold anything, so the wait is bounded:
// tryLockViewTable gives up after a couple of milliseconds (a holder keeps it
// for microseconds) and returns false; a word seen held for longer than any
// holder could need (half a second of failed tries) is stale, left by a module
// copy that died holding it or by a corrupted table, and is taken over.
bool tryLockViewTable(ViewTable& table) noexcept;
void unlockViewTable(ViewTable& table) noexcept;

// Takes the name lock when it can be had; callers that find it not held skip
// their text work for now and do it again later.
class ScopedViewTableLock
{
public:
    explicit ScopedViewTableLock(ViewTable& lockedTable) noexcept
        : table(lockedTable), held(tryLockViewTable(lockedTable))
    {
    }
    ~ScopedViewTableLock()
    {
        if (held)
            unlockViewTable(table);
    }

    bool isHeld() const noexcept { return held; }

    ScopedViewTableLock(const ScopedViewTableLock&) = delete;
    ScopedViewTableLock& operator=(const ScopedViewTableLock&) = delete;

private:
    ViewTable& table;
    const bool held;
};

// A slot counts while it is claimed and its processor either processed audio
// within 500 ms or ran its timer within 3 s (ages as unsigned 32-bit differences
// from now, a monotonicMillis value).
inline constexpr uint32_t audioHeartbeatLimitMs = 500;
inline constexpr uint32_t timerHeartbeatLimitMs = 3000;
bool isLiveSlot(ViewSlot& slot, uint32_t now) noexcept;

// Audio thread: appends one point to the slot's meter ring and then makes it
// visible to readers with a release store of the new count.
void publishMeterPoint(ViewSlot& slot, const MeterPoint& point) noexcept;

// Readers: the number of points written so far (acquire: the points below it
// are visible), and point n, which sits at place n mod 64 and is overwritten
// once 64 newer points have been written.
uint32_t meterPointCount(ViewSlot& slot) noexcept;
MeterPoint meterPointAt(ViewSlot& slot, uint32_t n) noexcept;
} // namespace quillane
