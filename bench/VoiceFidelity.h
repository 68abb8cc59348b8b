#pragma once

// What the plug-in does to a voice, in the figures a mixing engineer listens
// for: the level, the spectral balance (log-spectral distance over the frames
// where the voice speaks) and the waveform itself (scale-invariant SDR, which
// forgives a pure gain but nothing else). The plug-in adds no latency, so
// input and output line up sample for sample and need no alignment search.
// Also the signals these figures are taken on that the synthetic takes of
// CleaningSignals.h do not cover: phrase finding on recorded or synthesised
// speech, pink noise and a held sung note.

#include "bench/CleaningMetrics.h"
#include "bench/CleaningSignals.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace quillane::bench
{
// Scale-invariant signal-to-distortion ratio of `estimate` against
// `reference`, in dB, over [begin, end).
inline double scaleInvariantSdr(const std::vector<float>& reference, const std::vector<float>& estimate,
                                std::size_t begin = 0, std::size_t end = static_cast<std::size_t>(-1))
{
    end = std::min({ end, reference.size(), estimate.size() });
    double cross = 0.0, power = 0.0;
    for (std::size_t n = begin; n < end; ++n)
    {
        cross += static_cast<double>(reference[n]) * estimate[n];
        power += static_cast<double>(reference[n]) * reference[n];
    }
    if (! (power > 0.0))
        return 0.0;
    const double alpha = cross / power;
    double target = 0.0, distortion = 0.0;
    for (std::size_t n = begin; n < end; ++n)
    {
        const double s = alpha * reference[n];
        const double e = estimate[n] - s;
        target += s * s;
        distortion += e * e;
    }
    return 10.0 * std::log10((target + 1e-30) / (distortion + 1e-30));
}

// Frames of 1024 samples (Hann, hop 512) whose energy lies within
// `rangeDb` of the loudest frame of `reference`: the frames where the voice
// speaks, the ones a spectral comparison should weigh.
inline std::vector<std::size_t> activeFrames(const std::vector<float>& reference, double rangeDb = 40.0)
{
    constexpr std::size_t size = 1024, hop = 512;
    std::vector<double> energies;
    for (std::size_t start = 0; start + size <= reference.size(); start += hop)
        energies.push_back(energy(reference, start, start + size));
    const double loudest = energies.empty() ? 0.0 : *std::max_element(energies.begin(), energies.end());
    std::vector<std::size_t> frames;
    for (std::size_t f = 0; f < energies.size(); ++f)
        if (energies[f] > loudest * std::pow(10.0, -rangeDb / 10.0))
            frames.push_back(f * hop);
    return frames;
}

// Log-spectral distance between two signals in dB: per frame the RMS over
// bins (60 Hz to 16 kHz or Nyquist) of the difference of their log power
// spectra, averaged over the active frames of the reference. Each spectrum
// is floored 80 dB under its own strongest bin in that frame, so that bins
// below any audible level cannot dominate the figure (and a pure gain reads
// as exactly its size in dB).
inline double logSpectralDistance(const std::vector<float>& reference, const std::vector<float>& test,
                                  double sampleRate = measureRate)
{
    constexpr int order = 10;
    constexpr std::size_t size = std::size_t { 1 } << order;
    FftPlan plan(order);
    std::vector<float> window(size), a(size + 2), b(size + 2);
    for (std::size_t n = 0; n < size; ++n)
        window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / size));
    const auto lowBin = static_cast<std::size_t>(std::ceil(60.0 * size / sampleRate));
    const auto highBin = std::min(size / 2, static_cast<std::size_t>(16000.0 * size / sampleRate));
    double sum = 0.0;
    std::size_t count = 0;
    for (const std::size_t start : activeFrames(reference))
    {
        if (start + size > test.size())
            break;
        for (std::size_t n = 0; n < size; ++n)
        {
            a[n] = reference[start + n] * window[n];
            b[n] = test[start + n] * window[n];
        }
        plan.forward(a.data());
        plan.forward(b.data());
        const auto power = [](const std::vector<float>& s, std::size_t k) {
            return static_cast<double>(s[2 * k]) * s[2 * k] + static_cast<double>(s[2 * k + 1]) * s[2 * k + 1];
        };
        double strongestA = 0.0, strongestB = 0.0;
        for (std::size_t k = lowBin; k <= highBin; ++k)
        {
            strongestA = std::max(strongestA, power(a, k));
            strongestB = std::max(strongestB, power(b, k));
        }
        const double floorA = strongestA * 1e-8 + 1e-30, floorB = strongestB * 1e-8 + 1e-30;
        double frame = 0.0;
        for (std::size_t k = lowBin; k <= highBin; ++k)
        {
            const double d = 10.0 * std::log10(std::max(floorA, power(a, k)) / std::max(floorB, power(b, k)));
            frame += d * d;
        }
        sum += std::sqrt(frame / static_cast<double>(highBin - lowBin + 1));
        ++count;
    }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// The phrases of a recorded take: runs of 20 ms frames within 35 dB of the
// loudest frame, with gaps shorter than 300 ms closed and runs shorter than
// 200 ms dropped.
inline VoiceTake takeFromRecording(std::vector<float> samples)
{
    const std::size_t frame = at(0.02);
    std::vector<double> energies;
    for (std::size_t start = 0; start + frame <= samples.size(); start += frame)
        energies.push_back(energy(samples, start, start + frame));
    const double loudest = energies.empty() ? 0.0 : *std::max_element(energies.begin(), energies.end());
    VoiceTake take;
    for (std::size_t f = 0; f < energies.size(); ++f)
    {
        if (! (energies[f] > loudest * std::pow(10.0, -3.5)))
            continue;
        const std::size_t begin = f * frame, end = begin + frame;
        if (! take.phrases.empty() && begin - take.phrases.back().end < at(0.3))
            take.phrases.back().end = end;
        else
            take.phrases.push_back({ begin, end });
    }
    std::erase_if(take.phrases, [](const SampleRange& r) { return r.end - r.begin < at(0.2); });
    double active = 0.0;
    std::size_t activeCount = 0;
    for (const SampleRange& phrase : take.phrases)
    {
        active += energy(samples, phrase.begin, phrase.end);
        activeCount += phrase.end - phrase.begin;
    }
    take.activeRms = activeCount > 0 ? std::sqrt(active / static_cast<double>(activeCount)) : 0.0;
    take.samples = std::move(samples);
    return take;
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

// A held sung vowel: 0.5 s of silence, then `seconds` of an "ah" on `f0`
// with a 5.5 Hz vibrato of a quarter tone, 40 harmonics shaped by three
// formants, at an RMS of 0.1. The phrase is the held part.
inline VoiceTake synthesiseSungNote(double seconds, double f0, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> phaseDistribution(0.0, 2.0 * std::numbers::pi);
    constexpr int harmonics = 40;
    std::vector<double> phases(harmonics);
    for (double& p : phases)
        p = phaseDistribution(generator);
    const auto formantGain = [](double hz) {
        constexpr double centres[] = { 800.0, 1150.0, 2900.0 }, widths[] = { 80.0, 90.0, 120.0 }, levels[] = { 1.0, 0.5, 0.12 };
        double g = 0.0;
        for (int i = 0; i < 3; ++i)
            g += levels[i] / (1.0 + std::pow((hz - centres[i]) / widths[i], 2.0));
        return g + 0.01;
    };
    const std::size_t lead = at(0.5), held = at(seconds);
    VoiceTake take;
    take.samples.assign(lead + held + at(0.5), 0.0f);
    double phase = 0.0, energySum = 0.0;
    std::vector<double> y(held);
    for (std::size_t n = 0; n < held; ++n)
    {
        const double t = static_cast<double>(n) / measureRate;
        const double hz = f0 * std::pow(2.0, 0.5 / 12.0 * std::sin(2.0 * std::numbers::pi * 5.5 * t));
        phase += 2.0 * std::numbers::pi * hz / measureRate;
        double sample = 0.0;
        for (int h = 1; h <= harmonics && h * hz < 0.45 * measureRate; ++h)
            sample += formantGain(h * hz) * std::sin(h * phase + phases[static_cast<std::size_t>(h - 1)]) / h;
        sample *= detail::raisedCosineEdge(t, 0.08, 0.15, seconds);
        y[n] = sample;
        energySum += sample * sample;
    }
    const double scale = 0.1 / std::sqrt(energySum / static_cast<double>(held));
    for (std::size_t n = 0; n < held; ++n)
        take.samples[lead + n] = static_cast<float>(y[n] * scale);
    take.phrases.push_back({ lead, lead + held });
    take.activeRms = 0.1;
    return take;
}
} // namespace quillane::bench
