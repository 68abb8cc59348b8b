#pragma once

// Test fixtures for the ring detector: the engine's analysis front end (window
// and real FFT at the engine's 48 kHz sizes) and synthetic voice signals.

#include "dsp/FftPlan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace quillane::ringtest {

inline constexpr double sampleRate = 48000.0;
inline constexpr int fftSize = 1024;
inline constexpr int fftOrder = 10;
inline constexpr int hopSize = 64;
inline constexpr int numBins = fftSize / 2 + 1;
inline constexpr double binHz = sampleRate / fftSize;
inline constexpr double hopsPerSecond = sampleRate / hopSize;

// The newest fftSize samples, windowed with the engine's analysis window (a
// long rising half and a one-hop falling half of square-root Hann windows) and
// transformed, as the per-hop analysis does.
class AnalysisFrontEnd
{
public:
    AnalysisFrontEnd()
        : plan (fftOrder), window (fftSize), history (fftSize, 0.0f), buffer (2 * fftSize, 0.0f), powers (numBins, 0.0f)
    {
        const int rising = fftSize - hopSize;
        for (int i = 0; i < rising; ++i)
            window[static_cast<size_t> (i)] = std::sqrt (0.5f - 0.5f * std::cos (2.0f * std::numbers::pi_v<float> * static_cast<float> (i) / static_cast<float> (2 * rising)));
        for (int j = 0; j < hopSize; ++j)
            window[static_cast<size_t> (rising + j)] = std::sqrt (0.5f - 0.5f * std::cos (2.0f * std::numbers::pi_v<float> * static_cast<float> (hopSize + j) / static_cast<float> (2 * hopSize)));
    }

    void push (const float* hop)
    {
        std::move (history.begin() + hopSize, history.end(), history.begin());
        std::copy (hop, hop + hopSize, history.end() - hopSize);
        for (int i = 0; i < fftSize; ++i)
            buffer[static_cast<size_t> (i)] = history[static_cast<size_t> (i)] * window[static_cast<size_t> (i)];
        std::fill (buffer.begin() + fftSize, buffer.end(), 0.0f);
        plan.forward (buffer.data());
        for (int k = 0; k < numBins; ++k)
        {
            const float re = buffer[static_cast<size_t> (2 * k)];
            const float im = buffer[static_cast<size_t> (2 * k + 1)];
            powers[static_cast<size_t> (k)] = re * re + im * im;
        }
    }

    const float* spectrum() const { return buffer.data(); }
    const float* power() const { return powers.data(); }

private:
    FftPlan plan;
    std::vector<float> window;
    std::vector<float> history;
    std::vector<float> buffer;
    std::vector<float> powers;
};

// A sine whose amplitude the caller sets per hop, over a white noise floor.
class ToneOverNoise
{
public:
    ToneOverNoise (double frequencyHz, float noiseRms, uint32_t seed)
        : increment (2.0 * std::numbers::pi * frequencyHz / sampleRate), noise (0.0f, noiseRms), rng (seed)
    {
    }

    void fill (float* hop, float amplitude)
    {
        for (int n = 0; n < hopSize; ++n)
        {
            hop[n] = amplitude * static_cast<float> (std::sin (phase)) + noise (rng);
            phase = std::fmod (phase + increment, 2.0 * std::numbers::pi);
        }
    }

private:
    double increment;
    double phase = 0.0;
    std::normal_distribution<float> noise;
    std::mt19937 rng;
};

// Two-pole resonator bank used as a formant filter (vowel or speech colour).
class FormantFilter
{
public:
    struct Formant
    {
        double hz;
        double bandwidthHz;
        double gain;
    };

    void set (const std::vector<Formant>& formants)
    {
        sections.resize (formants.size());
        for (size_t i = 0; i < formants.size(); ++i)
        {
            const double r = std::exp (-std::numbers::pi * formants[i].bandwidthHz / sampleRate);
            const double theta = 2.0 * std::numbers::pi * formants[i].hz / sampleRate;
            sections[i].a1 = 2.0 * r * std::cos (theta);
            sections[i].a2 = -r * r;
            sections[i].gain = formants[i].gain * (1.0 - r);
        }
    }

    float process (float x)
    {
        double sum = 0.0;
        for (auto& s : sections)
        {
            const double y = s.gain * x + s.a1 * s.y1 + s.a2 * s.y2;
            s.y2 = s.y1;
            s.y1 = y;
            sum += y;
        }
        return static_cast<float> (sum);
    }

private:
    struct Section
    {
        double a1 = 0.0, a2 = 0.0, gain = 0.0, y1 = 0.0, y2 = 0.0;
    };
    std::vector<Section> sections;
};

// A sustained sung vowel: a glottal-like pulse train (sum of harmonics with a
// falling slope) at f0 with vibrato and slight jitter, through vowel formants.
class SungVowel
{
public:
    SungVowel (double f0Hz, double vibratoHz, double vibratoDepth, uint32_t seed)
        : f0 (f0Hz), vibratoRate (vibratoHz), depth (vibratoDepth), rng (seed)
    {
        formants.set ({ { 700.0, 110.0, 1.0 }, { 1220.0, 120.0, 0.5 }, { 2600.0, 160.0, 0.25 }, { 3300.0, 250.0, 0.1 } });
    }

    void fill (float* hop)
    {
        std::normal_distribution<double> wobble (0.0, 0.002);
        for (int n = 0; n < hopSize; ++n)
        {
            const double instantF0 = f0 * (1.0 + depth * std::sin (vibratoPhase)) * (1.0 + drift);
            vibratoPhase += 2.0 * std::numbers::pi * vibratoRate / sampleRate;
            glottalPhase += instantF0 / sampleRate;
            float excitation = 0.0f;
            if (glottalPhase >= 1.0)
            {
                glottalPhase -= 1.0;
                excitation = 1.0f;
                drift = 0.98 * drift + wobble (rng);
            }
            hop[n] = 0.5f * formants.process (excitation) + 1e-5f * static_cast<float> (wobble (rng));
        }
    }

private:
    double f0, vibratoRate, depth;
    double vibratoPhase = 0.0, glottalPhase = 0.0, drift = 0.0;
    FormantFilter formants;
    std::mt19937 rng;
};

// Speech-like signal: syllables of 120 to 300 ms with a rise-fall envelope,
// voiced by a pulse train whose pitch glides through an intonation contour,
// formants that move from syllable to syllable, unvoiced noise bursts and
// short pauses.
class SyntheticSpeech
{
public:
    explicit SyntheticSpeech (uint32_t seed) : rng (seed) { startSyllable(); }

    void fill (float* hop)
    {
        std::normal_distribution<float> noise (0.0f, 1.0f);
        for (int n = 0; n < hopSize; ++n)
        {
            if (position >= length)
                startSyllable();
            const double t = static_cast<double> (position) / static_cast<double> (length);
            const double envelope = pause ? 0.0 : std::pow (std::sin (std::numbers::pi * t), 0.7);
            const double f0 = startF0 + (endF0 - startF0) * t;
            glottalPhase += f0 / sampleRate;
            float excitation = 0.0f;
            if (glottalPhase >= 1.0)
            {
                glottalPhase -= 1.0;
                excitation = voiced ? 1.0f : 0.0f;
            }
            if (! voiced)
                excitation = 0.05f * noise (rng);
            hop[n] = static_cast<float> (envelope) * 0.6f * formants.process (excitation) + 2e-5f * noise (rng);
            ++position;
        }
    }

private:
    void startSyllable()
    {
        std::uniform_real_distribution<double> unit (0.0, 1.0);
        position = 0;
        pause = unit (rng) < 0.15;
        voiced = unit (rng) < 0.8;
        length = static_cast<long> ((pause ? 0.08 + 0.2 * unit (rng) : 0.12 + 0.18 * unit (rng)) * sampleRate);
        // Intonation: a declining baseline with rises and falls per syllable.
        baseline = baseline * 0.97 + 0.03 * (110.0 + 60.0 * unit (rng));
        startF0 = baseline * (0.85 + 0.35 * unit (rng));
        endF0 = baseline * (0.8 + 0.4 * unit (rng));
        const double f1 = 300.0 + 500.0 * unit (rng);
        const double f2 = 900.0 + 1400.0 * unit (rng);
        const double f3 = 2300.0 + 800.0 * unit (rng);
        formants.set ({ { f1, 90.0, 1.0 }, { f2, 130.0, 0.5 }, { f3, 200.0, 0.2 } });
    }

    std::mt19937 rng;
    FormantFilter formants;
    long position = 0, length = 1;
    bool pause = false, voiced = true;
    double baseline = 140.0, startF0 = 140.0, endF0 = 140.0, glottalPhase = 0.0;
};

} // namespace quillane::ringtest
