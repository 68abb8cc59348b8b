#pragma once

#include <juce_core/juce_core.h>

// Text conversions of the float parameters. Kept apart from the layout so the
// rules (rounding, signs, the parsing of typed text) can be tested on their own.
namespace quillane::parameterText
{
juce::String amountText(float value);
juce::String weightText(float value);
juce::String depthText(float value);

// The number at the start of a typed text ("+4 dB", " 24.6 %"); text without
// a number gives 0, a number that is not finite gives the fallback.
float leadingNumber(const juce::String& text, float fallback);
} // namespace quillane::parameterText
