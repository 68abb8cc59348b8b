#pragma once

#include <cstddef>

// The per-bin loops of the net gain formation and finishing as vector kernels
// on the target chosen at load. Each bin goes through the same operations, in
// the same order, as in the plain loops they replace (the logarithms and
// powers of ten are the vector library's, as binmath gives them), so each
// target gives the gains those loops gave on it, bit for bit. Without AVX2
// the plain loops themselves run (namespace plain below). Audio thread: no
// allocation, no state.
namespace quillane::netgainkernels
{
// largest[i] = the largest of 0 and power[j] for |j - i| <= reach, 0 <= j < n;
// a NaN power is passed over (as std::max(largest, power) does).
void windowMaximum(const float* power, float* largest, std::ptrdiff_t n, std::ptrdiff_t reach) noexcept;

// out[i] = in[i] above 1: 1, else std::max(floor, in[i]) (a NaN gives the
// floor); in and out may be the same array.
void holdGains(const float* in, float* out, std::ptrdiff_t count, float floor) noexcept;

// The valley cut of every bin, its smoothing in dB and the gain it scales.
struct ValleyCutBins
{
    const float* power = nullptr;         // smoothed power
    const float* peak = nullptr;          // its window maximum
    const float* noiseEstimate = nullptr;
    const float* noiseFloor = nullptr;
    const float* reverbA = nullptr;
    const float* reverbB = nullptr;
    const float* mask = nullptr;
    const float* bandHistoryBlend = nullptr; // null: the blend block rests
    float* cutDb = nullptr;               // the smoothed cut in dB, updated
    float* gain = nullptr;                // scaled by the cut, held in [gainFloor, 1]
    std::ptrdiff_t below = 0;             // bins under the top; the rest are cut by 0 dB
    std::ptrdiff_t count = 0;
    float noiseWeight = 0.0f;
    float wienerWeight = 0.0f;
    float interferenceWeight = 0.0f;
    float netBlend = 0.0f;
    float floorDb = 0.0f;
    float fall = 0.0f;                    // the one-pole coefficient of a falling cut
    float gainFloor = 0.0f;
    bool maskQuiet = false;
    bool instantRise = false;
};
void cutValleys(const ValleyCutBins& bins) noexcept;

// The reshaping of the gains in dB: the slow level with its soft knee and the
// expander on the dips below it (bins under lowBin are only held at 0 dB or
// below), back to gains held at gainFloor or above.
struct ReshapeBins
{
    float* gain = nullptr;
    float* slowDb = nullptr;              // the slow level, updated
    std::ptrdiff_t count = 0;
    std::ptrdiff_t lowBin = 0;
    float slowCoefficient = 0.0f;
    float baseFloorDb = 0.0f;
    float kneeDb = 0.0f;
    float expandDb = 0.0f;
    float expandSlope = 0.0f;
    float gainFloor = 0.0f;
};
void reshape(const ReshapeBins& bins) noexcept;

// The smoothing of the deep cuts: each gain in dB (floored at -120 dB) drawn
// toward its smoothed level by up to a (fully once both lie range dB below
// -3 dB), the level kept, and the gain back from it.
void smoothDeepCuts(float* gain, float* smoothDb, std::ptrdiff_t count, float a, float range) noexcept;

// The plain loops: a scalar part beside binmath's passes.
namespace plain
{
void windowMaximum(const float* power, float* largest, std::ptrdiff_t n, std::ptrdiff_t reach) noexcept;
void cutValleys(const ValleyCutBins& bins) noexcept;
void reshape(const ReshapeBins& bins) noexcept;
void smoothDeepCuts(float* gain, float* smoothDb, std::ptrdiff_t count, float a, float range) noexcept;
} // namespace plain
} // namespace quillane::netgainkernels
