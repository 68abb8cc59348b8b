#pragma once

// Test signals with a known room decay: broadband bursts whose level falls by
// 60 dB in t60 seconds, over a steady background noise far below them, and the
// hop-by-hop analysis with the engine's own spectrum stage (48 kHz, 1024
// points, hop 64).

#include "analysis/SpectrumAnalysis.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace quillane::testing
{
inline constexpr double testRate = 48000.0;
inline constexpr int testFftSize = 1024;
inline constexpr int testHopSize = 64;
inline constexpr float testHopSeconds = static_cast<float>(testHopSize / testRate);

struct DecayingBursts
{
    float t60Seconds = 0.8f;
    float holdSeconds = 0.25f;   // steady part of each burst
    float decayDepthDb = 70.0f;  // the decay runs this far below the burst
    float pauseSeconds = 0.2f;   // background only, between bursts
    float backgroundDb = -60.0f; // continuous background noise, relative to the burst
    unsigned seed = 1;
    // Gaussian noise, or a random-phase multitone with one partial every 4 bins
    // (187.5 Hz) from 117 Hz up, whose band levels stay steady from step to step
    // even in the narrow low bands.
    bool multitone = true;

    float periodSeconds() const { return holdSeconds + t60Seconds * decayDepthDb / 60.0f + pauseSeconds; }

    // `seconds` of signal at testRate, RMS 0.5 at burst level.
    std::vector<float> render(double seconds) const
    {
        const auto count = static_cast<std::size_t>(seconds * testRate);
        std::vector<float> out(count);
        std::mt19937 generator(seed);
        std::normal_distribution<float> gauss(0.0f, 1.0f);
        const double period = periodSeconds();
        const double decayEnd = holdSeconds + t60Seconds * decayDepthDb / 60.0;
        const double background = 0.5 * std::pow(10.0, backgroundDb / 20.0);
        std::vector<double> partialHz, partialPhase;
        std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
        for (double f = 2.5 * testRate / testFftSize; f < 11200.0; f += 4.0 * testRate / testFftSize)
        {
            partialHz.push_back(f);
            partialPhase.push_back(phase(generator));
        }
        // Same power as the unit-variance noise.
        const double partialGain = std::sqrt(2.0 / static_cast<double>(partialHz.size()));
        for (std::size_t i = 0; i < count; ++i)
        {
            const double t = std::fmod(static_cast<double>(i) / testRate, period);
            double envelope = 0.0;
            if (t < holdSeconds)
                envelope = 1.0;
            else if (t < decayEnd)
                envelope = std::pow(10.0, -3.0 * (t - holdSeconds) / t60Seconds); // amplitude: 60 dB of power per t60
            double source = 0.0;
            if (multitone)
            {
                const double time = static_cast<double>(i) / testRate;
                for (std::size_t p = 0; p < partialHz.size(); ++p)
                    source += partialGain * std::sin(2.0 * std::numbers::pi * partialHz[p] * time + partialPhase[p]);
            }
            else
                source = gauss(generator);
            out[i] = static_cast<float>(0.5 * envelope * source + background * gauss(generator));
        }
        return out;
    }
};

// Feeds a signal hop by hop through the engine's spectrum stage and hands each
// hop's spectra to onHop(const SpectrumAnalysis&).
template <typename OnHop>
void analyseHops(std::span<const float> signal, SpectrumAnalysis& analysis, OnHop&& onHop)
{
    for (std::size_t start = 0; start + testHopSize <= signal.size(); start += testHopSize)
    {
        analysis.processHop(signal.subspan(start, testHopSize));
        onHop(analysis);
    }
}
} // namespace quillane::testing
