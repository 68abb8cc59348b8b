/*
 * Checks how names are stored in a slot's fixed 64-byte text field and read back. Writing keeps
 * whole UTF-8 characters up to two limits, 40 characters and 63 bytes, and fills the rest with
 * zeros. Reading applies the character rules again, since it must cope with bytes that the writer
 * would not have produced. Most cases are table rows that give the input and the exact text
 * expected.
 */
#include "link/SlotText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace quillane;

namespace
{
std::string repeat(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// One character of each multi-byte length, so that the byte limit can be reached at different
// remainders.
const std::string eAcute = "\xC3\xA9";          // 2 bytes
const std::string euro = "\xE2\x82\xAC";        // 3 bytes
const std::string smile = "\xF0\x9F\x98\x80";   // 4 bytes
} // namespace

TEST(SlotTextWrite, KeepsWholeCharactersWithinFortyAndTheField)
{
    struct Row
    {
        const char* what;
        std::string text;
        std::string stored;
    };
    // Whichever limit comes first ends the text, and one byte is kept for the NUL. Of 2-byte
    // characters 31 fit, as a 32nd would end at byte 64; of 3-byte ones 21 fill all 63. With 39
    // letters and one 4-byte character the count reaches 40 at just 43 bytes.
    const Row rows[] = {
        { "plain name", "Lead vocal", "Lead vocal" },
        { "empty", "", "" },
        { "40 characters", repeat("a", 40), repeat("a", 40) },
        { "41 characters", repeat("a", 41), repeat("a", 40) },
        { "2-byte characters stop at 62 bytes", repeat(eAcute, 40), repeat(eAcute, 31) },
        { "3-byte characters fill 63 bytes exactly", repeat(euro, 22), repeat(euro, 21) },
        { "4-byte characters stop at 60 bytes", repeat(smile, 16), repeat(smile, 15) },
        { "a character that would end at byte 64 is left out", repeat(euro, 20) + smile, repeat(euro, 20) },
        { "39 ASCII and one 4-byte character fit", repeat("a", 39) + smile, repeat("a", 39) + smile },
        { "invalid bytes are dropped", "ab\xFF" "c\x80" "d", "abcd" },
        { "overlong form and surrogate are dropped", "a\xC0\xAF" "b\xED\xA0\x80" "c", "abc" },
        { "cut-off sequence at the end is dropped", "ab\xE2\x82", "ab" },
        { "control characters are dropped", "a\tb\nc\x7F" "d\xC2\x85" "e", "abcde" },
        { "text ends at an embedded NUL", std::string("ab\0cd", 5), "ab" },
    };
    for (const auto& row : rows)
    {
        SlotTextField field;
        // Filled with 'x' so that a byte the writer leaves untouched is seen, both as a missing
        // NUL and in the zero check below.
        std::memset(field, 'x', sizeof(field));
        writeSlotText(field, row.text);

        const std::string stored(field);
        EXPECT_EQ(stored, row.stored) << row.what;
        for (std::size_t i = stored.size(); i < slotTextBytes; ++i)
            EXPECT_EQ(field[i], '\0') << row.what << ": byte " << i;
        EXPECT_EQ(readSlotText(field), row.stored) << row.what;
    }
}

TEST(SlotTextRead, TrustsNothingInTheField)
{
    struct Row
    {
        const char* what;
        std::string bytes; // up to 64, the rest of the field is zero
        std::string read;
    };
    // Dropped bytes do not end the text; reading goes on behind them, so "xyz" comes back whole.
    // Of an escape sequence just the control byte goes, and its printable rest stays.
    const Row rows[] = {
        { "more than 40 characters", repeat("b", 50), repeat("b", 40) },
        { "64 bytes without a NUL", repeat("c", 64), repeat("c", 40) },
        { "invalid sequences", "x\xC3" "y\xF8\x88\x80\x80\x80" "z", "xyz" },
        { "value past U+10FFFF", "a\xF4\x90\x80\x80" "b", "ab" },
        { "control characters", "\x1B[31mred\r\n", "[31mred" },
        { "stops at the first NUL", std::string("ok\0hidden", 9), "ok" },
    };
    for (const auto& row : rows)
    {
        // Zeroed first so that shorter rows end in a NUL. The 64-byte row covers the whole field
        // and leaves none, so the field's size has to stop the read.
        SlotTextField field {};
        std::memcpy(field, row.bytes.data(), row.bytes.size());
        EXPECT_EQ(readSlotText(field), row.read) << row.what;
    }
}

TEST(SlotTextRead, NeverLooksPastTheField)
{
    // The field ends in the first two bytes of a euro sign; the byte after the
    // field would complete it.
    struct
    {
        SlotTextField field;
        char after[4];
    } memory {};
    // 20 euro signs take 60 bytes, "ab" two and the cut-off sign two, 64 in all. That is 22 whole
    // characters, so the limit of 40 cannot be what ends the read.
    const auto bytes = repeat(euro, 20) + "ab\xE2\x82";
    ASSERT_EQ(bytes.size(), slotTextBytes);
    std::memcpy(memory.field, bytes.data(), slotTextBytes);
    memory.after[0] = '\xAC';

    // A reader that went one byte too far would find AC, complete the sign and return a 23rd
    // character.
    EXPECT_EQ(readSlotText(memory.field), repeat(euro, 20) + "ab");
}
