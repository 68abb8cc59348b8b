#pragma once

#include <span>

namespace quillane
{
// The engine's per-bin vectors that the noise, reverberation and suppression
// stages read and write, numBins floats each. The engine fills the spans once
// after sizing its vectors at preparation (they are never resized after), so
// the stages work on the engine's own storage.
struct InterferenceView
{
    std::span<const float> powerSpectrum;   // the hop's bin powers
    std::span<const float> smoothedPower;   // powerSpectrum through an 8 ms one-pole
    std::span<float> fastPower;             // powerSpectrum through a 6 ms one-pole
    std::span<float> fastPowerSpread;       // fastPower smoothed across frequency
    std::span<float> noiseFloor;            // minimum statistics, +3 dB
    std::span<float> noiseEstimate;         // slow steady-noise estimate
    std::span<float> reverbEstimateA;       // late reverberation, L + 1 hops back
    std::span<float> reverbEstimateB;       // earlier reverberation, D + 1 hops back
};
} // namespace quillane
