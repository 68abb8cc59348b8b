// Mask weights side by side through the built plug-in: each bundle named
// (for example one built with the hand-built tables and one built with
// QUILLANE_TRAINED_LIVE_TENSORS) runs at its defaults over the same pairs of
// clean and degraded signals (tools/training/synth.py --validation writes
// them), a fresh instance per signal, mono at 48 kHz in blocks of 256. Per
// bundle and condition (dry, reverberant, noisy, both), averaged over the
// pairs, against the clean target:
//   level      change of the level where the voice speaks, dB;
//   LSD        log-spectral distance over those frames, dB (the input's in
//              brackets);
//   SI-SDR     scale-invariant SDR, dB (the input's in brackets);
//   STOI       intelligibility index, 0..1 (the input's in brackets);
//   pauses     change of the energy where the clean target is 30 dB down (the
//              noise in pauses and, in a room, the late reverberation), dB.
// Usage: mask_weights_measure --pairs pairs.txt --plugin A.vst3 [--plugin B.vst3 ...]

#include "PluginHost.h"

#include "bench/CleaningMetrics.h"
#include "bench/Intelligibility.h"
#include "bench/FidelityMetrics.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace
{
using namespace quillane::bench;

struct Pair
{
    std::vector<float> clean, degraded;
    std::string condition;
};

std::vector<float> readRaw(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> samples(in ? static_cast<std::size_t>(in.tellg()) / sizeof(float) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}

std::vector<float> runBundle(const juce::String& bundle, const std::vector<float>& input)
{
    quillane::host::PluginHost host;
    if (! host.load(bundle) || ! host.setChannels(1) || ! host.prepare(48000.0, 256))
    {
        std::fprintf(stderr, "cannot run %s: %s\n", bundle.toRawUTF8(), host.getLastError().toRawUTF8());
        std::exit(1);
    }
    host.flushParameters();
    juce::AudioBuffer<float> buffer(1, static_cast<int>(input.size()));
    std::copy(input.begin(), input.end(), buffer.getWritePointer(0));
    host.process(buffer);
    return { buffer.getReadPointer(0), buffer.getReadPointer(0) + buffer.getNumSamples() };
}

// Energy of x over the 1024-sample frames starting at `starts`.
double frameEnergy(const std::vector<float>& x, const std::vector<std::size_t>& starts)
{
    double total = 0.0;
    for (std::size_t start : starts)
        total += energy(x, std::min(x.size(), start), std::min(x.size(), start + 1024));
    return total;
}

// SI-SDR of an unchanged signal is unbounded; 60 dB is as good as perfect.
double boundedSdr(const std::vector<float>& reference, const std::vector<float>& estimate)
{
    return std::min(60.0, measureFidelity(reference, estimate, 0.0).siSdrDb);
}

// Starts of the 1024-sample frames (hop 512) whose energy in the clean target
// lies above (speech) or below (pauses) a share of its loudest frame.
std::vector<std::size_t> framesAgainstLoudest(const std::vector<float>& clean, double share, bool above)
{
    std::vector<double> energies;
    for (std::size_t start = 0; start + 1024 <= clean.size(); start += 512)
        energies.push_back(energy(clean, start, start + 1024));
    const double loudest = energies.empty() ? 0.0 : *std::max_element(energies.begin(), energies.end());
    std::vector<std::size_t> frames;
    for (std::size_t f = 0; f < energies.size(); ++f)
        if ((energies[f] > loudest * share) == above)
            frames.push_back(f * 512);
    return frames;
}

// The frames where the clean target speaks (within 40 dB of its loudest).
std::vector<std::size_t> speechFrames(const std::vector<float>& clean)
{
    return framesAgainstLoudest(clean, 1e-4, true);
}

// The frames where the clean target lies more than 30 dB below its loudest
// frame (breaths in the pauses stay below that).
std::vector<std::size_t> silentFrames(const std::vector<float>& clean)
{
    return framesAgainstLoudest(clean, 1e-3, false);
}

struct Figures
{
    double level = 0, lsd = 0, lsdIn = 0, sdr = 0, sdrIn = 0, stoi = 0, stoiIn = 0, pauses = 0;
    int count = 0, pauseCount = 0;
};
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::string pairsPath;
    std::vector<juce::String> bundles;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key(argv[i]);
        if (key == "--pairs")
            pairsPath = argv[i + 1];
        else if (key == "--plugin")
            bundles.emplace_back(argv[i + 1]);
    }
    if (pairsPath.empty() || bundles.empty())
    {
        std::fprintf(stderr, "usage: %s --pairs pairs.txt --plugin A.vst3 [--plugin B.vst3 ...]\n", argv[0]);
        return 2;
    }
    std::vector<Pair> pairs;
    std::ifstream list(pairsPath);
    for (std::string line; std::getline(list, line);)
    {
        std::istringstream fields(line);
        std::string clean, degraded, condition;
        if (fields >> clean >> degraded >> condition)
            pairs.push_back({ readRaw(clean), readRaw(degraded), condition });
    }

    for (const auto& bundle : bundles)
    {
        std::map<std::string, Figures> table;
        for (const Pair& pair : pairs)
        {
            const auto out = runBundle(bundle, pair.degraded);
            Figures& f = table[pair.condition];
            const auto speech = speechFrames(pair.clean);
            f.level += db(frameEnergy(out, speech) / frameEnergy(pair.degraded, speech));
            f.lsd += measureFidelity(pair.clean, out, 0.0).logSpectralDistanceDb;
            f.lsdIn += measureFidelity(pair.clean, pair.degraded, 0.0).logSpectralDistanceDb;
            f.sdr += boundedSdr(pair.clean, out);
            f.sdrIn += boundedSdr(pair.clean, pair.degraded);
            f.stoi += shortTimeObjectiveIntelligibility(pair.clean, out);
            f.stoiIn += shortTimeObjectiveIntelligibility(pair.clean, pair.degraded);
            const auto silent = silentFrames(pair.clean);
            if (const double in = frameEnergy(pair.degraded, silent); in > 0.0)
            {
                f.pauses += db(frameEnergy(out, silent) / in);
                ++f.pauseCount;
            }
            ++f.count;
        }
        std::printf("%s\n", bundle.toRawUTF8());
        for (const auto& [condition, f] : table)
        {
            const double n = f.count;
            std::printf("  %-12s %3d pairs  level %+6.2f dB  LSD %5.2f (%5.2f) dB  SI-SDR %5.1f (%5.1f) dB  "
                        "STOI %.3f (%.3f)  pauses %+6.1f dB\n",
                        condition.c_str(), f.count, f.level / n, f.lsd / n, f.lsdIn / n, f.sdr / n, f.sdrIn / n, f.stoi / n,
                        f.stoiIn / n, f.pauseCount > 0 ? f.pauses / f.pauseCount : 0.0);
        }
    }
    return 0;
}
