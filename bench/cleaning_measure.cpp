// Cleaning measurement: three synthetic signals (a dry voice-like take, the
// same take in a reverberant room of T60 about 1 s, and the take with steady
// noise 20 dB under it) go through a block processor, and the program prints
// the level change of the dry voice, the late-reverberation energy after
// speech offsets and the noise left in the speech pauses.
//
// The processor is a per-block callback, so the whole engine (or the plug-in
// through a host) can be measured on the same signals. Until the engine takes
// the stages in, a minimal spectral loop stands in for it: the engine's
// spectrum stage, the noise, reverberation and suppression stages seeding the
// net gain, the Clean exponent, and a low-latency overlap-add resynthesis.
//
// Usage: cleaning_measure [clean percent, default 80] [rustle]
// With "rustle", the whole voice engine is measured as well, with the "rustle"
// switch off and on (no signal here holds rustle: on must change nothing).

#include "bench/CleaningMetrics.h"

#include "analysis/InterferenceStage.h"
#include "analysis/SpectrumAnalysis.h"
#include "engine/EngineSettings.h"
#include "engine/FftPlan.h"
#include "engine/SettingsBuilder.h"
#include "engine/SettingsPush.h"
#include "engine/VoiceEngine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace quillane::bench
{
namespace
{
// What is measured: something that takes blocks of mono samples and returns
// blocks of the same length, `latencySamples` late.
struct BlockProcessor
{
    std::function<void()> reset;
    std::function<void(const float* input, float* output, int count)> process;
    int latencySamples = 0;
    std::function<float()> t60Seconds;         // the "t60" meter, when the processor has one
    std::function<std::string()> describeRoom; // band decay times, when it has them
};

// The stand-in for the engine: per hop of 64 samples at 48 kHz (1024-point
// frame), the analysis spectrum, the interference stages and the net gain,
// applied to the same frame and resynthesised over its newest two hops.
class SpectralLoop
{
public:
    static constexpr int fftSize = 1024;
    static constexpr int hopSize = 64;
    static constexpr int numBins = fftSize / 2 + 1;

    explicit SpectralLoop(float cleanPercent)
        : inverse(10)
    {
        ParameterValues parameters;
        parameters.amount = cleanPercent;
        buildEngineSettings(settings, parameters, 0);
        refreshSuppressionConfig(suppressionConfig, settings);
        refreshDecayCurveConfig(decayConfig, settings);

        spectrum.prepare(fftSize, hopSize, measureRate);
        stage.prepare(measureRate, fftSize, hopSize);
        for (auto* v : { &fastPower, &fastPowerSpread, &noiseFloor, &noiseEstimate, &reverbEstimateA,
                         &reverbEstimateB, &suppressionGain, &netGain })
            v->assign(numBins, 0.0f);
        frame.assign(2 * fftSize, 0.0f);
        overlap.assign(2 * hopSize, 0.0f);
        hopBuffer.assign(hopSize, 0.0f);
        outputHop.assign(hopSize, 0.0f);

        // Synthesis over the newest 2 hops: analysis x synthesis is a periodic
        // Hann of 2 hops, whose copies one hop apart sum to 1.
        synthesisWindow.assign(fftSize, 0.0f);
        const auto analysisWindow = spectrum.analysisWindow();
        for (int i = 0; i < 2 * hopSize; ++i)
        {
            const double product = 0.5 - 0.5 * std::cos(std::numbers::pi * i / hopSize);
            const int n = fftSize - 2 * hopSize + i;
            synthesisWindow[n] = analysisWindow[n] > 0.0f ? static_cast<float>(product / analysisWindow[n]) : 0.0f;
        }
        reset();
    }

    void reset()
    {
        spectrum.reset();
        const InterferenceView v = view();
        stage.reset(decayConfig, &v);
        std::fill(overlap.begin(), overlap.end(), 0.0f);
        std::fill(outputHop.begin(), outputHop.end(), 0.0f);
        hopFill = 0;
        hopCount = 0;
    }

    void process(const float* input, float* output, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            output[i] = outputHop[hopFill];
            hopBuffer[hopFill] = input[i];
            if (++hopFill == hopSize)
            {
                hopFill = 0;
                analyseHop();
            }
        }
    }

    float t60Seconds() const { return stage.decayCurve.t60Seconds; }

    std::string describeRoom() const
    {
        std::string text = "band decay times (s):";
        char number[16];
        for (const float seconds : stage.decayCurve.bandDecayTimes)
        {
            std::snprintf(number, sizeof number, " %.2f", seconds);
            text += number;
        }
        return text;
    }

private:
    InterferenceView view()
    {
        return { spectrum.powerSpectrum(), spectrum.smoothedPower(), fastPower,     fastPowerSpread,
                 noiseFloor,               noiseEstimate,            reverbEstimateA, reverbEstimateB };
    }

    void analyseHop()
    {
        spectrum.processHop(hopBuffer);
        const InterferenceView v = view();
        stage.estimate(v, suppressionConfig, false, suppressionGain, netGain);
        stage.updateRoomDecay(spectrum.powerSpectrum(), decayConfig);

        // The Clean exponent of the net gain finishing.
        if (settings.cleanAmount < 1.0f)
            for (float& g : netGain)
                g = std::pow(std::max(1e-6f, g), settings.cleanAmount);

        const auto hopSpectrum = spectrum.spectrum();
        std::copy(hopSpectrum.begin(), hopSpectrum.begin() + fftSize + 2, frame.begin());
        for (int k = 0; k < numBins; ++k)
        {
            frame[2 * k] *= netGain[k];
            frame[2 * k + 1] *= netGain[k];
        }
        inverse.inverse(frame.data());
        for (int i = 0; i < 2 * hopSize; ++i)
        {
            const int n = fftSize - 2 * hopSize + i;
            overlap[i] += frame[n] * synthesisWindow[n];
        }
        std::copy(overlap.begin(), overlap.begin() + hopSize, outputHop.begin());
        std::copy(overlap.begin() + hopSize, overlap.end(), overlap.begin());
        std::fill(overlap.begin() + hopSize, overlap.end(), 0.0f);

        if (++hopCount % 16 == 0)
            stage.refreshDecayCurve(decayConfig);
    }

    EngineSettings settings;
    SuppressionConfig suppressionConfig;
    DecayCurveConfig decayConfig;
    SpectrumAnalysis spectrum;
    InterferenceStage stage;
    FftPlan inverse;
    std::vector<float> fastPower, fastPowerSpread, noiseFloor, noiseEstimate, reverbEstimateA, reverbEstimateB;
    std::vector<float> suppressionGain, netGain;
    std::vector<float> frame, overlap, hopBuffer, outputHop, synthesisWindow;
    int hopFill = 0;
    int hopCount = 0;
};

// Runs a whole signal through the processor in blocks of 256 samples and
// returns the output aligned with the input.
std::vector<float> run(BlockProcessor& processor, const std::vector<float>& input)
{
    processor.reset();
    const std::size_t total = input.size() + static_cast<std::size_t>(processor.latencySamples);
    std::vector<float> padded(total, 0.0f), output(total, 0.0f);
    std::copy(input.begin(), input.end(), padded.begin());
    for (std::size_t start = 0; start < total; start += 256)
    {
        const int count = static_cast<int>(std::min<std::size_t>(256, total - start));
        processor.process(padded.data() + start, output.data() + start, count);
    }
    output.erase(output.begin(), output.begin() + processor.latencySamples);
    return output;
}

void measure(BlockProcessor& processor, const char* name, float cleanPercent)
{
    const VoiceTake take = synthesiseVoice(16.0, 11);
    const std::vector<float> room = synthesiseRoom(1.0, 3.0, 12);
    const std::vector<float> reverberant = convolve(take.samples, room);
    std::vector<float> noisy = synthesiseNoise(take.samples.size(), take.activeRms * 0.1, 13);
    for (std::size_t n = 0; n < noisy.size(); ++n)
        noisy[n] += take.samples[n];

    std::printf("%s, Clean %.0f %%: %zu phrases in %.0f s, 48 kHz\n\n", name, cleanPercent, take.phrases.size(),
                static_cast<double>(take.samples.size()) / measureRate);

    // Dry voice: the level change, whole take and speech only.
    {
        const std::vector<float> out = run(processor, take.samples);
        const double whole = db(energy(out, at(0.5), out.size()) / energy(take.samples, at(0.5), out.size()));
        const Split in = split(take.samples, take, 0.5, 0.1);
        const Split o = split(out, take, 0.5, 0.1);
        const Split inLate = split(take.samples, take, 8.0, 0.1);
        const Split oLate = split(out, take, 8.0, 0.1);
        std::printf("dry voice            level change %+.2f dB (speech %+.2f dB; from 8 s on %+.2f dB)",
                    whole, db(o.speech / in.speech), db(oLate.speech / inLate.speech));
        if (processor.t60Seconds)
            std::printf(", t60 meter %.2f s", processor.t60Seconds());
        std::printf("\n");
    }

    // Reverberant voice: energy after the phrase ends, relative to the end of
    // the phrase, in the input and the output.
    {
        const std::vector<float> out = run(processor, reverberant);
        const std::vector<double> edges { 0.0, 0.05, 0.1, 0.2, 0.3, 0.5 };
        const std::vector<double> in = decayAfterOffsets(reverberant, take, edges);
        const std::vector<double> o = decayAfterOffsets(out, take, edges);
        const Split inSplit = split(reverberant, take, 1.0, 0.1);
        const Split oSplit = split(out, take, 1.0, 0.1);
        std::printf("reverberant (T60 1 s, reverberation +3 dB over direct): speech level change %+.2f dB",
                    db(oSplit.speech / inSplit.speech));
        if (processor.t60Seconds)
            std::printf(", t60 meter %.2f s", processor.t60Seconds());
        if (processor.describeRoom)
            std::printf("\n  %s", processor.describeRoom().c_str());
        std::printf("\n  energy after offsets, dB re the last 200 ms of speech:\n");
        std::printf("    window (ms)    input  output  change\n");
        for (std::size_t w = 0; w < in.size(); ++w)
            std::printf("    %4.0f-%-4.0f    %6.1f  %6.1f  %+6.1f\n", edges[w] * 1000, edges[w + 1] * 1000, in[w], o[w],
                        o[w] - in[w]);
    }

    // Noisy voice: the noise left in the pauses and the speech level.
    {
        const std::vector<float> out = run(processor, noisy);
        const Split in = split(noisy, take, 0.5, 0.1);
        const Split o = split(out, take, 0.5, 0.1);
        const Split inLate = split(noisy, take, 3.0, 0.1);
        const Split oLate = split(out, take, 3.0, 0.1);
        std::printf("noise 20 dB under the voice: pauses %+.1f dB (from 3 s on %+.1f dB), speech %+.2f dB\n",
                    db(o.pauses / in.pauses), db(oLate.pauses / inLate.pauses), db(o.speech / in.speech));
        // The start: the noise before the first phrase and the first phrase.
        const SampleRange& first = take.phrases.front();
        std::printf("  start: noise before the first phrase %+.1f dB, first phrase %+.2f dB\n",
                    db(energy(out, at(0.05), first.begin) / energy(noisy, at(0.05), first.begin)),
                    db(energy(out, first.begin, first.end) / energy(noisy, first.begin, first.end)));
    }
}
} // namespace
} // namespace quillane::bench

int main(int argc, char** argv)
{
    using namespace quillane::bench;
    const float clean = argc > 1 ? std::strtof(argv[1], nullptr) : 80.0f;

    SpectralLoop loop(clean);
    BlockProcessor processor;
    processor.reset = [&loop] { loop.reset(); };
    processor.process = [&loop](const float* in, float* out, int count) { loop.process(in, out, count); };
    processor.latencySamples = SpectralLoop::hopSize;
    processor.t60Seconds = [&loop] { return loop.t60Seconds(); };
    processor.describeRoom = [&loop] { return loop.describeRoom(); };
    measure(processor, "spectral loop (spectrum, interference stages, net-gain seed)", clean);

    if (argc > 2 && std::string(argv[2]) == "rustle")
        for (const bool rustle : { false, true })
        {
            auto owned = std::make_unique<quillane::VoiceEngine>();
            quillane::VoiceEngine& engine = *owned;
            BlockProcessor whole;
            whole.reset = [&engine, clean, rustle] {
                quillane::ParameterValues parameters;
                parameters.amount = clean;
                parameters.rustle = rustle ? 1.0f : 0.0f;
                quillane::EngineSettings settings;
                buildEngineSettings(settings, parameters, 0);
                pushEngineSettings(engine, settings);
                engine.prepare(measureRate);
            };
            whole.process = [&engine](const float* in, float* out, int count) {
                std::copy(in, in + count, out);
                engine.process(out, count, nullptr, false);
            };
            whole.t60Seconds = [&engine] { return engine.t60Seconds; };
            std::printf("\n");
            measure(whole, rustle ? "voice engine, rustle on" : "voice engine, rustle off", clean);
        }

    BlockProcessor identity;
    identity.reset = [] {};
    identity.process = [](const float* in, float* out, int count) { std::copy(in, in + count, out); };
    std::printf("\n");
    measure(identity, "reference: unprocessed", clean);
    return 0;
}
