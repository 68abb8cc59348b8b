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

LinkTable* openLinkTable()
{
    void* block = openSharedSegment(tableSegmentName("Link", sizeof(LinkTable)), sizeof(LinkTable), initialiseLinkBlock);
    return block != nullptr ? static_cast<LinkTable*>(block) : &fallbackLinkTable;
}

LinkTable& linkTable()
{
    static LinkTable* const table = openLinkTable();
    return *table;
}
} // namespace quillane
