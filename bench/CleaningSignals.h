#pragma once

// Synthetic test signals for the cleaning measurement: a voice-like take
// (voiced syllables with moving formants and a few fricatives, grouped into
// phrases with pauses), the same take in a synthetic reverberant room, and the
// take with steady noise under it. Everything is generated from fixed seeds,
// so every run and every later stage is measured on the same samples.

#include "dsp/FftPlan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace quillane::bench
{
inline constexpr double measureRate = 48000.0;

struct SampleRange
{
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct VoiceTake
{
    std::vector<float> samples;
    std::vector<SampleRange> phrases; // where the voice speaks, in samples
    double activeRms = 0.0;           // RMS over the phrases
};

namespace detail
{
// Two-pole resonator with unit gain at DC (a formant of a cascade
// synthesiser), in double precision.
struct Resonator
{
    double b0 = 0, a1 = 0, a2 = 0, y1 = 0, y2 = 0;

    void tune(double hz, double bandwidthHz)
    {
        const double r = std::exp(-std::numbers::pi * bandwidthHz / measureRate);
        const double theta = 2.0 * std::numbers::pi * hz / measureRate;
        a1 = -2.0 * r * std::cos(theta);
        a2 = r * r;
        b0 = 1.0 + a1 + a2;
    }

    double process(double x)
    {
        const double y = b0 * x - a1 * y1 - a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

struct Syllable
{
    double start = 0, length = 0, level = 1, f0Start = 120, f0End = 120;
    bool voiced = true;
    std::array<double, 3> formants {};
};

inline double raisedCosineEdge(double t, double rise, double fall, double length)
{
    if (t < 0.0 || t > length)
        return 0.0;
    if (t < rise)
        return 0.5 - 0.5 * std::cos(std::numbers::pi * t / rise);
    if (t > length - fall)
        return 0.5 - 0.5 * std::cos(std::numbers::pi * (length - t) / fall);
    return 1.0;
}
} // namespace detail

// About `seconds` of a voice-like take: phrases of 4 to 7 syllables (120 to
// 260 ms each) separated by pauses of 0.7 to 1.1 s, active RMS -20 dBFS.
inline VoiceTake synthesiseVoice(double seconds, unsigned seed)
{
    using namespace detail;
    static constexpr std::array<std::array<double, 3>, 5> vowels { { { 730, 1090, 2440 },
                                                                       { 270, 2290, 3010 },
                                                                       { 300, 870, 2240 },
                                                                       { 530, 1840, 2480 },
                                                                       { 570, 840, 2410 } } };
    std::mt19937 generator(seed);
    auto uniform = [&generator](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(generator); };

    VoiceTake take;
    std::vector<Syllable> syllables;
    double t = 0.3;
    while (t < seconds - 1.2)
    {
        const double phraseStart = t;
        const int count = std::uniform_int_distribution<int>(4, 7)(generator);
        const double baseF0 = uniform(105.0, 165.0);
        for (int i = 0; i < count; ++i)
        {
            Syllable s;
            s.start = t;
            s.length = uniform(0.12, 0.26);
            s.level = uniform(0.55, 1.0);
            s.voiced = uniform(0.0, 1.0) > 0.18;
            s.f0Start = baseF0 * uniform(0.9, 1.15);
            s.f0End = s.f0Start * uniform(0.85, 1.1);
            s.formants = vowels[std::uniform_int_distribution<std::size_t>(0, vowels.size() - 1)(generator)];
            syllables.push_back(s);
            t += s.length + uniform(0.0, 0.05);
        }
        take.phrases.push_back({ static_cast<std::size_t>(phraseStart * measureRate),
                                 static_cast<std::size_t>(t * measureRate) });
        t += uniform(0.7, 1.1);
    }

    take.samples.assign(static_cast<std::size_t>(seconds * measureRate), 0.0f);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (const Syllable& s : syllables)
    {
        std::array<Resonator, 3> tract;
        for (std::size_t f = 0; f < 3; ++f)
            tract[f].tune(s.formants[f], 70.0 + 30.0 * static_cast<double>(f));
        Resonator hiss;
        hiss.tune(5000.0, 2500.0);
        hiss.b0 = 1.0 - hiss.a2; // a band-pass of about unit gain at its centre
        double phase = 0.0;
        const auto first = static_cast<std::size_t>(s.start * measureRate);
        const auto count = static_cast<std::size_t>(s.length * measureRate);
        for (std::size_t n = 0; n < count && first + n < take.samples.size(); ++n)
        {
            const double time = static_cast<double>(n) / measureRate;
            const double envelope = s.level * raisedCosineEdge(time, 0.02, 0.04, s.length);
            double value = 0.0;
            if (s.voiced)
            {
                const double f0 = s.f0Start + (s.f0End - s.f0Start) * time / s.length;
                phase += 2.0 * std::numbers::pi * f0 / measureRate;
                double source = 0.0;
                for (int k = 1; k * f0 < 7000.0; ++k)
                    source += std::sin(k * phase) / k;
                // Formants in cascade, plus a faint breath.
                value = tract[2].process(tract[1].process(tract[0].process(source))) + 0.01 * gauss(generator);
            }
            else
                value = 0.3 * hiss.process(gauss(generator));
            take.samples[first + n] += static_cast<float>(envelope * value);
        }
    }

    double energy = 0.0;
    std::size_t activeCount = 0;
    for (const SampleRange& phrase : take.phrases)
        for (std::size_t n = phrase.begin; n < phrase.end; ++n)
            energy += static_cast<double>(take.samples[n]) * take.samples[n];
    for (const SampleRange& phrase : take.phrases)
        activeCount += phrase.end - phrase.begin;
    const double gain = 0.1 / std::sqrt(energy / static_cast<double>(activeCount));
    for (float& sample : take.samples)
        sample = static_cast<float>(sample * gain);
    take.activeRms = 0.1;
    return take;
}

// A room impulse response: the direct sound, then from 4 ms on an
// exponentially decaying Gaussian tail (60 dB in t60Seconds) carrying
// `reverbToDirectDb` more energy than the direct sound.
inline std::vector<float> synthesiseRoom(double t60Seconds, double reverbToDirectDb, unsigned seed)
{
    const auto length = static_cast<std::size_t>(1.3 * t60Seconds * measureRate);
    std::vector<double> tail(length, 0.0);
    std::mt19937 generator(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    double energy = 0.0;
    for (std::size_t n = static_cast<std::size_t>(0.004 * measureRate); n < length; ++n)
    {
        const double t = static_cast<double>(n) / measureRate;
        tail[n] = gauss(generator) * std::pow(10.0, -3.0 * t / t60Seconds);
        energy += tail[n] * tail[n];
    }
    const double scale = std::sqrt(std::pow(10.0, reverbToDirectDb / 10.0) / energy);
    std::vector<float> response(length);
    for (std::size_t n = 0; n < length; ++n)
        response[n] = static_cast<float>(tail[n] * scale);
    response[0] = 1.0f;
    return response;
}

// Linear convolution by FFT overlap-add (the signal keeps its length): one
// transform when everything fits, else segments, so takes of any length work
// within the largest plan.
inline std::vector<float> convolve(const std::vector<float>& signal, const std::vector<float>& response)
{
    int order = 1;
    while ((std::size_t { 1 } << order) < signal.size() + response.size() && order < FftPlan::maxOrder)
        ++order;
    while ((std::size_t { 1 } << order) < 2 * response.size())
        ++order;
    const std::size_t size = std::size_t { 1 } << order;
    const std::size_t segment = size - response.size() + 1;
    FftPlan plan(order);
    std::vector<float> a(2 * size, 0.0f), b(2 * size, 0.0f);
    std::copy(response.begin(), response.end(), b.begin());
    plan.forward(b.data());
    std::vector<float> out(signal.size(), 0.0f);
    for (std::size_t start = 0; start < signal.size(); start += segment)
    {
        const std::size_t count = std::min(segment, signal.size() - start);
        std::fill(a.begin(), a.end(), 0.0f);
        std::copy(signal.begin() + static_cast<std::ptrdiff_t>(start),
                  signal.begin() + static_cast<std::ptrdiff_t>(start + count), a.begin());
        plan.forward(a.data());
        for (std::size_t k = 0; k <= size / 2; ++k)
        {
            const float re = a[2 * k] * b[2 * k] - a[2 * k + 1] * b[2 * k + 1];
            const float im = a[2 * k] * b[2 * k + 1] + a[2 * k + 1] * b[2 * k];
            a[2 * k] = re;
            a[2 * k + 1] = im;
        }
        plan.inverse(a.data());
        for (std::size_t n = 0; n < size && start + n < out.size(); ++n)
            out[start + n] += a[n];
    }
    return out;
}

// Steady white noise at rms.
inline std::vector<float> synthesiseNoise(std::size_t count, double rms, unsigned seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<float> gauss(0.0f, static_cast<float>(rms));
    std::vector<float> noise(count);
    for (float& sample : noise)
        sample = gauss(generator);
    return noise;
}
// Steady pink noise (-3 dB per octave from 20 Hz up) at rms, from a bank of
// one-pole filtered white noises (the usual three-pole approximation).
inline std::vector<float> synthesisePinkNoise(std::size_t count, double rms, unsigned seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> y(count);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    double power = 0.0;
    for (std::size_t n = 0; n < count; ++n)
    {
        const double w = gauss(generator);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        y[n] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
        power += y[n] * y[n];
    }
    const double scale = rms / std::sqrt(power / static_cast<double>(std::max<std::size_t>(count, 1)));
    std::vector<float> out(count);
    for (std::size_t n = 0; n < count; ++n)
        out[n] = static_cast<float>(y[n] * scale);
    return out;
}
} // namespace quillane::bench
