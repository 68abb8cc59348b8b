#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace quillane
{
// Range, step and default of one float parameter, as data.
struct FloatParameterSpec
{
    const char* id;
    const char* name;
    float minimum;
    float maximum;
    float step;
    float defaultValue;
    const char* label;
};

inline constexpr FloatParameterSpec amountSpec { "amount", "Clean", 0.0f, 100.0f, 0.1f, 80.0f, "%" };
inline constexpr FloatParameterSpec weightSpec { "weight", "Weight", -6.0f, 6.0f, 1.0f, 0.0f, "dB" };
inline constexpr FloatParameterSpec depthSpec { "sgDepth", "Safeguard depth", -36.0f, -12.0f, 1.0f, -24.0f, "dB" };

// "amount" maps the host's 0..1 onto 0..120 %, and snapping keeps it in 0..100.
inline constexpr float amountNormalisedSpan = 120.0f;

juce::NormalisableRange<float> makeAmountRange();
juce::NormalisableRange<float> makeLinearRange(const FloatParameterSpec& spec);

// The nine host parameters in index order.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// Default and limits of a parameter by id, for repairing restored values.
struct ParameterBounds
{
    float minimum;
    float maximum;
    float defaultValue;
};
bool findParameterBounds(const juce::String& id, ParameterBounds& bounds);
} // namespace quillane
