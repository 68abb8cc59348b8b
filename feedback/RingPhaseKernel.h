#pragma once

namespace quillane
{
// The ring detector's per-bin step, on the vector target chosen at load: the
// bin's phase from its spectrum (re, im interleaved), the one-pole power
// smoothing, and the phase advance beyond the bin's own, wrapped to
// [-pi, pi) and summed in Hz:
//   phase[k] = atan2(im, re); smoothed[k] = coef smoothed[k] + (1 - coef) power[k]
//   d = wrap(phase[k] - prevPhase[k] - advance[k]); prevPhase[k] = phase[k]
//   deviationSum[k] += d hzPerRadian
// The inputs are finite (the detector checks them first). Audio thread.
struct RingPhaseBins
{
    float* phase;
    float* prevPhase;
    float* smoothed;
    float* deviationSum;
};

void ringPhaseStep(const float* spectrum, const float* powerSpectrum, const float* advance, float coef,
                   float hzPerRadian, const RingPhaseBins& bins, int count) noexcept;
} // namespace quillane
