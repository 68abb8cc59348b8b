#include "link/SlotText.h"

#include <cstdint>
#include <cstring>

namespace quillane
{
namespace
{
// Length of the well-formed UTF-8 character at the front of text (1 to 4), or
// 0 when the front byte does not start one: overlong forms, surrogates, values
// past U+10FFFF and cut-off sequences are all rejected.
std::size_t characterLength(std::string_view text, char32_t& codePoint) noexcept
{
    const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
    const auto isContinuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0u) == 0x80u; };

    const uint8_t lead = byte(0);
    std::size_t length = 0;
    char32_t lowest = 0;
    if (lead < 0x80u)
    {
        codePoint = lead;
        return 1;
    }
    if ((lead & 0xE0u) == 0xC0u)
    {
        length = 2;
        lowest = 0x80;
        codePoint = lead & 0x1Fu;
    }
    else if ((lead & 0xF0u) == 0xE0u)
    {
        length = 3;
        lowest = 0x800;
        codePoint = lead & 0x0Fu;
    }
    else if ((lead & 0xF8u) == 0xF0u)
    {
        length = 4;
        lowest = 0x10000;
        codePoint = lead & 0x07u;
    }
    else
    {
        return 0;
    }

    for (std::size_t i = 1; i < length; ++i)
    {
        if (! isContinuation(i))
            return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3Fu);
    }
    if (codePoint < lowest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

bool isControl(char32_t c) noexcept
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Walks text up to its first NUL and hands each kept character to keep(bytes),
// until 40 are kept or keep() refuses one.
template <typename Keep>
void forEachKeptCharacter(std::string_view text, Keep&& keep)
{
    std::size_t kept = 0;
    while (! text.empty() && text.front() != '\0' && kept < slotTextMaxCharacters)
    {
        char32_t codePoint = 0;
        const std::size_t length = characterLength(text, codePoint);
        if (length == 0)
        {
            text.remove_prefix(1);
            continue;
        }
        if (! isControl(codePoint))
        {
            if (! keep(text.substr(0, length)))
                return;
            ++kept;
        }
        text.remove_prefix(length);
    }
}
} // namespace

void writeSlotText(SlotTextField& field, std::string_view text) noexcept
{
    std::size_t used = 0;
    forEachKeptCharacter(text, [&](std::string_view character) {
        // One byte always stays free for the terminating NUL.
        if (used + character.size() > slotTextBytes - 1)
            return false;
        std::memcpy(field + used, character.data(), character.size());
        used += character.size();
        return true;
    });
    std::memset(field + used, 0, slotTextBytes - used);
}

std::string readSlotText(const SlotTextField& field)
{
    std::string text;
    forEachKeptCharacter(std::string_view(field, slotTextBytes), [&](std::string_view character) {
        text.append(character);
        return true;
    });
    return text;
}
} // namespace quillane
