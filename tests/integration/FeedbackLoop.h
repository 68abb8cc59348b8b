#pragma once

#include "tools/host/PluginHost.h"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace quillane::test
{
// A microphone in front of a PA: what the plug-in puts out comes back to its
// input after an acoustic delay, through a room resonance, with a loop gain.
// Without the plug-in the loop is closed by a plain wire.
struct FeedbackLoopSpec
{
    double sampleRate = 48000.0;
    int blockSize = 64;
    int delaySamples = 480;     // 10 ms from the PA to the microphone
    double resonanceHz = 1000.0;
    double resonanceQ = 8.0;
    double loopGain = 1.02;     // at the resonance: about +0.17 dB per trip, 17 dB/s
    float excitationDb = -40.0f; // noise that starts the ring
    double seconds = 8.0;
};

struct FeedbackLoopResult
{
    std::vector<float> output;
    float peakDb(double fromSecond, double sampleRate) const
    {
        float peak = 0.0f;
        for (size_t i = static_cast<size_t>(fromSecond * sampleRate); i < output.size(); ++i)
            peak = std::max(peak, std::abs(output[i]));
        return 20.0f * std::log10(std::max(peak, 1e-10f));
    }
};

// Runs the loop with the plug-in (mono, prepared at the spec's rate and block
// size) in it, or with nothing in it when plugin is null. Samples beyond full
// scale are clipped, as a real converter would, so a runaway loop stays finite.
inline FeedbackLoopResult runFeedbackLoop(host::PluginHost* plugin, const FeedbackLoopSpec& spec)
{
    const int total = static_cast<int>(spec.seconds * spec.sampleRate);
    FeedbackLoopResult result;
    result.output.assign(static_cast<size_t>(total), 0.0f);

    // Band-pass biquad (constant peak gain 1) for the room resonance.
    const double w = 2.0 * std::numbers::pi * spec.resonanceHz / spec.sampleRate;
    const double alpha = std::sin(w) / (2.0 * spec.resonanceQ);
    const double a0 = 1.0 + alpha;
    const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    std::mt19937 generator(7);
    std::normal_distribution<float> noise(0.0f, std::pow(10.0f, spec.excitationDb / 20.0f));

    juce::AudioBuffer<float> block(1, spec.blockSize);
    for (int start = 0; start < total; start += spec.blockSize)
    {
        const int n = std::min(spec.blockSize, total - start);
        for (int i = 0; i < n; ++i)
        {
            const int t = start + i;
            const double back = t >= spec.delaySamples ? result.output[static_cast<size_t>(t - spec.delaySamples)] : 0.0;
            const double y = b0 * back + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = back;
            y2 = y1;
            y1 = y;
            const double in = noise(generator) + spec.loopGain * y;
            block.setSample(0, i, static_cast<float>(std::clamp(in, -1.0, 1.0)));
        }
        if (plugin != nullptr && ! plugin->processBlock(block, 0, n))
            return result; // a failed block ends the run (and fails the caller's checks)
        for (int i = 0; i < n; ++i)
            result.output[static_cast<size_t>(start + i)] = std::clamp(block.getSample(0, i), -1.0f, 1.0f);
    }
    return result;
}
} // namespace quillane::test
