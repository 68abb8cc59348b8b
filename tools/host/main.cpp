// quillane-host: loads a VST3 bundle the way a host does and runs audio, parameters and
// state through it without a display. See hostUsage() for the command line.

#include "HostOptions.h"
#include "PluginHost.h"
#include "Signals.h"
#include "WavFiles.h"

#include <cmath>
#include <iostream>

namespace
{
using namespace quillane::host;

// Process exit statuses, handed up unchanged to main. exitUsage also covers a --rate that
// disagrees with the input file, and exitProcess also covers failures in prepare, state transfer
// and the parameter flush.
enum ExitCode
{
    exitOk = 0,
    exitUsage = 1,
    exitLoad = 2,
    exitLayout = 3,
    exitParameter = 4,
    exitIo = 5,
    exitProcess = 6
};

int failWith (int code, const juce::String& message)
{
    std::cerr << "quillane-host: " << message << std::endl;
    return code;
}

juce::String formatDb (float db)
{
    return juce::String (db, 2) + " dBFS";
}

void printLevels (const char* label, const juce::AudioBuffer<float>& buffer)
{
    const auto levels = measureLevels (buffer);
    std::cout << label << " peak " << formatDb (levels.peakDb) << ", RMS " << formatDb (levels.rmsDb) << "\n";
}

void printPlugin (const PluginHost& host)
{
    const auto& d = host.getDescription();
    std::cout << "plug-in: " << d.name << " by " << d.manufacturerName << ", version " << d.version
              << ", category " << d.category << "\n"
              << "file: " << d.fileOrIdentifier << "\n"
              << "default layout: " << host.getNumInputChannels() << " in, " << host.getNumOutputChannels() << " out"
              << " (mono " << (host.supportsChannels (1) ? "accepted" : "refused")
              << ", stereo " << (host.supportsChannels (2) ? "accepted" : "refused") << ")\n";
}

void printParameters (const PluginHost& host)
{
    std::cout << "running: " << host.getNumInputChannels() << " in, " << host.getNumOutputChannels() << " out at "
              << host.getSampleRate() << " Hz, blocks of " << host.getBlockSize() << "\n"
              << "latency: " << host.getLatencySamples() << " samples\n"
              << "tail: " << host.getTailSeconds() << " s\n"
              << "parameters: " << host.getNumParameters() << "\n";

    for (const auto& p : host.listParameters())
    {
        std::cout << "  [" << p.index << "] \"" << p.name << "\"";

        if (p.id != p.name)
            std::cout << " id " << p.id;

        if (p.vst3Id != 0)
            std::cout << " vst3 " << p.vst3Id;

        if (p.label.isNotEmpty())
            std::cout << " label \"" << p.label << "\"";

        if (p.isBypass)
            std::cout << " (host bypass)";

        std::cout << "\n      ";

        if (p.isDiscrete)
            std::cout << p.numSteps << " steps";
        else
            std::cout << "continuous";

        std::cout << ", range \"" << p.minText << "\" .. \"" << p.maxText << "\""
                  << ", default \"" << p.defaultText << "\" (" << juce::String (p.defaultNormalised, 6) << ")"
                  << ", now \"" << p.currentText << "\" (" << juce::String (p.currentNormalised, 6) << ")\n";

        if (! p.valueTexts.isEmpty())
            std::cout << "      values: \"" << p.valueTexts.joinIntoString ("\", \"") << "\"\n";
    }
}

// A bare whole number below the parameter count is an index; anything else is a key.
int resolveParameter (const PluginHost& host, const juce::String& key)
{
    // The length limit keeps the number at 99999999 or less, which fits an int. With 10
    // parameters, "7" is index 7, while "12" fails the test below and is looked up as a key.
    if (key.containsOnly ("0123456789") && key.length() < 9)
    {
        const auto index = key.getIntValue();

        if (index < host.getNumParameters())
            return index;
    }

    return host.findParameter (key);
}

// Assignments are applied in list order, so a later one for the same parameter wins. The first
// failure ends the loop with its exit code, and run then stops before any audio is processed.
int applyAssignments (PluginHost& host, const std::vector<ParameterAssignment>& assignments)
{
    for (const auto& a : assignments)
    {
        const auto index = resolveParameter (host, a.key);

        if (index < 0)
            return failWith (exitParameter, "unknown parameter \"" + a.key + "\" (see --list)");

        if (a.isText)
        {
            if (! host.setParameterText (index, a.value))
                return failWith (exitParameter, host.getLastError());
        }
        else
        {
            const auto value = parseNumber (a.value);

            // The test is made on the double, before narrowing to float: 0.5 passes, 50 is refused
            // with a pointer to --set-text.
            if (! value || *value < 0.0 || *value > 1.0)
                return failWith (exitParameter, "--set " + a.key + " needs a normalised value from 0 to 1, not \""
                                                    + a.value + "\" (use --set-text for plain values)");

            if (! host.setParameter (index, (float) *value))
                return failWith (exitParameter, host.getLastError());
        }
    }

    return exitOk;
}

WavAudio generateInput (const GeneratorSpec& spec, double seconds, double sampleRate, int channels)
{
    // Rounded to the nearest whole sample, halves upward for positive lengths: 0.5 s at 11025 Hz
    // is 5512.5 and gives 5513.
    const auto samples = (int) std::llround (seconds * sampleRate);
    WavAudio audio;
    audio.sampleRate = sampleRate;

    switch (spec.kind)
    {
        case GeneratorSpec::Kind::silence:
            audio.samples = signals::silence (channels, samples);
            break;
        case GeneratorSpec::Kind::sine:
            audio.samples = signals::sine (channels, samples, sampleRate, spec.frequencyHz, spec.levelDbfs);
            break;
        case GeneratorSpec::Kind::noise:
            audio.samples = signals::whiteNoise (channels, samples, spec.levelDbfs, spec.seed);
            break;
        case GeneratorSpec::Kind::sweep:
            audio.samples = signals::sweep (channels, samples, sampleRate, spec.frequencyHz, spec.endHz,
                                            spec.levelDbfs);
            break;
    }

    return audio;
}

// Carries out one command line in a fixed order: input file, load, layout, prepare, state,
// assignments, audio, saved state. The first failure returns its exit code at once, so the later
// stages do not run.
int run (const HostOptions& options)
{
    // The input file decides the rate and the channel count unless they are given.
    std::optional<WavAudio> fileInput;
    juce::String error;

    if (options.inputPath.isNotEmpty())
    {
        fileInput = readWav (juce::File::getCurrentWorkingDirectory().getChildFile (options.inputPath), &error);

        if (! fileInput)
            return failWith (exitIo, error);

        // Nothing here resamples, so the two rates must match exactly. A 44100 Hz file with --rate
        // 48000 ends here, before the plug-in is loaded.
        if (options.sampleRate && *options.sampleRate != fileInput->sampleRate)
            return failWith (exitUsage, options.inputPath + " is at " + juce::String (fileInput->sampleRate)
                                            + " Hz, not the --rate " + juce::String (*options.sampleRate)
                                            + " Hz: resample it first");
    }

    // The file's rate comes first, then --rate, then 48000. When both are present they are already
    // known to be equal.
    const auto sampleRate = fileInput ? fileInput->sampleRate : options.sampleRate.value_or (48000.0);
    // An explicit count is passed on as given for setChannels to judge; the file's count is
    // clamped to mono or stereo. A six-channel file gives 2, a mono file 1, and no file 2.
    const auto channels = options.channels.value_or (
        fileInput ? juce::jlimit (1, 2, fileInput->samples.getNumChannels()) : 2);

    PluginHost host;

    if (! host.load (options.pluginPath, sampleRate, options.blockSize))
        return failWith (exitLoad, host.getLastError());

    // Has to come before setChannels, or the layout printed as the default would be the requested
    // one.
    if (options.list)
        printPlugin (host);

    // The layout and the offline flag are settled before prepare because a VST3 component takes
    // its bus arrangement and process mode while inactive.
    if (! host.setChannels (channels))
        return failWith (exitLayout, host.getLastError());

    host.setNonRealtime (options.offline);

    if (! host.prepare (sampleRate, options.blockSize))
        return failWith (exitProcess, host.getLastError());

    // State goes in before the assignments, so --set values override what the file holds; in the
    // other order the state could overwrite them.
    if (options.loadStatePath.isNotEmpty())
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (options.loadStatePath);
        juce::MemoryBlock bytes;

        if (! file.loadFileAsData (bytes))
            return failWith (exitIo, "cannot read state file " + file.getFullPathName());

        if (! host.setComponentState (bytes))
            return failWith (exitProcess, host.getLastError());
    }

    if (const auto code = applyAssignments (host, options.assignments); code != exitOk)
        return code;

    // A VST3 processor receives parameter changes with its process calls. Without this step, a run
    // that has no audio could list or save values from before the assignments.
    if (! host.flushParameters())
        return failWith (exitProcess, host.getLastError());

    if (options.list)
        printParameters (host);

    // With neither a file nor a generator the audio pass is skipped, which leaves listing and
    // state work usable on their own.
    if (fileInput || options.generator)
    {
        // A file wins over a generator; with no file, the enclosing test guarantees that the
        // generator is set. fileInput is moved from here and must not be read afterwards.
        auto input = fileInput ? std::move (*fileInput)
                               : generateInput (*options.generator, options.seconds, sampleRate, channels);
        input.samples = withChannelCount (input.samples, channels);

        // process works in place, so it gets a copy and the dry signal remains for the input
        // meter.
        auto output = input.samples;

        if (! host.process (output))
            return failWith (exitProcess, host.getLastError());

        if (options.outputPath.isNotEmpty()
            && ! writeWav (juce::File::getCurrentWorkingDirectory().getChildFile (options.outputPath), output,
                           sampleRate, options.outputBits, &error))
            return failWith (exitIo, error);

        if (options.meters)
        {
            printLevels ("input: ", input.samples);
            printLevels ("output:", output);
        }
    }

    // Saved last, so the state is taken after the loaded file, the assignments and the audio have
    // had their effect. An empty block counts as failure.
    if (options.saveStatePath.isNotEmpty())
    {
        const auto bytes = host.getComponentState();

        if (bytes.isEmpty())
            return failWith (exitProcess, host.getLastError());

        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (options.saveStatePath);

        if (! file.replaceWithData (bytes.getData(), bytes.getSize()))
            return failWith (exitIo, "cannot write state file " + file.getFullPathName());
    }

    host.close();
    return exitOk;
}
} // namespace

int main (int argc, char* argv[])
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::CharPointer_UTF8 (argv[i]));

    juce::String error;
    const auto options = parseHostOptions (args, error);

    if (! options)
    {
        std::cerr << "quillane-host: " << error << "\n(quillane-host --help lists the options)\n";
        return exitUsage;
    }

    if (options->help)
    {
        std::cout << hostUsage();
        return exitOk;
    }

    // Hosted plug-ins expect JUCE's message manager; this thread becomes the message thread.
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    // The PluginHost lives inside run, so it is destroyed before juceRuntime shuts JUCE down at
    // the end of main.
    const auto code = run (*options);
    std::cout.flush();
    return code;
}
