// Where a dry voice loses its level and its spectrum: the voice engine runs,
// with the settings the processor builds (Live, the given Clean), on the dry
// voices of the cleaning measurement and a held note, and after every hop
// each gain the hop leaves is weighted with that hop's input power. For every
// stage the program prints the level it takes from the voice (over the whole
// take and per time window) and its share of the log-spectral distance (the
// RMS dB of the stage's gain over the voice's bins, as the cleaning
// measurement counts them), beside what the estimates feeding the mask think
// of the voice: its power over the reverberation estimates A+B and over the
// noise estimate (the larger of floor and steady noise), in dB, the
// decay-ratio learner's correction (dB, power-weighted) and the room decay
// the reverberation model uses (the 710-2800 Hz bands, seconds).
//
// Usage: voice_gain_measure [clean percent, default 80] [window seconds, default 0.25] [--voices DIR]
// (--voices adds every 48 kHz WAV file of DIR, as cleaning_measure does)
//
// Experiments, by environment variable: QUILLANE_FIXED_DECAY=seconds runs the
// engine with that fixed room decay in place of the estimator's;
// QUILLANE_DUMP_VOICE=name with QUILLANE_DUMP_BANDS=from,to prints that take's
// band features and band mask on every model step between the two times
// (seconds); QUILLANE_FEATURE_DUMP=file writes the 296 features of every
// second hop of every take to a file (raw floats), so that two builds can be
// compared on the same voices.
//
// The "shape" column is the finished net gain over (mask x detail)^Clean:
// the expander and the base knee of the net gain formation with the deep-cut
// smoothing; above 0 dB it lifts what the mask cuts.

#include "bench/DryVoices.h"
#include "bench/RecordedVoices.h"
#include "engine/SettingsBuilder.h"
#include "engine/VoiceEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace
{
using namespace quillane;
using namespace quillane::bench;

// The gains of one hop, in the order they are shown.
enum Stage
{
    seed,      // suppressionGain (the seed of the net gain, and a mask feature)
    mask,      // binMask held between the depth floor and 1
    detail,    // the valley cut of the net gain formation
    shaping,   // net gain over (mask x detail)^clean: the expander, the base knee and the deep-cut smoothing
    net,       // the finished net gain
    bandGate,  // the band gate's curve, on hops where it ran
    howl,      // the ring detector's cut
    reducer,   // the feedback reducer's gain
    hfEvent,   // the HF-event analyser's gain
    history,   // the band-history gain, while its network runs
    broadband, // duckAgcGain, one factor for every bin
    shelf,     // HF bell and feedback-alert shelf
    total,     // the final gain curve
    stageCount
};

constexpr const char* stageNames[stageCount] = { "seed", "mask", "detail", "shape", "net", "gate", "howl",
                                                 "reduc", "hfEvt", "hist", "bband", "shelf", "FINAL" };

struct Sums
{
    double input = 0.0;
    double kept[stageCount] {};
    double reverb = 0.0; // reverbEstimateA + B
    double noise = 0.0;  // max(noiseEstimate, noiseFloor)
    double ratioDb = 0.0; // the decay-ratio learner's correction, power-weighted over active hops
    double decaySeconds = 0.0; // the room decay of the 710-2800 Hz bands, per hop
    int hops = 0;
};

struct Accumulated
{
    Sums whole;
    std::vector<Sums> windows;
    double lsd[stageCount] {};
    // Mean square dB of the final gain and of the mask by frequency region
    // (below 1 kHz, 1-4 kHz, 4-16 kHz) and by bin level against the hop's
    // loudest bin (within 30 dB, 30-50 dB, further down).
    double regionSquares[2][3][3] {};
    double regionCounts[3][3] {};
    // The final gain's distance of the active hops by hop level against the
    // loudest hop (0-10, 10-20, 20-30, 30-40 dB down): sum and count.
    double levelLsd[4] {};
    int levelHops[4] {};
    int activeHops = 0;
    double outputEnergy = 0.0;
    double inputEnergy = 0.0;
};

double db(double ratio)
{
    return 10.0 * std::log10(std::max(1e-30, ratio));
}

std::unique_ptr<VoiceEngine> makeEngine(float cleanPercent)
{
    auto engine = std::make_unique<VoiceEngine>();
    ParameterValues parameters;
    parameters.amount = cleanPercent;
    EngineSettings built;
    buildEngineSettings(built, parameters, 0);
    // An experiment: a fixed room decay (seconds) in place of the estimator's.
    if (const char* fixedDecay = std::getenv("QUILLANE_FIXED_DECAY"))
        built.strengthAmount = std::strtof(fixedDecay, nullptr);
    pushEngineSettings(*engine, built);
    engine->prepare(measureRate);
    return engine;
}

// Runs the engine hop by hop over the samples; calls visit(engine, hopStart)
// after every analysed hop.
template <typename Visit>
std::vector<float> run(VoiceEngine& engine, const std::vector<float>& samples, Visit&& visit)
{
    std::vector<float> out(samples);
    const int hop = engine.hopSize;
    for (std::size_t start = 0; start + static_cast<std::size_t>(hop) <= out.size(); start += static_cast<std::size_t>(hop))
    {
        const uint64_t before = engine.hopsAnalysed;
        engine.process(out.data() + start, hop, nullptr, false);
        if (engine.hopsAnalysed != before)
            visit(engine, start);
    }
    return out;
}

void gainsOfHop(const VoiceEngine& e, float clean, std::vector<std::vector<float>>& g)
{
    const auto bins = static_cast<std::size_t>(e.numBins);
    const float floor = std::pow(10.0f, -e.settings.noiseDepthDb / 20.0f);
    for (std::size_t k = 0; k < bins; ++k)
    {
        g[seed][k] = e.suppressionGain[k];
        g[mask][k] = e.maskValid != 0 ? std::clamp(e.binMask[k], floor, 1.0f) : 1.0f;
        g[detail][k] = e.maskValid != 0 ? std::pow(10.0f, e.netGainFormation.detailCutDb[k] / 20.0f) : 1.0f;
        const float formed = std::pow(std::max(1e-6f, g[mask][k] * g[detail][k]), clean);
        g[net][k] = e.netGain[k];
        g[shaping][k] = e.maskValid != 0 ? std::min(4.0f, e.netGain[k] / formed) : 1.0f;
        g[bandGate][k] = e.bandGateRan ? e.bandGate.curve()[k] : 1.0f;
        g[howl][k] = e.howlGain[k];
        g[reducer][k] = e.feedbackReducer.gain[k];
        g[hfEvent][k] = e.hfEventAnalyser.hfEventGain[k];
        g[history][k] = e.gainCombinationConfig.bandHistoryOn ? e.bandHistoryNetwork.bandHistoryGain[k] : 1.0f;
        g[broadband][k] = e.duckAgcGain;
        g[shelf][k] = e.shelfGain.empty() ? 1.0f : e.shelfGain[k];
        g[total][k] = e.finalGain[k];
    }
}

Accumulated measureVoice(const std::vector<float>& samples, float cleanPercent, double windowSeconds, bool dumpVoice)
{
    // First pass: the loudest bin and hop of the input, for the floor and the
    // active hops (as the cleaning measurement sets them from the input).
    double loudestBin = 1e-30, loudestHop = 1e-30;
    {
        auto engine = makeEngine(cleanPercent);
        run(*engine, samples, [&](const VoiceEngine& e, std::size_t) {
            double sum = 0.0;
            for (float p : e.spectrumAnalysis.powerSpectrum())
            {
                loudestBin = std::max(loudestBin, static_cast<double>(p));
                sum += p;
            }
            loudestHop = std::max(loudestHop, sum);
        });
    }
    const double floor = 1e-8 * loudestBin;

    Accumulated acc;
    float dumpedFeature = 12345.0f;
    const float clean = cleanPercent / 100.0f;
    auto engine = makeEngine(cleanPercent);
    const auto bins = static_cast<std::size_t>(engine->numBins);
    std::vector<std::vector<float>> g(stageCount, std::vector<float>(bins, 1.0f));
    const double binHz = measureRate / engine->fftSize;
    const auto lowBin = static_cast<std::size_t>(50.0 / binHz) + 1;
    const auto highBin = std::min(bins - 1, static_cast<std::size_t>(16000.0 / binHz));
    const std::vector<float> out = run(*engine, samples, [&](const VoiceEngine& e, std::size_t start) {
        gainsOfHop(e, clean, g);
        const auto window = static_cast<std::size_t>(static_cast<double>(start) / measureRate / windowSeconds);
        if (acc.windows.size() <= window)
            acc.windows.resize(window + 1);
        const std::span<const float> p = e.spectrumAnalysis.powerSpectrum();
        double hopSum = 0.0;
        for (float v : p)
            hopSum += v;
        const bool active = hopSum >= 1e-4 * loudestHop;
        double squares[stageCount] {};
        for (Sums* s : { &acc.whole, &acc.windows[window] })
        {
            for (std::size_t k = 0; k < bins; ++k)
            {
                s->input += p[k];
                for (int stage = 0; stage < stageCount; ++stage)
                    s->kept[stage] += static_cast<double>(p[k]) * g[stage][k] * g[stage][k];
                s->reverb += active ? e.reverbEstimateA[k] + e.reverbEstimateB[k] : 0.0;
                s->noise += active ? std::max(e.noiseEstimate[k], e.noiseFloor[k]) : 0.0;
                s->ratioDb += active ? p[k] * 10.0 * std::log10(e.interference.reverbEstimator.getDecayRatio()[k]) : 0.0;
            }
            s->decaySeconds += e.t60Seconds;
            s->hops += 1;
        }
        // An experiment: every model step's 296 features appended to a file
        // (raw floats), to compare two builds' estimates on the same voices.
        static std::FILE* featureDump = [] {
            const char* path = std::getenv("QUILLANE_FEATURE_DUMP");
            return path != nullptr ? std::fopen(path, "wb") : nullptr;
        }();
        if (featureDump != nullptr && (e.hopsAnalysed & 1u) == 0u)
            std::fwrite(e.maskFeatureStage.features.data(), sizeof(float), e.maskFeatureStage.features.size(), featureDump);
        if (! active)
            return;
        // An experiment: the band features of the model steps in one stretch
        // of the take (seconds from, to), for one take.
        static const char* dumpSpec = std::getenv("QUILLANE_DUMP_BANDS");
        if (dumpSpec != nullptr && dumpVoice && e.maskFeatureStage.features[0] != dumpedFeature)
        {
            double from = 0.0, to = 0.0;
            const double t = static_cast<double>(start) / measureRate;
            if (std::sscanf(dumpSpec, "%lf,%lf", &from, &to) == 2 && t >= from && t < to)
            {
                dumpedFeature = e.maskFeatureStage.features[0];
                std::printf("t %.3f  band: level/rvA/rvB/nse/flr/supp -> mask dB\n", t);
                for (int band = 0; band < 24; ++band)
                {
                    const auto& f = e.maskFeatureStage.features;
                    std::printf("  %2d %6.1f %5.1f %5.1f %5.1f %5.1f %6.1f -> %6.1f\n", band, f[maskFeature::bandLevel + band],
                                f[maskFeature::againstReverbA + band], f[maskFeature::againstReverbB + band],
                                f[maskFeature::againstNoiseEstimate + band], f[maskFeature::againstNoiseFloor + band],
                                f[maskFeature::suppressionLevel + band], 20.0 * std::log10(std::max(1e-6f, e.voiceMask.bandMask[static_cast<std::size_t>(band)])));
                }
            }
        }
        const double hopPeak = *std::max_element(p.begin(), p.end());
        for (std::size_t k = lowBin; k <= highBin; ++k)
        {
            const double x = p[k];
            const int region = static_cast<double>(k) * binHz < 1000.0 ? 0 : static_cast<double>(k) * binHz < 4000.0 ? 1 : 2;
            const int level = x > 1e-3 * hopPeak ? 0 : x > 1e-5 * hopPeak ? 1 : 2;
            acc.regionCounts[region][level] += 1.0;
            for (int stage = 0; stage < stageCount; ++stage)
            {
                const double d = 10.0 * std::log10((x + floor) / (x * g[stage][k] * g[stage][k] + floor));
                squares[stage] += d * d;
                if (stage == total || stage == mask)
                    acc.regionSquares[stage == total ? 0 : 1][region][level] += d * d;
            }
        }
        for (int stage = 0; stage < stageCount; ++stage)
            acc.lsd[stage] += std::sqrt(squares[stage] / static_cast<double>(highBin - lowBin + 1));
        const int hopLevel = std::clamp(static_cast<int>(-db(hopSum / loudestHop) / 10.0), 0, 3);
        acc.levelLsd[hopLevel] += std::sqrt(squares[total] / static_cast<double>(highBin - lowBin + 1));
        acc.levelHops[hopLevel] += 1;
        ++acc.activeHops;
    });
    for (std::size_t n = 0; n < samples.size(); ++n)
    {
        acc.inputEnergy += static_cast<double>(samples[n]) * samples[n];
        acc.outputEnergy += static_cast<double>(out[n]) * out[n];
    }
    return acc;
}

void printRow(const char* label, const Sums& s)
{
    std::printf("  %-9s", label);
    for (int stage = 0; stage < stageCount; ++stage)
        std::printf(" %6.2f", db(s.kept[stage] / std::max(1e-30, s.input)));
    // The interference estimates are summed over active hops only.
    std::printf("   %6.1f %6.1f %6.1f %5.2f\n", db(s.input / std::max(1e-30, s.reverb)), db(s.input / std::max(1e-30, s.noise)),
                s.ratioDb / std::max(1e-30, s.input), s.decaySeconds / std::max(1, s.hops));
}

void report(const std::string& name, const std::vector<float>& samples, float cleanPercent, double windowSeconds)
{
    const char* dumpName = std::getenv("QUILLANE_DUMP_VOICE");
    const Accumulated acc = measureVoice(samples, cleanPercent, windowSeconds, dumpName != nullptr && name == dumpName);
    std::printf("%s (%.1f s), output %+.2f dB against input\n", name.c_str(),
                static_cast<double>(samples.size()) / measureRate, db(acc.outputEnergy / acc.inputEnergy));
    std::printf("  %-9s", "level dB");
    for (const char* stageName : stageNames)
        std::printf(" %6s", stageName);
    std::printf("   %6s %6s %6s %5s\n", "P/rev", "P/nse", "ratio", "T60");
    for (std::size_t w = 0; w < acc.windows.size(); ++w)
    {
        char label[32];
        std::snprintf(label, sizeof label, "%.2fs", static_cast<double>(w) * windowSeconds);
        printRow(label, acc.windows[w]);
    }
    printRow("whole", acc.whole);
    std::printf("  %-9s", "LSD dB");
    for (double lsd : acc.lsd)
        std::printf(" %6.2f", lsd / std::max(1, acc.activeHops));
    std::printf("\n  RMS dB of the final gain (mask) over the active hops, by region and bin level re the hop's loudest:\n");
    constexpr const char* regions[3] = { "< 1 kHz", "1-4 kHz", "4-16 kHz" };
    double allCounts = 1e-30;
    for (const auto& row : acc.regionCounts)
        for (double count : row)
            allCounts += count;
    std::printf("  %-10s %19s %19s %19s\n", "", "within 30 dB", "30-50 dB", "further");
    for (int region = 0; region < 3; ++region)
    {
        std::printf("  %-10s", regions[region]);
        for (int level = 0; level < 3; ++level)
        {
            const double n = std::max(1.0, acc.regionCounts[region][level]);
            std::printf("  %5.1f (%5.1f) %2.0f%%", std::sqrt(acc.regionSquares[0][region][level] / n),
                        std::sqrt(acc.regionSquares[1][region][level] / n),
                        100.0 * acc.regionCounts[region][level] / allCounts);
        }
        std::printf("\n");
    }
    std::printf("  final-gain LSD by hop level re the loudest hop:");
    for (int level = 0; level < 4; ++level)
        std::printf("  %d-%d dB: %5.2f (%3.0f%%)", 10 * level, 10 * level + 10,
                    acc.levelLsd[level] / std::max(1, acc.levelHops[level]),
                    100.0 * acc.levelHops[level] / std::max(1, acc.activeHops));
    std::printf("\n\n");
}
} // namespace

int main(int argc, char** argv)
{
    float cleanPercent = 80.0f;
    double windowSeconds = 0.25;
    juce::String voicesFolder;
    for (int arg = 1, position = 0; arg < argc; ++arg)
    {
        if (std::string(argv[arg]) == "--voices" && arg + 1 < argc)
            voicesFolder = argv[++arg];
        else if (position++ == 0)
            cleanPercent = std::strtof(argv[arg], nullptr);
        else
            windowSeconds = std::max(0.01, std::strtod(argv[arg], nullptr));
    }
    std::printf("voice engine, Live, Clean %.0f %%: level each gain takes from the voice (dB, power-weighted),\n"
                "then voice power over the reverberation and noise estimates (dB)\n\n",
                static_cast<double>(cleanPercent));
    std::vector<DryVoice> voices = dryVoices();
    voices.push_back(longHeldNote());
    for (DryVoice& recorded : recordedVoices(voicesFolder))
        voices.push_back(std::move(recorded));
    for (const DryVoice& voice : voices)
        report(voice.name, voice.samples, cleanPercent, voice.heldNote ? windowSeconds : 4.0 * windowSeconds);
    return 0;
}
