#pragma once

#include "analysis/BandGrid.h"
#include "mask/MaskNetwork.h"

#include <array>
#include <span>

namespace quillane
{
// What one hop hands the mask features: per-bin vectors of numBins values,
// and the room's seven octave-band decay times.
struct MaskFeatureInputs
{
    std::span<const float> powerSpectrum;
    std::span<const float> reverbEstimateA;
    std::span<const float> reverbEstimateB;
    std::span<const float> noiseFloor;
    std::span<const float> noiseEstimate;
    std::span<const float> suppressionGain;
    std::span<const float> ringScore;      // empty: no ring scores
    std::span<const float, 7> bandDecayTimes;
};

// Where each group of the 296 mask features starts (band k adds k).
namespace maskFeature
{
inline constexpr int bandLevel = 0;              // L_k - T, -80..0
inline constexpr int totalAgainstPeak = 32;      // T - falling peak, -80..0
inline constexpr int againstReverbA = 33;        // -20..50
inline constexpr int againstNoiseEstimate = 65;  // -20..50
inline constexpr int againstNoiseFloor = 97;     // -20..50
inline constexpr int suppressionLevel = 129;     // dB of the mean suppression gain, -50..0
inline constexpr int levelChange = 161;          // L_k against the last step, -30..30
inline constexpr int decayTime = 193;            // ln max(0.05, T60_j), 7 values
inline constexpr int ringScore = 200;            // ln(1 + largest ring score)
inline constexpr int againstReverbB = 232;       // -20..50
inline constexpr int flatness = 264;             // mean flatness, dB, -30..0
} // namespace maskFeature

// The input of the voice mask: every hop adds its band statistics to running
// sums, and every second hop (the model step, so the networks see a step of
// two hops) the 296 features are formed from the sums of the two hops, which
// are then cleared. The features describe, per band of the grid, how the band
// stands against the total, against the reverberation and noise estimates and
// against its own past, how flat it is, how much the classic suppression takes
// away and how strongly the ring detector scores it, plus the overall level
// against its falling peak and the room's band decay times.
class MaskFeatureStage
{
public:
    // Takes the band ranges and the 6 dB per second fall of the total-level
    // peak per model step. Allocates: preparation only (the scratch).
    void prepare(const BandGrid& grid, double sampleRate, int hopSize);

    // Every member back to its prepared value (the peak fall rate stays).
    void reset() noexcept;

    // Audio thread. Adds this hop to the sums; on the second hop of a step
    // forms the features and returns true (a model step), else returns false
    // (an off hop: the features keep their last values).
    bool addHop(const MaskFeatureInputs& in) noexcept;

    MaskFeatures features {};
    // Copy of the band power sums of the last model step.
    std::array<float, BandGrid::numBands> lastBandPower {};

    int maskHopCounter = 0;
    // The eight per-band sums, one block cleared in one piece after each step:
    // power, reverberation A, noise floor, noise estimate, suppression (mean),
    // ring score (largest), reverberation B, flatness (dB).
    std::array<float, 8 * BandGrid::numBands> bandSums {};
    float totalLevelPeakDb = -100.0f;
    float totalLevelDecayDb = 0.0f;
    std::array<float, BandGrid::numBands> prevBandLevelDb {};

    std::span<float, BandGrid::numBands> bandSum(int which) noexcept
    {
        return std::span<float, BandGrid::numBands>(bandSums.data() + which * BandGrid::numBands, BandGrid::numBands);
    }

private:
    void formFeatures(std::span<const float, 7> bandDecayTimes) noexcept;

    std::array<int, BandGrid::numEdges> edges {};
    std::vector<float> logPower;
};
} // namespace quillane
