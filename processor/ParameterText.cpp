#include "processor/ParameterText.h"

#include <cmath>

namespace quillane::parameterText
{
float roundHalfEven(float value) noexcept
{
    // The default floating-point rounding mode rounds halves to even.
    return std::nearbyint(value);
}

juce::String amountText(float value)
{
    return juce::String(static_cast<int>(roundHalfEven(value))) + " %";
}

juce::String weightText(float value)
{
    const int rounded = static_cast<int>(roundHalfEven(value));
    return (rounded > 0 ? "+" : "") + juce::String(rounded) + " dB";
}

juce::String depthText(float value)
{
    return juce::String(static_cast<int>(roundHalfEven(value))) + " dB";
}

float leadingNumber(const juce::String& text, float fallback)
{
    const auto value = text.trimStart().getDoubleValue();
    if (! std::isfinite(value) || std::abs(value) > 1.0e30)
        return fallback;
    return static_cast<float>(value);
}
} // namespace quillane::parameterText
