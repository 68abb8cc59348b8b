/*
 * Turns command-line text into a checked HostOptions, or into nothing plus a message in error.
 * parseHostOptions walks the arguments once, with small lambdas that fetch an option's value by
 * advancing the loop's own index; numbers pass through parseNumber and signal descriptions through
 * parseGeneratorSpec. Limits on a single value are tested as it is read, while rules between
 * options wait until the walk is over, so the order of options does not affect them. Paths are
 * stored as text and not opened here.
 */
#include "HostOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace quillane::host
{

// Accepts what strtod accepts, so "1e3" is 1000. Outer whitespace is trimmed, but "48k" is refused
// because reading stops at the k.
std::optional<double> parseNumber (const juce::String& text)
{
    const auto trimmed = text.trim().toStdString();

    if (trimmed.empty())
        return std::nullopt;

    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const auto value = std::strtod (trimmed.c_str(), &end);

    // Three separate refusals: a value out of range for double, characters left over after the
    // number, and the words "inf" and "nan", which strtod reads without complaint. Callers can
    // therefore compare the result with limits without thinking of NaN.
    if (errno != 0 || end != trimmed.c_str() + trimmed.size() || ! std::isfinite (value))
        return std::nullopt;

    return value;
}

std::optional<GeneratorSpec> parseGeneratorSpec (const juce::String& text, juce::String& error)
{
    // Empty fields are kept, so "sine::-12" has an empty second part and fails as a number instead
    // of shifting -12 into the frequency.
    const auto parts = juce::StringArray::fromTokens (text, ":", "");
    const auto kind = parts[0].trim().toLowerCase();
    GeneratorSpec spec;

    // The fields are converted before the kind is looked at, so a bad number is reported ahead of
    // an unknown signal name.
    std::vector<double> numbers;

    for (int i = 1; i < parts.size(); ++i)
    {
        const auto number = parseNumber (parts[i]);

        if (! number)
        {
            error = "not a number in --generate " + text + ": \"" + parts[i] + "\"";
            return std::nullopt;
        }

        numbers.push_back (*number);
    }

    // Both bounds are inclusive and count the numbers after the kind, not the kind itself. On
    // failure it has already set error, so callers just return.
    auto expect = [&] (size_t least, size_t most)
    {
        if (numbers.size() >= least && numbers.size() <= most)
            return true;

        error = "wrong number of fields in --generate " + text;
        return false;
    };

    if (kind == "silence")
    {
        if (! expect (0, 0))
            return std::nullopt;

        spec.kind = GeneratorSpec::Kind::silence;
    }
    else if (kind == "sine")
    {
        if (! expect (1, 2))
            return std::nullopt;

        spec.kind = GeneratorSpec::Kind::sine;
        spec.frequencyHz = numbers[0];

        if (numbers.size() > 1)
            spec.levelDbfs = (float) numbers[1];
    }
    else if (kind == "noise")
    {
        if (! expect (0, 2))
            return std::nullopt;

        spec.kind = GeneratorSpec::Kind::noise;
        // Plain "noise" gets -30 here, not the -12 that GeneratorSpec starts with and the other
        // kinds keep.
        spec.levelDbfs = numbers.empty() ? -30.0f : (float) numbers[0];

        if (numbers.size() > 1)
        {
            // Tested before the cast, since converting a double outside the range of uint32 is
            // undefined. The upper limit, 2^32 - 1, is held exactly by a double.
            if (numbers[1] < 0.0 || numbers[1] > 4294967295.0 || numbers[1] != std::floor (numbers[1]))
            {
                error = "noise seed must be a whole number from 0 to 4294967295";
                return std::nullopt;
            }

            spec.seed = (std::uint32_t) numbers[1];
        }
    }
    else if (kind == "sweep")
    {
        // Zero, two or three numbers are valid; one alone would be a start without an end. This
        // message replaces the one expect may have set.
        if (! expect (0, 3) || numbers.size() == 1)
        {
            error = "use --generate sweep or sweep:START_HZ:END_HZ[:LEVEL_DBFS]";
            return std::nullopt;
        }

        spec.kind = GeneratorSpec::Kind::sweep;
        spec.frequencyHz = numbers.empty() ? 20.0 : numbers[0];
        spec.endHz = numbers.empty() ? 20000.0 : numbers[1];

        if (numbers.size() > 2)
            spec.levelDbfs = (float) numbers[2];
    }
    else
    {
        error = "unknown signal in --generate " + text + " (sine, noise, silence, sweep)";
        return std::nullopt;
    }

    // One test serves both kinds: a sine never sets endHz, which stays at its positive default.
    // Start and end are not compared, so a falling sweep passes.
    if ((spec.kind == GeneratorSpec::Kind::sine || spec.kind == GeneratorSpec::Kind::sweep)
        && (spec.frequencyHz <= 0.0 || spec.endHz <= 0.0))
    {
        error = "frequencies in --generate must be above 0 Hz";
        return std::nullopt;
    }

    return spec;
}

// A repeated option overwrites its earlier value, except --set and --set-text, which add up.
std::optional<HostOptions> parseHostOptions (const juce::StringArray& args, juce::String& error)
{
    HostOptions options;

    for (int i = 0; i < args.size(); ++i)
    {
        // A reference to the option's name; it stays bound to that element when value() moves i
        // on, so later messages still name the option.
        const auto& arg = args[i];

        // Advances i past the value so that the loop does not read it as an option. The next
        // argument is taken whatever it looks like: "--out --list" makes "--list" the output path.
        auto value = [&]() -> std::optional<juce::String>
        {
            if (i + 1 >= args.size())
            {
                error = arg + " needs a value";
                return std::nullopt;
            }

            return args[++i];
        };

        // A missing value has already set error inside value(), so only a failed conversion writes
        // a message here.
        auto number = [&]() -> std::optional<double>
        {
            const auto text = value();

            if (! text)
                return std::nullopt;

            const auto parsed = parseNumber (*text);

            if (! parsed)
                error = arg + " needs a number, not \"" + *text + "\"";

            return parsed;
        };

        auto assignment = [&] (bool isText) -> bool
        {
            const auto text = value();

            if (! text)
                return false;

            const auto equals = text->indexOfChar ('=');

            // Covers both a missing "=" (-1) and an empty key (0).
            if (equals <= 0)
            {
                error = arg + " needs id=value, not \"" + *text + "\"";
                return false;
            }

            // Splits at the first "=", so "name=a=b" has the key "name" and the value "a=b". An
            // empty value is accepted, and nothing checks here that a --set value is a number.
            // Both option forms share this list, which keeps their relative order.
            options.assignments.push_back ({ text->substring (0, equals), text->substring (equals + 1), isText });
            return true;
        };

        if (arg == "--help" || arg == "-h")
        {
            options.help = true;
        }
        else if (arg == "--plugin")
        {
            const auto text = value();
            if (! text) return std::nullopt;
            options.pluginPath = *text;
        }
        else if (arg == "--list")
        {
            options.list = true;
        }
        else if (arg == "--meters")
        {
            options.meters = true;
        }
        else if (arg == "--offline")
        {
            options.offline = true;
        }
        else if (arg == "--rate")
        {
            const auto rate = number();
            if (! rate) return std::nullopt;

            if (*rate < 8000.0 || *rate > 768000.0)
            {
                error = "--rate must be between 8000 and 768000";
                return std::nullopt;
            }

            options.sampleRate = *rate;
        }
        else if (arg == "--block")
        {
            const auto block = number();
            if (! block) return std::nullopt;

            // The floor test refuses 256.5, which the cast below would otherwise quietly cut to
            // 256.
            if (*block < 1.0 || *block > 65536.0 || *block != std::floor (*block))
            {
                error = "--block must be a whole number from 1 to 65536";
                return std::nullopt;
            }

            options.blockSize = (int) *block;
        }
        else if (arg == "--channels")
        {
            const auto channels = number();
            if (! channels) return std::nullopt;

            // Exact comparison is fine, as small whole numbers have exact doubles.
            if (*channels != 1.0 && *channels != 2.0)
            {
                error = "--channels must be 1 or 2";
                return std::nullopt;
            }

            options.channels = (int) *channels;
        }
        else if (arg == "--in")
        {
            const auto text = value();
            if (! text) return std::nullopt;
            options.inputPath = *text;
        }
        else if (arg == "--generate")
        {
            const auto text = value();
            if (! text) return std::nullopt;

            // parseGeneratorSpec fills error itself when it returns nothing.
            options.generator = parseGeneratorSpec (*text, error);

            if (! options.generator)
                return std::nullopt;
        }
        else if (arg == "--seconds")
        {
            const auto seconds = number();
            if (! seconds) return std::nullopt;

            if (*seconds <= 0.0 || *seconds > 3600.0)
            {
                error = "--seconds must be above 0 and at most 3600";
                return std::nullopt;
            }

            options.seconds = *seconds;
        }
        else if (arg == "--out")
        {
            const auto text = value();
            if (! text) return std::nullopt;
            options.outputPath = *text;
        }
        else if (arg == "--bits")
        {
            const auto bits = number();
            if (! bits) return std::nullopt;

            if (*bits != 16.0 && *bits != 24.0 && *bits != 32.0)
            {
                error = "--bits must be 16, 24 or 32 (float)";
                return std::nullopt;
            }

            options.outputBits = (int) *bits;
        }
        else if (arg == "--set")
        {
            if (! assignment (false)) return std::nullopt;
        }
        else if (arg == "--set-text")
        {
            if (! assignment (true)) return std::nullopt;
        }
        else if (arg == "--save-state")
        {
            const auto text = value();
            if (! text) return std::nullopt;
            options.saveStatePath = *text;
        }
        else if (arg == "--load-state")
        {
            const auto text = value();
            if (! text) return std::nullopt;
            options.loadStatePath = *text;
        }
        else
        {
            error = "unknown option " + arg;
            return std::nullopt;
        }
    }

    // Comes before the required options are checked, so --help works alone. A bad option anywhere
    // on the line has still failed in the loop above.
    if (options.help)
        return options;

    if (options.pluginPath.isEmpty())
    {
        error = "--plugin PATH.vst3 is required";
        return std::nullopt;
    }

    if (options.inputPath.isNotEmpty() && options.generator)
    {
        error = "use either --in or --generate, not both";
        return std::nullopt;
    }

    const bool hasInput = options.inputPath.isNotEmpty() || options.generator.has_value();

    // Without an input the run is still valid, for instance to list parameters or handle state.
    if ((options.outputPath.isNotEmpty() || options.meters) && ! hasInput)
    {
        error = "--out and --meters need an input (--in FILE or --generate SIGNAL)";
        return std::nullopt;
    }

    return options;
}

// The defaults in this text are typed by hand and repeat those in HostOptions, GeneratorSpec and
// the noise branch of parseGeneratorSpec (256, 5, 32, -12, -30), so a change there has to be made
// here too.
juce::String hostUsage()
{
    return
        "quillane-host: a headless VST3 host for testing a plug-in\n"
        "\n"
        "  quillane-host --plugin PATH.vst3 [options]\n"
        "\n"
        "  --list                 print the plug-in, its layout, latency and parameters\n"
        "  --rate HZ              sample rate (default: the input file's, else 48000)\n"
        "  --block N              block size (default 256; the last block may be shorter)\n"
        "  --channels 1|2         mono or stereo in and out (default: the input file's, else 2)\n"
        "  --in FILE.wav          input audio (must be at the chosen rate)\n"
        "  --generate SIGNAL      sine:HZ[:DBFS] | noise[:DBFS_RMS[:SEED]] | silence\n"
        "                         | sweep[:START_HZ:END_HZ[:DBFS]] (defaults -12 dBFS, noise -30)\n"
        "  --seconds S            length of a generated input (default 5)\n"
        "  --out FILE.wav         processed audio\n"
        "  --bits 16|24|32        output sample format (default 32, float)\n"
        "  --set KEY=VALUE        set a parameter's normalised value (0..1)\n"
        "  --set-text KEY=TEXT    set a parameter through the plug-in's text conversion\n"
        "                         KEY: string id (e.g. amount), index, VST3 id or name\n"
        "  --load-state FILE      restore the component state from these bytes first\n"
        "  --save-state FILE      save the component state after processing\n"
        "  --offline              report offline (non-real-time) processing\n"
        "  --meters               print input and output peak and RMS over the whole file\n";
}

} // namespace quillane::host
