#pragma once

// Synthetic takes for the Riz Ivazov detector at 48 kHz, from fixed seeds:
// speech with the consonants that look most like rustle (plosive bursts and
// fricatives), singing with vibrato, breath and consonants, and trains of
// headset rustle (band-passed noise bursts of 5 to 50 ms, 2 to 12 kHz).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace quillane::test
{
inline constexpr double rustleTestRate = 48000.0;

struct TimeSpan
{
    int begin = 0;
    int end = 0;
};

struct Take
{
    std::vector<float> samples;
    std::vector<TimeSpan> bursts; // the rustle bursts, in samples
};

namespace rustle_detail
{
// Second-order section in double precision (RBJ cookbook, Q = 1/sqrt 2).
struct Section
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;

    static Section pass(double hz, bool high)
    {
        const double w0 = 2.0 * std::numbers::pi * hz / rustleTestRate;
        const double alpha = std::sin(w0) / std::sqrt(2.0);
        const double c = std::cos(w0);
        const double a0 = 1.0 + alpha;
        Section s;
        s.b0 = (high ? (1.0 + c) : (1.0 - c)) / 2.0 / a0;
        s.b1 = (high ? -(1.0 + c) : (1.0 - c)) / a0;
        s.b2 = s.b0;
        s.a1 = -2.0 * c / a0;
        s.a2 = (1.0 - alpha) / a0;
        return s;
    }

    // Two-pole resonator with unit gain at DC (a formant).
    static Section formant(double hz, double bandwidthHz)
    {
        const double r = std::exp(-std::numbers::pi * bandwidthHz / rustleTestRate);
        Section s;
        s.a1 = -2.0 * r * std::cos(2.0 * std::numbers::pi * hz / rustleTestRate);
        s.a2 = r * r;
        s.b0 = 1.0 + s.a1 + s.a2;
        return s;
    }

    double operator()(double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// Noise between two corners, each edge of fourth order.
struct BandNoise
{
    BandNoise(double lowHz, double highHz, unsigned seed)
        : sections { Section::pass(lowHz, true), Section::pass(lowHz, true), Section::pass(highHz, false),
                     Section::pass(highHz, false) },
          generator(seed)
    {
    }

    double operator()()
    {
        double x = gauss(generator);
        for (Section& s : sections)
            x = s(x);
        return x;
    }

    std::array<Section, 4> sections;
    std::mt19937 generator;
    std::normal_distribution<double> gauss { 0.0, 1.0 };
};

inline double edge(int n, int length, int rise)
{
    const int r = std::max(1, std::min(rise, length / 2));
    if (n < r)
        return 0.5 - 0.5 * std::cos(std::numbers::pi * n / r);
    if (n >= length - r)
        return 0.5 - 0.5 * std::cos(std::numbers::pi * (length - n) / r);
    return 1.0;
}

inline int samples(double seconds)
{
    return static_cast<int>(seconds * rustleTestRate);
}

constexpr std::array<std::array<double, 3>, 5> vowels { { { 730, 1090, 2440 },
                                                           { 270, 2290, 3010 },
                                                           { 300, 870, 2240 },
                                                           { 530, 1840, 2480 },
                                                           { 570, 840, 2410 } } };

// A voiced stretch: a glottal-like harmonic source with the vowel's formants,
// f0 moving linearly, vibrato of depth `vibrato` (fraction) at 5.5 Hz and
// breath at `breath` of the voice level.
inline void addVowel(std::vector<float>& out, int start, int length, double f0Start, double f0End,
                     const std::array<double, 3>& formants, double level, double vibrato, double breath,
                     std::mt19937& generator)
{
    std::array<Section, 3> tract { Section::formant(formants[0], 70), Section::formant(formants[1], 100),
                                   Section::formant(formants[2], 130) };
    BandNoise breathNoise(1500.0, 9000.0, static_cast<unsigned>(generator()));
    double phase = 0.0;
    for (int n = 0; n < length && start + n < static_cast<int>(out.size()); ++n)
    {
        const double t = n / rustleTestRate;
        const double f0 = (f0Start + (f0End - f0Start) * n / length)
            * (1.0 + vibrato * std::sin(2.0 * std::numbers::pi * 5.5 * t));
        phase += 2.0 * std::numbers::pi * f0 / rustleTestRate;
        double source = 0.0;
        for (int k = 1; k * f0 < 12000.0; ++k)
            source += std::sin(k * phase) / k;
        double v = source;
        for (Section& s : tract)
            v = s(v);
        v += breath * breathNoise();
        out[static_cast<std::size_t>(start + n)] += static_cast<float>(level * edge(n, length, samples(0.02)) * v);
    }
}

// A noise consonant: `length` samples of band noise with edges of `rise`.
inline void addNoise(std::vector<float>& out, int start, int length, int rise, double lowHz, double highHz,
                     double level, std::mt19937& generator)
{
    BandNoise noise(lowHz, highHz, static_cast<unsigned>(generator()));
    for (int n = 0; n < length && start + n < static_cast<int>(out.size()); ++n)
        out[static_cast<std::size_t>(start + n)] += static_cast<float>(level * edge(n, length, rise) * noise());
}

inline void addFloor(std::vector<float>& out, double rms, unsigned seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<double> gauss(0.0, rms);
    for (float& v : out)
        v += static_cast<float>(gauss(generator));
}

// Either a plosive (closure, a 8 to 25 ms burst, aspiration) or a fricative
// (80 to 180 ms of sibilant, palatal or labial noise); returns where the vowel starts.
inline int addConsonant(std::vector<float>& out, int at, double level, std::mt19937& generator)
{
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(generator); };
    if (uniform(0.0, 1.0) < 0.5)
    {
        at += samples(uniform(0.03, 0.06));
        const int burst = samples(uniform(0.008, 0.025));
        addNoise(out, at, burst, samples(0.001), 1500.0, 9000.0, level * uniform(1.0, 2.5), generator);
        const int aspiration = samples(uniform(0.02, 0.06));
        addNoise(out, at + burst, aspiration, samples(0.005), 1000.0, 6000.0, level * 0.4, generator);
        return at + burst + aspiration;
    }
    static constexpr std::array<std::array<double, 2>, 3> kinds { { { 4000, 11000 }, { 2000, 6000 }, { 1000, 12000 } } };
    const auto& kind = kinds[std::uniform_int_distribution<std::size_t>(0, 2)(generator)];
    const int length = samples(uniform(0.08, 0.18));
    addNoise(out, at, length, samples(0.015), kind[0], kind[1], level * uniform(0.6, 1.6), generator);
    return at + length;
}

inline void normalise(std::vector<float>& x, double rms)
{
    double energy = 0.0;
    int active = 0;
    for (float v : x)
        if (std::abs(v) > 1e-3f)
        {
            energy += static_cast<double>(v) * v;
            ++active;
        }
    const double gain = rms / std::sqrt(energy / std::max(1, active));
    for (float& v : x)
        v = static_cast<float>(v * gain);
}
} // namespace rustle_detail

// About `seconds` of speech: phrases of 5 to 9 syllables, each a vowel of 90
// to 220 ms, three in four led by a plosive or a fricative, with short breaks
// and pauses of 0.3 to 0.8 s between phrases. Active RMS 0.1.
inline std::vector<float> syntheticSpeech(double seconds, unsigned seed)
{
    using namespace rustle_detail;
    std::mt19937 generator(seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(generator); };
    std::vector<float> out(static_cast<std::size_t>(samples(seconds)), 0.0f);
    int at = samples(0.2);
    while (at < samples(seconds - 1.0))
    {
        const int count = std::uniform_int_distribution<int>(5, 9)(generator);
        const double f0 = uniform(100.0, 220.0);
        for (int i = 0; i < count; ++i)
        {
            if (uniform(0.0, 1.0) < 0.75)
                at = addConsonant(out, at, 0.05, generator);
            const int length = samples(uniform(0.09, 0.22));
            const auto& vowel = vowels[std::uniform_int_distribution<std::size_t>(0, vowels.size() - 1)(generator)];
            addVowel(out, at, length, f0 * uniform(0.9, 1.15), f0 * uniform(0.85, 1.1), vowel, uniform(0.6, 1.0),
                     0.0, 0.01, generator);
            at += length + samples(uniform(0.0, 0.04));
        }
        at += samples(uniform(0.3, 0.8));
    }
    normalise(out, 0.1);
    addFloor(out, 1e-4, seed + 1);
    return out;
}

// About `seconds` of singing: notes of 0.3 to 0.9 s between 180 and 520 Hz
// with 2 % vibrato and audible breath, some led by a consonant, short breaths
// between phrases. Active RMS 0.1.
inline std::vector<float> syntheticSinging(double seconds, unsigned seed)
{
    using namespace rustle_detail;
    std::mt19937 generator(seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(generator); };
    std::vector<float> out(static_cast<std::size_t>(samples(seconds)), 0.0f);
    int at = samples(0.2);
    while (at < samples(seconds - 1.2))
    {
        if (uniform(0.0, 1.0) < 0.4)
            at = addConsonant(out, at, 0.05, generator);
        const int length = samples(uniform(0.3, 0.9));
        const double f0 = uniform(180.0, 520.0);
        const auto& vowel = vowels[std::uniform_int_distribution<std::size_t>(0, vowels.size() - 1)(generator)];
        addVowel(out, at, length, f0, f0 * uniform(0.98, 1.02), vowel, uniform(0.7, 1.0), 0.02, 0.03, generator);
        at += length + samples(uniform(0.0, 0.25));
    }
    normalise(out, 0.1);
    addFloor(out, 1e-4, seed + 1);
    return out;
}

// Rubbing episodes of `episodeSeconds` every `periodSeconds`, from `firstSecond`
// on: bursts of 5 to 50 ms of 2 to 12 kHz noise with 1 ms edges, 10 to 60 ms
// apart, each at 0.5 to 1 times `rms`.
inline Take syntheticRustle(double seconds, double firstSecond, double episodeSeconds, double periodSeconds,
                            double rms, unsigned seed)
{
    using namespace rustle_detail;
    std::mt19937 generator(seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(generator); };
    Take take;
    take.samples.assign(static_cast<std::size_t>(samples(seconds)), 0.0f);
    BandNoise noise(2000.0, 12000.0, seed + 7);
    const double noiseRms = 0.645; // the band noise's own RMS: 10 of 24 kHz of unit noise
    for (double episode = firstSecond; episode + episodeSeconds <= seconds; episode += periodSeconds)
    {
        int at = samples(episode);
        while (at < samples(episode + episodeSeconds))
        {
            const int length = samples(uniform(0.005, 0.05));
            const double level = rms * uniform(0.5, 1.0) / noiseRms;
            for (int n = 0; n < length; ++n)
                take.samples[static_cast<std::size_t>(at + n)] += static_cast<float>(level * edge(n, length, samples(0.001)) * noise());
            take.bursts.push_back({ at, at + length });
            at += length + samples(uniform(0.01, 0.06));
        }
    }
    return take;
}
} // namespace quillane::test
