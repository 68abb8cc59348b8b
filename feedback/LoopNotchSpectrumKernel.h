#pragma once

#include <cstdint>

namespace quillane
{
// The loop-notch analyser's per-bin step over bins first .. last, on the
// vector target chosen at load, from the frame's spectrum (re, im
// interleaved):
//   power = re^2 + im^2; levelDb[k] = 10 log10(power + 1e-20)
//   d = wrap(atan2(im, re) - lastPhase[k] - advancePerBin k); lastPhase[k] = phase
//   instHz[k] = (k + d phaseToBins) binHz
//   smooth[k] = 0.8 smooth[k] + 0.2 power; with tracksMinima,
//   secondMinDb[k] = min(secondMinDb[k], 10 log10(smooth[k] + 1e-20))
// Returns false when a power is not finite (the state is then partly
// written; the analyser restarts). Audio thread.
struct LoopNotchBins
{
    float* levelDb;
    float* lastPhase;
    float* instHz;
    float* smoothPower;
    float* secondMinDb;
};

struct LoopNotchPhaseScale
{
    float advancePerBin;
    float phaseToBins;
    float binHz;
};

bool loopNotchSpectrumStep(const float* spectrum, int32_t first, int32_t last, const LoopNotchPhaseScale& scale,
                           bool tracksMinima, const LoopNotchBins& bins) noexcept;
} // namespace quillane
