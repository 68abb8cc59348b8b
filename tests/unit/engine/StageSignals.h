#pragma once

// Small synthetic signals and measurements for the sample-path stage tests.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace quillane::test
{
inline std::vector<float> whiteNoise(int count, float amplitude, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(count));
    for (float& v : out)
        v = amplitude * uniform(generator);
    return out;
}

inline std::vector<float> sine(int count, double hz, double sampleRate, float amplitude, double phase = 0.0)
{
    std::vector<float> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / sampleRate + phase));
    return out;
}

// Level in dB of the component at hz over samples [start, start + count),
// Hann-windowed, so that a unit sine reads about 0 dB.
inline double toneLevelDb(const std::vector<float>& x, int start, int count, double hz, double sampleRate)
{
    double re = 0.0;
    double im = 0.0;
    double windowSum = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / count);
        const double a = 2.0 * std::numbers::pi * hz * i / sampleRate;
        re += w * x[start + i] * std::cos(a);
        im += w * x[start + i] * std::sin(a);
        windowSum += w;
    }
    const double amplitude = 2.0 * std::sqrt(re * re + im * im) / windowSum;
    return 20.0 * std::log10(amplitude + 1e-30);
}

inline double powerDb(const std::vector<float>& x, int start, int count)
{
    double sum = 0.0;
    for (int i = start; i < start + count; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return 10.0 * std::log10(sum / count + 1e-30);
}

// True when both hold the same bits, sample for sample.
inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}
} // namespace quillane::test
