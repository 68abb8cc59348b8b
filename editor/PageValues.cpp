/*
 * Converts loosely typed values by testing the var's type before reading it. Doubles and text are
 * truncated and, like the rounding function, end in saturate, where a double becomes an int32.
 * Text read as a bool goes through readPageInt, and names are filtered one character at a time. No
 * state is kept between calls.
 */
#include "editor/PageValues.h"

#include <cmath>
#include <limits>

namespace quillane
{
namespace
{
int32_t saturate(double truncated) noexcept
{
    // NaN fails every ordered comparison, so it must be caught before the limits. Converting an
    // out-of-range double to int32 is undefined, hence the limits before the cast.
    if (! (truncated == truncated))
        return 0;
    if (truncated <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (truncated >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(truncated);
}

bool isReorderingMark(juce::juce_wchar c) noexcept
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
} // namespace

int32_t readPageInt(const juce::var& value) noexcept
{
    if (value.isBool())
        return static_cast<bool>(value) ? 1 : 0;
    if (value.isInt())
        return static_cast<int32_t>(static_cast<int>(value));
    if (value.isInt64())
    {
        const auto v = static_cast<juce::int64>(value);
        return static_cast<int32_t>(juce::jlimit<juce::int64>(std::numeric_limits<int32_t>::min(),
                                                              std::numeric_limits<int32_t>::max(), v));
    }
    // -2.9 gives -2, and 3000000000.0 gives 2147483647.
    if (value.isDouble())
        return saturate(std::trunc(static_cast<double>(value)));
    // Text without a leading number reads as 0.
    if (value.isString())
        return saturate(std::trunc(value.toString().getDoubleValue()));
    return 0;
}

bool readPageBool(const juce::var& value) noexcept
{
    if (value.isBool())
        return static_cast<bool>(value);
    if (value.isInt() || value.isInt64() || value.isDouble())
    {
        const auto number = static_cast<double>(value);
        return number == number && number != 0.0;
    }
    if (value.isString())
        return value.toString().trim().equalsIgnoreCase("true") || readPageInt(value) != 0;
    return false;
}

int32_t roundHalfAwayFromZero(double value) noexcept
{
    // 2.5 gives 3 and -2.5 gives -3, where roundHalfToEven gives 2 and -2.
    return saturate(std::round(value));
}

juce::String sanitiseName(const juce::String& name)
{
    juce::String kept;
    // Filtering can only shorten the text, so the original size is enough.
    kept.preallocateBytes(name.getNumBytesAsUTF8());
    for (auto p = name.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // Lone surrogates and values past U+10FFFF would not encode as valid UTF-8.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || isReorderingMark(c) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            continue;
        kept += juce::String::charToString(c);
    }
    return kept;
}
} // namespace quillane
