#pragma once

namespace quillane
{
// The feedback reducer's per-bin phase step, on the vector target chosen at
// load: the bin's phase from its spectrum (re, im interleaved), and its
// instantaneous-frequency deviation, the phase advance beyond the bin's own
// wrapped to [-pi, pi) and turned into Hz:
//   phase[k] = atan2(im, re)
//   d = k expectedAdvance + (phase[k] - prevPhase[k]); prevPhase[k] = phase[k]
//   deviation[k] = (d - 2 pi floor((d + pi) / 2 pi)) toHz
// The inputs are finite (the reducer checks the hop first). Audio thread.
struct ReducerPhaseBins
{
    float* phase;
    float* prevPhase;
    float* deviation;
};

void reducerPhaseStep(const float* spectrum, float expectedAdvance, float toHz, const ReducerPhaseBins& bins,
                      int count) noexcept;
} // namespace quillane
