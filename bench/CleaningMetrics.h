#pragma once

// Figures of the cleaning measurement, shared by the bench program and the
// tests that run the same signals through the built plug-in: energies of
// phrases and pauses, the energy decay after phrase ends, and the phrases of
// a recorded take.

#include "bench/CleaningSignals.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quillane::bench
{
inline double energy(const std::vector<float>& x, std::size_t begin, std::size_t end)
{
    double sum = 0.0;
    for (std::size_t n = begin; n < std::min(end, x.size()); ++n)
        sum += static_cast<double>(x[n]) * x[n];
    return sum;
}

inline double db(double ratio)
{
    return 10.0 * std::log10(ratio + 1e-30);
}

inline std::size_t at(double seconds)
{
    return static_cast<std::size_t>(seconds * measureRate);
}

// Energy of the phrases (speech) and of the pauses between them, from
// `skipSeconds` on; pauses start `pauseLag` after a phrase ends.
struct Split
{
    double speech = 0.0;
    double pauses = 0.0;
};

inline Split split(const std::vector<float>& x, const VoiceTake& take, double skipSeconds, double pauseLag)
{
    Split s;
    for (std::size_t p = 0; p < take.phrases.size(); ++p)
    {
        const SampleRange& phrase = take.phrases[p];
        if (phrase.begin < at(skipSeconds))
            continue;
        s.speech += energy(x, phrase.begin, phrase.end);
        const std::size_t pauseEnd = p + 1 < take.phrases.size() ? take.phrases[p + 1].begin - at(0.05) : x.size();
        s.pauses += energy(x, phrase.end + at(pauseLag), pauseEnd);
    }
    return s;
}

// Energy after each phrase end in consecutive windows, relative to the last
// 200 ms of the phrase, averaged over the phrase ends (as energies).
inline std::vector<double> decayAfterOffsets(const std::vector<float>& x, const VoiceTake& take,
                                      const std::vector<double>& edges)
{
    std::vector<double> sums(edges.size() - 1, 0.0);
    double reference = 0.0;
    for (const SampleRange& phrase : take.phrases)
    {
        if (phrase.end < at(1.0))
            continue;
        reference += energy(x, phrase.end - at(0.2), phrase.end) / 0.2;
        for (std::size_t w = 0; w + 1 < edges.size(); ++w)
            sums[w] += energy(x, phrase.end + at(edges[w]), phrase.end + at(edges[w + 1])) / (edges[w + 1] - edges[w]);
    }
    for (double& value : sums)
        value = db(value / reference);
    return sums;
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
} // namespace quillane::bench
