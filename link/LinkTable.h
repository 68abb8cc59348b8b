#pragma once

#include "link/SharedWord.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quillane
{
// The process-wide Link table: the engines of instances on the same Automix
// number publish their levels into their own slot once per hop and read their
// peers' slots, without a lock. Fixed byte for byte like the View table.

inline constexpr int linkSlotCount = 64;
inline constexpr int linkLevelCount = 16;

// Where each figure sits in LinkLevels::values.
namespace linkLevel
{
inline constexpr int bandLevelDb = 0; // 0..7 the band pairs, 8 broadband
inline constexpr int bandLevelCount = 9;
inline constexpr int slowLevelDb = 9;
inline constexpr int floorDb = 10;
inline constexpr int trackedLevelDb = 11;
inline constexpr int midGainDb = 12;
inline constexpr int quietFlag = 13;
inline constexpr int gatePower = 14;
inline constexpr int weightDb = 15;
} // namespace linkLevel

// The sixteen figures one engine publishes per hop.
struct LinkLevels
{
    float values[linkLevelCount];
};

// The reserved area is written by nothing after initialisation and read by
// nothing; it keeps the layout and its two floats that start at 1.0.
inline constexpr int linkReservedFloats = 69;
inline constexpr int linkReservedOneA = 66;
inline constexpr int linkReservedOneB = 68;

struct LinkSlot
{
    int32_t inUse;
    int32_t linkGroup;
    uint32_t stampMs;
    float reserved[linkReservedFloats];
    int32_t engineId;
    LinkLevels levels;
};

struct LinkTable
{
    LinkSlot slots[linkSlotCount];
    int32_t idCounter;
};

static_assert(std::is_trivially_copyable_v<LinkTable> && std::is_standard_layout_v<LinkTable>);

static_assert(sizeof(LinkLevels) == 64);

static_assert(sizeof(LinkSlot) == 356);
static_assert(alignof(LinkSlot) == 4);
static_assert(offsetof(LinkSlot, inUse) == 0);
static_assert(offsetof(LinkSlot, linkGroup) == 4);
static_assert(offsetof(LinkSlot, stampMs) == 8);
static_assert(offsetof(LinkSlot, reserved) == 12);
static_assert(offsetof(LinkSlot, reserved) + linkReservedOneA * sizeof(float) == 276);
static_assert(offsetof(LinkSlot, reserved) + linkReservedOneB * sizeof(float) == 284);
static_assert(offsetof(LinkSlot, engineId) == 288);
static_assert(offsetof(LinkSlot, levels) == 292);

static_assert(sizeof(LinkTable) == 22788);
static_assert(offsetof(LinkTable, slots) == 0);
static_assert(offsetof(LinkTable, idCounter) == 22784);

// Start values of a freshly created table: every slot reset, counter 0. Plain stores.
void initLinkTable(LinkTable& table) noexcept;

// Start values of one slot: every word and level 0, the reserved area 0 except
// its two floats at 1.0.
void resetLinkSlot(LinkSlot& slot) noexcept;

// The sixteen figures with the id of the membership they belong to: an engine's
// own record and its copies of its peers' records.
struct LinkRecord
{
    LinkLevels levels;
    int32_t engineId;
};

inline constexpr int maxLinkPeers = linkSlotCount - 1;

// How long a slot stays live after its holder's last publish.
inline constexpr uint32_t linkLiveMs = 250;
// A claim stamps the slot this far in the past, so that it is not live before
// its holder's first publish.
inline constexpr uint32_t linkClaimAgeMs = 1000;

// Audio thread, at a change of the engine's link group to 1..4. Without a
// place the first free one is taken (none free: nothing is stored and
// linkSlot stays -1); a held place is kept. The held place then gets a new
// engine id (also stored into engineId), levels at rest, a stamp 1 s old and
// the group, stored last.
void claimLinkSlot(LinkTable& table, int32_t& linkSlot, int32_t& engineId, int32_t group, uint32_t nowMs) noexcept;

// Gives a held place back (group 0 first, then free) and sets linkSlot to -1.
void releaseLinkSlot(LinkTable& table, int32_t& linkSlot) noexcept;

// The engine's figures into its slot, then the stamp with release order, so a
// reader that sees the stamp sees these figures. Nothing without a place.
void publishLinkLevels(LinkTable& table, int32_t linkSlot, const LinkLevels& levels, uint32_t nowMs) noexcept;

// Whether the place holds a peer of the engine: not its own place, held, on
// the same group, published within the last 250 ms (32-bit ages, so the
// clock's wrap does no harm).
bool isLivePeer(LinkTable& table, int place, int32_t linkSlot, int32_t group, uint32_t nowMs) noexcept;

// Copies the records and places of every live peer, in place order, and
// returns how many. None without a place of its own. The copies are as the
// peers wrote them: the reader must not trust them.
int readLivePeers(LinkTable& table, int32_t linkSlot, int32_t group, uint32_t nowMs,
                  std::array<LinkRecord, maxLinkPeers>& records, std::array<int32_t, maxLinkPeers>& places) noexcept;

// Opens the process's Link table, or the module's zero-filled block when no
// shared segment can be had. Never null. Users go through linkTable().
LinkTable* openLinkTable();

// The process-wide Link table, opened on first use; the same table for the rest
// of the process.
LinkTable& linkTable();
} // namespace quillane
