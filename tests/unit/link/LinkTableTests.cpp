#include "link/LinkTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace quillane;

namespace
{
// A slot's 89 words read by byte position, so the expectations do not lean on
// the struct they check.
float floatAt(const LinkSlot& slot, std::size_t offset)
{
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
    std::memset(table.get(), 0x77, sizeof(LinkTable));
    initLinkTable(*table);

    EXPECT_EQ(table->idCounter, 0);
    for (int place = 0; place < linkSlotCount; ++place)
        expectStartValues(table->slots[place], place);
}

TEST(LinkTableStart, ResetGivesAUsedSlotItsStartValues)
{
    LinkSlot slot;
    std::memset(&slot, 0x77, sizeof(slot));
    resetLinkSlot(slot);
    expectStartValues(slot, 0);
}
