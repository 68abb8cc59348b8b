#pragma once

#include "link/SharedWord.h"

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

// Opens the process's Link table, or the module's zero-filled block when no
// shared segment can be had. Never null. Users go through linkTable().
LinkTable* openLinkTable();

// The process-wide Link table, opened on first use; the same table for the rest
// of the process.
LinkTable& linkTable();
} // namespace quillane
