// Cleaning measurement through the built plug-in, loaded the way a host loads
// it (mono, 48 kHz, blocks of 256, Live): what it does to dry voices (level
// change, log-spectral distance, scale-invariant SDR), how much of a room's
// late reverberation it removes after speech offsets, and how much steady
// noise it leaves in the speech pauses. With --voices, every WAV file of that
// folder (48 kHz; bench/make-voices.sh makes synthesised ones) is measured
// dry, in the room and under pink noise 20 and 10 dB down as well (the
// latter with the intelligibility index); --ensemble measures with
// Ensemble on.
//
// Usage: cleaning_measure [clean percent ...] [--bundle PATH] [--voices DIR] [--ensemble]
// (default: Clean 80 %, the bundle of this build)

#include "PluginHost.h"
#include "WavFiles.h"
#include "bench/CleaningMetrics.h"
#include "bench/DryVoices.h"
#include "bench/FidelityMetrics.h"
#include "bench/PhaseBound.h"
#include "bench/Intelligibility.h"
#include "bench/RecordedVoices.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillane::bench
{
namespace
{
class BundleProcessor
{
public:
    BundleProcessor(const juce::String& path, float cleanPercent, bool ensemble)
    {
        if (! host.load(path) || ! host.setChannels(1)
            || ! host.setParameter("amount", cleanPercent / 100.0f)
            || ! host.setParameter("group", ensemble ? 1.0f : 0.0f))
            std::fprintf(stderr, "cannot load %s: %s\n", path.toRawUTF8(), host.getLastError().toRawUTF8());
    }

    bool isLoaded() const { return host.isLoaded(); }

    // Each signal starts from a fresh preparation (which ends in a full reset).
    std::vector<float> run(const std::vector<float>& input)
    {
        host.release();
        host.prepare(measureRate, 256);
        juce::AudioBuffer<float> buffer(1, static_cast<int>(input.size()));
        std::copy(input.begin(), input.end(), buffer.getWritePointer(0));
        host.process(buffer);
        return { buffer.getReadPointer(0), buffer.getReadPointer(0) + buffer.getNumSamples() };
    }

private:
    host::PluginHost host;
};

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

// A recorded take in the room and under pink noise 20 dB down.
void measureRecording(BundleProcessor& processor, const std::string& name, const VoiceTake& take)
{
    const auto reverberant = convolve(take.samples, synthesiseRoom(1.0, 3.0, 12));
    const auto outRoom = processor.run(reverberant);
    const Split inR = split(reverberant, take, 0.5, 0.1), oR = split(outRoom, take, 0.5, 0.1);
    const auto underPinkNoise = [&take](double relativeRms, unsigned seed)
    {
        std::vector<float> mixed = synthesisePinkNoise(take.samples.size(), take.activeRms * relativeRms, seed);
        for (std::size_t n = 0; n < mixed.size(); ++n)
            mixed[n] += take.samples[n];
        return mixed;
    };
    const std::vector<float> noisy = underPinkNoise(0.1, 13);
    const auto outNoisy = processor.run(noisy);
    const Split inN = split(noisy, take, 3.0, 0.1), oN = split(outNoisy, take, 3.0, 0.1);
    std::printf("  %-22s room: late %+6.1f dB, speech %+6.2f dB; pink noise: pauses %+6.1f dB, speech %+6.2f dB,"
                " SI-SDR %5.1f -> %5.1f dB (its phase allows %4.1f)\n",
                name.c_str(), db(lateEnergy(outRoom, take) / lateEnergy(reverberant, take)), db(oR.speech / inR.speech),
                db(oN.pauses / inN.pauses), db(oN.speech / inN.speech), measureFidelity(take.samples, noisy).siSdrDb,
                measureFidelity(take.samples, outNoisy).siSdrDb, phaseLimitedSiSdrDb(take.samples, outNoisy));

    // Pink noise 10 dB down: the question there is whether the words get
    // easier to follow, so the intelligibility index against the input's.
    const std::vector<float> loud = underPinkNoise(0.316, 14);
    const auto outLoud = processor.run(loud);
    const Split inL = split(loud, take, 3.0, 0.1), oL = split(outLoud, take, 3.0, 0.1);
    std::printf("  %-22s pink noise 10 dB down: pauses %+6.1f dB, SI-SDR %5.1f -> %5.1f dB, STOI %.3f -> %.3f\n",
                "", db(oL.pauses / inL.pauses), measureFidelity(take.samples, loud).siSdrDb,
                measureFidelity(take.samples, outLoud).siSdrDb, shortTimeObjectiveIntelligibility(take.samples, loud),
                shortTimeObjectiveIntelligibility(take.samples, outLoud));
}

void measure(BundleProcessor& processor, const char* name, const std::vector<DryVoice>& recorded)
{
    std::printf("%s\n\n", name);

    // "phase": the SI-SDR the output's phase alone allows (bench/PhaseBound.h).
    std::printf("dry voice                 level    LSD   SI-SDR  phase\n");
    std::vector<DryVoice> voices = dryVoices();
    voices.push_back(longHeldNote());
    voices.insert(voices.end(), recorded.begin(), recorded.end());
    for (const DryVoice& voice : voices)
    {
        const std::vector<float> output = processor.run(voice.samples);
        const Fidelity f = measureFidelity(voice.samples, output);
        std::printf("  %-22s %+6.2f  %5.2f  %6.1f %6.1f  dB\n", voice.name.c_str(), f.levelChangeDb,
                    f.logSpectralDistanceDb, f.siSdrDb, phaseLimitedSiSdrDb(voice.samples, output));
    }

    const VoiceTake take = synthesiseVoice(16.0, 11);
    {
        const std::vector<float> reverberant = convolve(take.samples, synthesiseRoom(1.0, 3.0, 12));
        const std::vector<float> out = processor.run(reverberant);
        const std::vector<double> edges { 0.0, 0.05, 0.1, 0.2, 0.3, 0.5 };
        const std::vector<double> in = decayAfterOffsets(reverberant, take, edges);
        const std::vector<double> o = decayAfterOffsets(out, take, edges);
        const Split inSplit = split(reverberant, take, 1.0, 0.1);
        const Split oSplit = split(out, take, 1.0, 0.1);
        std::printf("reverberant (T60 1 s, reverberation +3 dB over direct): speech level change %+.2f dB\n",
                    db(oSplit.speech / inSplit.speech));
        std::printf("  energy after offsets, dB re the last 200 ms of speech:\n");
        std::printf("    window (ms)    input  output  change\n");
        for (std::size_t w = 0; w < in.size(); ++w)
            std::printf("    %4.0f-%-4.0f    %6.1f  %6.1f  %+6.1f\n", edges[w] * 1000, edges[w + 1] * 1000, in[w], o[w],
                        o[w] - in[w]);
    }
    {
        std::vector<float> noisy = synthesiseNoise(take.samples.size(), take.activeRms * 0.1, 13);
        for (std::size_t n = 0; n < noisy.size(); ++n)
            noisy[n] += take.samples[n];
        const std::vector<float> out = processor.run(noisy);
        const Split in = split(noisy, take, 0.5, 0.1);
        const Split o = split(out, take, 0.5, 0.1);
        const Split inLate = split(noisy, take, 3.0, 0.1);
        const Split oLate = split(out, take, 3.0, 0.1);
        std::printf("noise 20 dB under the voice: pauses %+.1f dB (from 3 s on %+.1f dB), speech %+.2f dB\n",
                    db(o.pauses / in.pauses), db(oLate.pauses / inLate.pauses), db(o.speech / in.speech));
        const SampleRange& firstPhrase = take.phrases.front();
        std::printf("  start: noise before the first phrase %+.1f dB, first phrase %+.2f dB\n",
                    db(energy(out, at(0.05), firstPhrase.begin) / energy(noisy, at(0.05), firstPhrase.begin)),
                    db(energy(out, firstPhrase.begin, firstPhrase.end)
                       / energy(noisy, firstPhrase.begin, firstPhrase.end)));
    }
    if (! recorded.empty())
        std::printf("recorded voices:\n");
    for (const DryVoice& voice : recorded)
        measureRecording(processor, voice.name, takeFromRecording(voice.samples));
    std::printf("\n");
}

} // namespace
} // namespace quillane::bench

int main(int argc, char** argv)
{
    using namespace quillane::bench;
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    juce::String bundle = QUILLANE_MEASURE_BUNDLE;
    juce::String voicesFolder;
    bool ensemble = false;
    std::vector<float> cleanValues;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--bundle" && i + 1 < argc)
            bundle = argv[++i];
        else if (argument == "--voices" && i + 1 < argc)
            voicesFolder = argv[++i];
        else if (argument == "--ensemble")
            ensemble = true;
        else
            cleanValues.push_back(std::strtof(argv[i], nullptr));
    }
    if (cleanValues.empty())
        cleanValues.push_back(80.0f);

    for (const float clean : cleanValues)
    {
        BundleProcessor processor(bundle, clean, ensemble);
        if (! processor.isLoaded())
            return 1;
        const std::string title = "plug-in (" + bundle.toStdString() + "), " + std::string(ensemble ? "Ensemble" : "Live") + ", Clean " + std::to_string(static_cast<int>(clean)) + " %";
        measure(processor, title.c_str(), recordedVoices(voicesFolder));
    }
    return 0;
}
