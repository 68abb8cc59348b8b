#pragma once

#include <cstdint>

namespace quillane
{
// The per-bin gain law of the classic suppression (a 6 dB knee), on the vector
// target chosen at load:
//   interference = reverbWeight reverb[k] + noiseWeight max(noise[k], floor[k])
//   snrDb        = 10 log10(max(1e-20, spread[k]) / max(1e-12, interference))
//   gain[k]      = 10^(-depthDb clamp((6 - snrDb) / 6, 0, 1) / 20)
// Every path agrees with the plain loop to a few units in the last place.
// Audio thread: no allocation, no state.
struct SuppressionLawInputs
{
    const float* reverb;
    const float* noise;
    const float* noiseFloor;
    const float* spread;
};

void suppressionGainLaw(const SuppressionLawInputs& in, float reverbWeight, float noiseWeight, float depthDb,
                        float* gain, int32_t count) noexcept;
} // namespace quillane
