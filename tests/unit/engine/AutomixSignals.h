#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace quillane::test
{
// A talker: noise with a syllable rhythm of about 4 Hz, gaps between
// syllables down by 30 dB and more, at about -20 dBFS while talking.
inline std::vector<float> talkerSignal(std::size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> out(length);
    float low = 0.0f;
    const double rate = 3.7 + 0.2 * (seed % 5);
    for (std::size_t n = 0; n < length; ++n)
    {
        // A gentle tilt towards the low voice range.
        low = 0.7f * low + 0.3f * noise(random);
        const double phase = 2.0 * 3.14159265358979 * rate * static_cast<double>(n) / 48000.0;
        const float envelope = static_cast<float>(std::max(0.0, std::sin(phase) + 0.25) / 1.25);
        out[n] = envelope * (low + 0.5f * noise(random));
    }
    return out;
}

// Four microphones, each hearing its own talker and the other three 10 dB
// lower, over a quiet noise floor of its own. talkerAt(t) says who talks in
// the sample t (-1: nobody); a talker's turn starts with a syllable.
template <typename WhoTalks>
std::vector<std::vector<float>> crosstalkMics(std::size_t length, int count, WhoTalks talkerAt)
{
    std::vector<std::vector<float>> talkers;
    for (int i = 0; i < count; ++i)
        talkers.push_back(talkerSignal(length, 11u + static_cast<uint32_t>(i)));
    std::vector<std::vector<float>> mics(static_cast<std::size_t>(count), std::vector<float>(length));
    std::mt19937 random(99);
    std::normal_distribution<float> floorNoise(0.0f, 0.0005f); // about -66 dBFS
    // Each talker starts from the beginning of its signal when its turn
    // begins, so that a change of talker is an onset.
    int current = -1;
    std::size_t turnStart = 0;
    for (std::size_t n = 0; n < length; ++n)
    {
        const int who = talkerAt(n);
        if (who != current)
        {
            current = who;
            turnStart = n;
        }
        for (int m = 0; m < count; ++m)
        {
            float v = floorNoise(random);
            if (who >= 0)
                v += (who == m ? 1.0f : 0.316228f) * talkers[static_cast<std::size_t>(who)][n - turnStart];
            mics[static_cast<std::size_t>(m)][n] = v;
        }
    }
    return mics;
}
} // namespace quillane::test
