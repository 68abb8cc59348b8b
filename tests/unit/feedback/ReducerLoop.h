#pragma once

#include "HopAnalyser.h"
#include "VoiceSynth.h"
#include "feedback/FeedbackReducer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace quillane::test
{
// A synthetic feedback loop around the reducer. Each hop, a voice (optional)
// and a sine line are analysed like the engine's input and handed to the
// reducer; in a closed loop the line's amplitude for the next hop is its
// amplitude times the loop gain times the reducer's own gain at the line's bin
// (so a cut on the line lowers what comes back), in an open loop it ignores the
// reducer (an independent tone). The amplitude is capped, as a howl saturates.
struct FeedbackLine
{
    float hz = 0.0f;
    float amplitude = 0.0f;
    float loopGain = 1.0f; // per hop
    float maxAmplitude = 0.5f;
    bool closedLoop = true;
};

class ReducerLoop
{
public:
    explicit ReducerLoop(FeedbackReducer& reducerToDrive, float sampleRate = 48000.0f, int fftOrder = 10,
                         int hopSize = 64)
        : reducer(reducerToDrive), rate(sampleRate), hop(hopSize), hopAnalyser(sampleRate, fftOrder, hopSize),
          samples(static_cast<std::size_t>(hopSize), 0.0f)
    {
        reducer.prepare(sampleRate, 1 << fftOrder, hopSize);
    }

    void setVoice(VoiceSynth* synth) { voice = synth; }
    void setLine(const FeedbackLine& newLine)
    {
        line = newLine;
        previousAmplitude = line.amplitude;
    }

    int lineBin() const { return static_cast<int>(std::lround(line.hz / hopAnalyser.binHz())); }
    float lineAmplitude() const { return line.amplitude; }
    float lineLevelDb() const { return 20.0f * std::log10(std::max(line.amplitude, 1e-12f)); }
    const HopAnalyser& analyser() const { return hopAnalyser; }
    float hopSeconds() const { return static_cast<float>(hop) / rate; }

    // One hop: synthesise, analyse, run the reducer, close the loop.
    void step(float allow, float strength = 1.0f, const float* binMask = nullptr)
    {
        if (voice != nullptr)
            voice->render(samples.data(), hop);
        else
            std::fill(samples.begin(), samples.end(), 0.0f);

        if (line.hz > 0.0f)
        {
            const double advance = 2.0 * std::numbers::pi * line.hz / rate;
            for (int i = 0; i < hop; ++i)
            {
                const float a = previousAmplitude + (line.amplitude - previousAmplitude) * static_cast<float>(i + 1) / static_cast<float>(hop);
                samples[i] += a * static_cast<float>(std::sin(linePhase));
                linePhase = std::fmod(linePhase + advance, 2.0 * std::numbers::pi);
            }
        }

        hopAnalyser.analyse(samples.data());
        reducer.processHop(hopAnalyser.spectrum(), hopAnalyser.power(), hopAnalyser.pitchHz(),
                           hopAnalyser.pitchClarity(), binMask, strength, allow);

        previousAmplitude = line.amplitude;
        if (line.hz > 0.0f)
        {
            const float g = line.closedLoop ? reducer.gain[lineBin()] : 1.0f;
            line.amplitude = std::min(line.maxAmplitude, line.amplitude * line.loopGain * g);
        }
    }

    template <typename Observer>
    void run(int hops, float allow, Observer&& observe)
    {
        for (int h = 0; h < hops; ++h)
        {
            step(allow);
            observe(h);
        }
    }

    void run(int hops, float allow)
    {
        run(hops, allow, [](int) {});
    }

private:
    FeedbackReducer& reducer;
    float rate;
    int hop;
    HopAnalyser hopAnalyser;
    std::vector<float> samples;
    VoiceSynth* voice = nullptr;
    FeedbackLine line;
    float previousAmplitude = 0.0f;
    double linePhase = 0.3;
};
} // namespace quillane::test
