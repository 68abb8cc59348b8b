#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace quillane::host
{

/** One --set or --set-text, applied in the order given. */
struct ParameterAssignment
{
    juce::String key;
    juce::String value;
    bool isText = false;
};

/** What a generated input is made of (--generate). */
struct GeneratorSpec
{
    enum class Kind { silence, sine, noise, sweep };

    Kind kind = Kind::silence;
    double frequencyHz = 440.0;
    double endHz = 20000.0;
    float levelDbfs = -12.0f;
    std::uint32_t seed = 1;
};

/** The command line of quillane-host. */
struct HostOptions
{
    juce::String pluginPath;
    bool list = false;
    bool meters = false;
    bool offline = false;
    bool help = false;

    std::optional<double> sampleRate;
    int blockSize = 256;
    std::optional<int> channels;

    juce::String inputPath;
    std::optional<GeneratorSpec> generator;
    double seconds = 5.0;

    juce::String outputPath;
    int outputBits = 32;

    std::vector<ParameterAssignment> assignments;
    juce::String saveStatePath;
    juce::String loadStatePath;
};

/** Parses argv (without the program name). On a usage error returns nothing and sets error. */
std::optional<HostOptions> parseHostOptions (const juce::StringArray& args, juce::String& error);

/** Parses "sine:440:-12", "noise:-30[:seed]", "silence", "sweep[:20:20000[:-12]]". */
std::optional<GeneratorSpec> parseGeneratorSpec (const juce::String& text, juce::String& error);

/** A number that is all of text (no trailing junk), or nothing. */
std::optional<double> parseNumber (const juce::String& text);

/** The usage text. */
juce::String hostUsage();

} // namespace quillane::host
