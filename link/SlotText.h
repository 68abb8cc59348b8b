#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillane
{
// The 64-byte text fields of a View slot (display name, rename text): UTF-8,
// at most 40 characters, NUL-terminated. Callers hold the View table's name lock.

inline constexpr std::size_t slotTextBytes = 64;
inline constexpr std::size_t slotTextMaxCharacters = 40;

using SlotTextField = char[slotTextBytes];

// Writes the first 40 characters of text, cut at a whole character so that the
// text and its NUL fit the field; the rest of the field is zeroed. Bytes that do
// not form valid UTF-8 and control characters are left out, so the field always
// reads back as written.
void writeSlotText(SlotTextField& field, std::string_view text) noexcept;

// Reads a field that another instance wrote, trusting none of it: only valid
// UTF-8 characters outside the control range are kept, at most 40 of them, and
// nothing past the field is read even when it holds no NUL.
std::string readSlotText(const SlotTextField& field);
} // namespace quillane
