/*
 * Checks that the intelligibility score is 1 for an unchanged or merely scaled signal and drops as
 * noise is added. A synthetic voice is the clean reference, and noise is scaled to its measured
 * power to reach a given signal-to-noise ratio.
 */
#include "bench/Intelligibility.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace quillane::bench
{
namespace
{
// A voice-like signal: harmonics of a gliding pitch under a syllable envelope
// (4 per second), 3 s at 48 kHz.
std::vector<float> syllables()
{
    std::vector<float> x(144000);
    double phase = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n)
    {
        const double t = static_cast<double>(n) / 48000.0;
        // Phase is accumulated sample by sample so that the pitch can glide between 110 and 170 Hz
        // without jumps. The 25th harmonic then peaks at 4250 Hz, far below the 24 kHz limit.
        phase += 2.0 * std::numbers::pi * (140.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t)) / 48000.0;
        double v = 0.0;
        for (int h = 1; h <= 25; ++h)
            v += std::sin(h * phase) / h;
        const double envelope = std::pow(std::max(0.0, std::sin(2.0 * std::numbers::pi * 2.0 * t)), 2.0);
        x[n] = static_cast<float>(0.1 * v * envelope);
    }
    return x;
}

std::vector<float> withNoise(const std::vector<float>& x, double snrDb)
{
    double power = 0.0;
    for (float v : x)
        power += static_cast<double>(v) * v;
    // Power is averaged over the whole signal, pauses included. At 20 dB sigma is 0.1 of the
    // signal's RMS, at -5 dB about 1.78 times it.
    const double sigma = std::sqrt(power / static_cast<double>(x.size()) * std::pow(10.0, -snrDb / 10.0));
    // The same seed on each call gives the same noise pattern, so the mild and harsh cases differ
    // in level alone.
    std::mt19937 random(3);
    std::normal_distribution<double> normal(0.0, sigma);
    std::vector<float> out(x);
    for (float& v : out)
        v += static_cast<float>(normal(random));
    return out;
}
} // namespace

TEST(Intelligibility, FallsFromOneAsNoiseRises)
{
    const auto clean = syllables();
    EXPECT_NEAR(shortTimeObjectiveIntelligibility(clean, clean), 1.0, 1e-6);
    // A pure gain changes nothing.
    std::vector<float> quieter(clean);
    for (float& v : quieter)
        v *= 0.1f;
    EXPECT_NEAR(shortTimeObjectiveIntelligibility(clean, quieter), 1.0, 1e-6);

    const double mild = shortTimeObjectiveIntelligibility(clean, withNoise(clean, 20.0));
    const double harsh = shortTimeObjectiveIntelligibility(clean, withNoise(clean, -5.0));
    EXPECT_LT(mild, 1.0);
    EXPECT_LT(harsh, mild - 0.1);
    EXPECT_GT(harsh, -1.0);
}
} // namespace quillane::bench
