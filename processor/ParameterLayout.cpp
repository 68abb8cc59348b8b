/*
 * Defines the host parameters: their ranges, their text conversion, the order in which the host
 * sees them, and a table of their bounds in plain units. The range makers build three functions
 * each, from normalised to plain, back again, and to the nearest allowed value, and makeFloat
 * joins such a range to its text functions. createParameterLayout assembles everything, while
 * findParameterBounds answers from its own table, so a changed choice or switch has to be entered
 * in both.
 */
#include "processor/ParameterLayout.h"

#include "processor/ParameterIds.h"
#include "processor/ParameterText.h"

#include <cmath>

namespace quillane
{
namespace
{
constexpr int parameterVersion = 1;

juce::ParameterID pid(const char* id) { return { id, parameterVersion }; }

// Rounds to the nearest multiple of step, with halves going up for negative values too: at step 1,
// 2.5 gives 3 and -2.5 gives -2.
float snapToStep(float value, float step) noexcept
{
    return std::floor(value / step + 0.5f) * step;
}
} // namespace

juce::NormalisableRange<float> makeAmountRange()
{
    // The three functions ignore the range's start and end on purpose: the host's
    // full scale is 120 %, and everything above 100 % snaps back to 100 %.
    juce::NormalisableRange<float> range {
        amountSpec.minimum, amountSpec.maximum,
        [](float, float, float normalised) { return normalised * amountNormalisedSpan; },
        [](float, float, float value) { return value / amountNormalisedSpan; },
        [](float, float, float value) {
            // With a full scale of 120, a normalised 0.5 is 60 %, and 1.0 is first 120 % and then
            // 100 % here. The way back from 100 % is about 0.833, so the host's control does not
            // stay at its end.
            const float x = snapToStep(value, amountSpec.step);
            if (! (x > 0.0f))
                return 0.0f; // also what a NaN becomes
            return x > 100.0f ? 100.0f : x;
        }
    };
    // The constructor that takes functions leaves interval at 0, so the step is entered by hand
    // for code that reads it from the range.
    range.interval = amountSpec.step;
    return range;
}

juce::NormalisableRange<float> makeLinearRange(const FloatParameterSpec& spec)
{
    // Linear with skew 1, like the framework's own range, but a value that is not
    // finite (from a host or a restored state) becomes the default instead of NaN.
    const FloatParameterSpec s = spec;
    // The functions capture the copy, since the range may outlive the spec passed by reference.
    juce::NormalisableRange<float> range {
        spec.minimum, spec.maximum,
        [s](float, float, float normalised) {
            // The default is in plain units here, which is what this direction returns. The
            // opposite direction puts it in place of the value and then normalises it.
            if (! std::isfinite(normalised))
                return s.defaultValue;
            return s.minimum + (s.maximum - s.minimum) * normalised;
        },
        [s](float, float, float value) {
            if (! std::isfinite(value))
                value = s.defaultValue;
            // Needs a maximum different from the minimum, or this divides by zero.
            return (value - s.minimum) / (s.maximum - s.minimum);
        },
        [s](float, float, float value) {
            if (! std::isfinite(value))
                return s.defaultValue;
            // Steps are counted from the minimum, not from zero. With minimum -6 and step 0.5, 1.3
            // lies 7.3 above it, snaps to 7.5 and becomes 1.5. The limit afterwards matters when
            // the span is not a whole number of steps, as the last snap could then pass the
            // maximum.
            const float x = s.minimum + snapToStep(value - s.minimum, s.step);
            return juce::jlimit(s.minimum, s.maximum, x);
        }
    };
    range.interval = spec.step;
    return range;
}

namespace
{
std::unique_ptr<juce::AudioParameterFloat> makeFloat(const FloatParameterSpec& spec,
                                                     juce::NormalisableRange<float> range,
                                                     juce::String (*toText)(float))
{
    // Copied out of the spec because the text function below is kept by the parameter and runs
    // long after this call.
    const float fallback = spec.defaultValue;
    auto attributes = juce::AudioParameterFloatAttributes()
                          .withLabel(spec.label)
                          .withStringFromValueFunction([toText](float v, int) { return toText(v); })
                          .withValueFromStringFunction([fallback](const juce::String& text) {
                              return parameterText::leadingNumber(text, fallback);
                          });
    return std::make_unique<juce::AudioParameterFloat>(pid(spec.id), spec.name, std::move(range),
                                                       spec.defaultValue, attributes);
}
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    // Parameters are added in the order of ids::parameterIds, which promises index order, so the
    // two lists must change together.
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add(makeFloat(amountSpec, makeAmountRange(), parameterText::amountText));
    layout.add(std::make_unique<juce::AudioParameterChoice>(pid(ids::mode), "Mode",
                                                            juce::StringArray { "Live", "Studio" }, 0));
    layout.add(std::make_unique<juce::AudioParameterBool>(pid(ids::bypass), "Bypass", false));
    layout.add(std::make_unique<juce::AudioParameterBool>(pid(ids::group), "Ensemble", false));
    // The choice's index doubles as the group number: "Off" is 0 and "1" to "4" are 1 to 4, the
    // values the link code reads. A new entry in front would shift them all.
    layout.add(std::make_unique<juce::AudioParameterChoice>(pid(ids::link), "Link",
                                                            juce::StringArray { "Off", "1", "2", "3", "4" }, 0));
    layout.add(std::make_unique<juce::AudioParameterBool>(pid(ids::rustle), "Riz Ivazov", false));
    layout.add(std::make_unique<juce::AudioParameterBool>(pid(ids::mute), "Mute", false));
    layout.add(makeFloat(weightSpec, makeLinearRange(weightSpec), parameterText::weightText));
    layout.add(makeFloat(depthSpec, makeLinearRange(depthSpec), parameterText::depthText));
    return layout;
}

// Returns false for an unknown id and leaves bounds as it was.
bool findParameterBounds(const juce::String& id, ParameterBounds& bounds)
{
    struct Row
    {
        const char* id;
        ParameterBounds bounds;
    };
    // Switches are given as 0 to 1 and choices by index, so five link entries make a maximum of 4.
    // These rows repeat the layout's defaults by hand; the float rows take theirs from the shared
    // specs.
    static constexpr Row rows[] = {
        { ids::amount, { amountSpec.minimum, amountSpec.maximum, amountSpec.defaultValue } },
        { ids::mode, { 0.0f, 1.0f, 0.0f } },
        { ids::bypass, { 0.0f, 1.0f, 0.0f } },
        { ids::group, { 0.0f, 1.0f, 0.0f } },
        { ids::link, { 0.0f, 4.0f, 0.0f } },
        { ids::rustle, { 0.0f, 1.0f, 0.0f } },
        { ids::mute, { 0.0f, 1.0f, 0.0f } },
        { ids::weight, { weightSpec.minimum, weightSpec.maximum, weightSpec.defaultValue } },
        { ids::sgDepth, { depthSpec.minimum, depthSpec.maximum, depthSpec.defaultValue } },
    };
    for (const auto& row : rows)
    {
        if (id == row.id)
        {
            bounds = row.bounds;
            return true;
        }
    }
    return false;
}
} // namespace quillane
