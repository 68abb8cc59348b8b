/*
 * Turns parameter values into whole-number display text with a unit, and typed text back into a
 * float the caller can rely on being finite.
 */
#include "processor/ParameterText.h"

#include "dsp/Rounding.h"

#include <cmath>

namespace quillane::parameterText
{
juce::String amountText(float value)
{
    return juce::String(roundHalfToEven(value)) + " %";
}

juce::String weightText(float value)
{
    // Rounding comes before the sign is chosen, so 0.3 reads "0 dB", not "+0 dB".
    const int rounded = roundHalfToEven(value);
    return (rounded > 0 ? "+" : "") + juce::String(rounded) + " dB";
}

juce::String depthText(float value)
{
    return juce::String(roundHalfToEven(value)) + " dB";
}

float leadingNumber(const juce::String& text, float fallback)
{
    const auto value = text.trimStart().getDoubleValue();
    if (! std::isfinite(value) || std::abs(value) > 1.0e30)
        return fallback;
    return static_cast<float>(value);
}
} // namespace quillane::parameterText
