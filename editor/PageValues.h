#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace quillane
{
// Readers for values that come from the page (JSON) or from other instances.
// Nothing here has undefined behaviour on any input: numbers saturate at the
// int32 range, and a value that is not a number reads as 0.

// Truncates a number toward zero (true 1, false 0, numeric text as its number).
int32_t readPageInt(const juce::var& value) noexcept;
// True for true and for any non-zero number (NaN counts as not a number).
bool readPageBool(const juce::var& value) noexcept;

// Rounds to nearest, halves away from zero, saturating at the int32 range; NaN gives 0.
int32_t roundHalfAwayFromZero(double value) noexcept;

// A name fit to store or show: valid UTF-8 (the framework's strings always are),
// without control characters (C0, DEL, C1) and without the invisible marks and
// overrides that reorder text (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069), so a name can never disguise itself or the text after it.
juce::String sanitiseName(const juce::String& name);
} // namespace quillane
