#pragma once

#include <array>
#include <span>
#include <vector>

namespace quillane
{
// The voice pitch from a harmonic comb over the log power spectrum: each
// candidate from 70 to 700 Hz scores the mean contrast of its harmonics below
// fmax against the levels half-way to their neighbours (in bels); the best
// positive score wins, the lowest frequency among equals, unless a
// subharmonic of it holds half of its score. Refreshed on every
// fourth hop and held in between.
class PitchEstimator
{
public:
    static constexpr float lowestCandidateHz = 70.0f;
    static constexpr float highestCandidateHz = 700.0f;
    static constexpr float candidateRatio = 1.0293f;
    static constexpr int maxCandidates = 80;
    static constexpr int maxHarmonics = 30;
    static constexpr int hopsPerEstimate = 4;
    // Subharmonics of the best candidate that are checked, and the share of
    // its score one of them must hold to be taken as the pitch.
    static constexpr int maxSubharmonic = 5;
    static constexpr float subharmonicShare = 0.5f;

    // Sizes the scratch and derives the comb's limits for one rate and FFT
    // size, then resets. The only call that allocates.
    void prepare(int fftSize, double sampleRate);

    // Audio thread. Pitch and clarity 0, cadence restarted: the first
    // estimate comes on the fourth hop.
    void reset() noexcept;

    // Audio thread, once per hop after the spectrum: advances the cadence and
    // estimates on every fourth hop. fastPower holds numBins powers (at this
    // point in the hop still those of the previous hop).
    void advanceHop(std::span<const float> fastPower) noexcept;

    // Audio thread. One estimate from fastPower, whatever the cadence.
    void estimatePitch(std::span<const float> fastPower) noexcept;

    // Pitch in Hz, 0 when no candidate scored above 0.
    float pitchHz() const noexcept { return pitch; }
    // Score of the chosen candidate clamped to 0..1 (1 = a mean contrast of 10 dB).
    float pitchClarity() const noexcept { return clarity; }

    std::span<const float> candidates() const noexcept { return { candidateHz.data(), static_cast<std::size_t>(candidateCount) }; }
    // Highest frequency the comb looks at: min(0.45 x rate, 4000 Hz).
    float maxFrequencyHz() const noexcept { return fmax; }
    // Bins whose log power the comb reads: 0 .. logPowerCount() - 1, and the
    // top bin when that count lies below it.
    int logPowerCount() const noexcept { return count; }
    std::span<const float> pitchLogPower() const noexcept { return logPower; }

private:
    void scoreCandidates() noexcept;
    void placeRead(std::size_t at, float x) noexcept;

    float binHz = 0.0f;
    float fmax = 0.0f;
    int half = 0;
    int limit = 0;
    int count = 0;
    int candidateCount = 0;
    std::array<float, maxCandidates> candidateHz {};
    std::array<float, maxCandidates> scores {};
    std::vector<float> logPower;
    // Per candidate: the harmonics its comb reads, and for each the reads of
    // the peak and of the points half-way below and above (bin, or -1 for
    // the top bin, and the fraction to the next bin).
    std::array<int, maxCandidates> combHarmonics {};
    std::vector<int> combIndex;
    std::vector<float> combFraction;

    int pitchCounter = 0;
    float pitch = 0.0f;
    float clarity = 0.0f;
};
} // namespace quillane
