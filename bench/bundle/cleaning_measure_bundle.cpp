// What the built plug-in does to a voice, measured the way a host runs it:
// the VST3 bundle is loaded, prepared mono at 48 kHz in blocks of 256 and fed
// each signal from a fresh instance. For every voice (synthetic takes, the
// synthesised voices of bench/make-voices.sh when given, and a held sung
// note) and every setting asked for, it prints:
//   dry voice:    level change, log-spectral distance and scale-invariant SDR
//                 of the output against the input;
//   reverberant:  the same voice in a synthetic room (T60 1 s, reverberation
//                 3 dB over the direct sound): change of the energy 100 to
//                 500 ms after the phrases end and of the speech level;
//   noisy:        pink noise 20 dB under the voice: change in the pauses and
//                 of the speech level, SI-SDR against the clean voice before
//                 and after.
// Usage: cleaning_measure_bundle --plugin Quillane.vst3 [--voices DIR]
//                                [--settings "amount=80,mode=Live;..."]

#include "PluginHost.h"
#include "WavFiles.h"

#include "bench/CleaningMetrics.h"
#include "bench/VoiceFidelity.h"

#include <cstdio>
#include <map>

namespace
{
using namespace quillane::bench;

struct Voice
{
    juce::String name;
    VoiceTake take;
};

struct Setting
{
    juce::String label;
    std::vector<std::pair<juce::String, juce::String>> texts; // parameter id, text
};

std::vector<Setting> parseSettings(const juce::String& spec)
{
    std::vector<Setting> settings;
    for (const auto& group : juce::StringArray::fromTokens(spec, ";", ""))
    {
        Setting s { group.trim(), {} };
        for (const auto& assignment : juce::StringArray::fromTokens(group, ",", ""))
            if (assignment.contains("="))
                s.texts.emplace_back(assignment.upToFirstOccurrenceOf("=", false, false).trim(),
                                     assignment.fromFirstOccurrenceOf("=", false, false).trim());
        if (s.label.isEmpty())
            s.label = "defaults";
        settings.push_back(std::move(s));
    }
    return settings;
}

class Runner
{
public:
    Runner(juce::String path, Setting s) : bundle(std::move(path)), setting(std::move(s)) {}

    std::vector<float> run(const std::vector<float>& input)
    {
        quillane::host::PluginHost host;
        std::vector<float> out(input);
        if (! host.load(bundle) || ! host.setChannels(1) || ! host.prepare(measureRate, 256))
        {
            std::fprintf(stderr, "cannot run the plug-in: %s\n", host.getLastError().toRawUTF8());
            std::exit(1);
        }
        for (const auto& [id, text] : setting.texts)
            if (! host.setParameterText(id, text))
                std::fprintf(stderr, "cannot set %s to %s\n", id.toRawUTF8(), text.toRawUTF8());
        host.flushParameters();
        juce::AudioBuffer<float> buffer(1, static_cast<int>(input.size()));
        std::copy(input.begin(), input.end(), buffer.getWritePointer(0));
        host.process(buffer);
        std::copy(buffer.getReadPointer(0), buffer.getReadPointer(0) + buffer.getNumSamples(), out.begin());
        return out;
    }

private:
    juce::String bundle;
    Setting setting;
};

std::vector<float> sum(const std::vector<float>& a, const std::vector<float>& b)
{
    std::vector<float> out(a);
    for (std::size_t n = 0; n < out.size() && n < b.size(); ++n)
        out[n] += b[n];
    return out;
}

// Energy from 100 to 500 ms after each phrase ends (cut short where the next
// phrase begins): the late reverberation a listener hears in the pauses.
double lateEnergy(const std::vector<float>& x, const VoiceTake& take)
{
    double total = 0.0;
    for (std::size_t p = 0; p < take.phrases.size(); ++p)
    {
        const std::size_t begin = take.phrases[p].end + at(0.1);
        std::size_t end = take.phrases[p].end + at(0.5);
        if (p + 1 < take.phrases.size())
            end = std::min(end, take.phrases[p + 1].begin);
        if (begin < end)
            total += energy(x, begin, end);
    }
    return total;
}

void measure(Runner& runner, const Voice& voice)
{
    const VoiceTake& take = voice.take;
    const auto dry = runner.run(take.samples);
    const Split inDry = split(take.samples, take, 0.5, 0.1), outDry = split(dry, take, 0.5, 0.1);
    std::printf("  %-22s dry: level %+6.2f dB  LSD %5.2f dB  SI-SDR %5.1f dB\n", voice.name.toRawUTF8(),
                db(outDry.speech / inDry.speech), logSpectralDistance(take.samples, dry),
                scaleInvariantSdr(take.samples, dry));

    if (take.phrases.size() > 1)
    {
        const auto reverberant = convolve(take.samples, synthesiseRoom(1.0, 3.0, 12));
        const auto outRev = runner.run(reverberant);
        const Split inR = split(reverberant, take, 0.5, 0.1), oR = split(outRev, take, 0.5, 0.1);
        std::printf("  %-22s room: late reverberation %+6.1f dB  speech %+6.2f dB\n", "",
                    db(lateEnergy(outRev, take) / lateEnergy(reverberant, take)), db(oR.speech / inR.speech));

        const auto noise = synthesisePinkNoise(take.samples.size(), take.activeRms * 0.1, 13);
        const auto noisy = sum(take.samples, noise);
        const auto outNoisy = runner.run(noisy);
        const Split inN = split(noisy, take, 3.0, 0.1), oN = split(outNoisy, take, 3.0, 0.1);
        std::printf("  %-22s noise: pauses %+6.1f dB  speech %+6.2f dB  SI-SDR %5.1f -> %5.1f dB\n", "",
                    db(oN.pauses / inN.pauses), db(oN.speech / inN.speech), scaleInvariantSdr(take.samples, noisy),
                    scaleInvariantSdr(take.samples, outNoisy));
    }
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::String plugin, voicesDir, settingsSpec = "amount=80";
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String key(argv[i]), value(argv[i + 1]);
        if (key == "--plugin")
            plugin = value;
        else if (key == "--voices")
            voicesDir = value;
        else if (key == "--settings")
            settingsSpec = value;
    }
    if (plugin.isEmpty())
    {
        std::fprintf(stderr, "usage: %s --plugin Quillane.vst3 [--voices DIR] [--settings \"amount=80;amount=30,mode=Live\"]\n", argv[0]);
        return 2;
    }

    std::vector<Voice> voices;
    voices.push_back({ "synthetic take A", synthesiseVoice(16.0, 11) });
    voices.push_back({ "synthetic take B", synthesiseVoice(16.0, 21) });
    if (voicesDir.isNotEmpty())
        for (const auto& file : juce::File(voicesDir).findChildFiles(juce::File::findFiles, false, "*.wav"))
            if (auto wav = quillane::host::readWav(file); wav && wav->sampleRate == measureRate)
            {
                const auto* p = wav->samples.getReadPointer(0);
                voices.push_back({ file.getFileNameWithoutExtension(),
                                   takeFromRecording(std::vector<float>(p, p + wav->samples.getNumSamples())) });
            }
    voices.push_back({ "sung note A3", synthesiseSungNote(4.0, 220.0, 5) });
    voices.push_back({ "sung note E4", synthesiseSungNote(4.0, 329.6, 6) });

    for (const Setting& setting : parseSettings(settingsSpec))
    {
        std::printf("%s\n", setting.label.toRawUTF8());
        Runner runner(plugin, setting);
        for (const Voice& voice : voices)
            measure(runner, voice);
    }
    return 0;
}
