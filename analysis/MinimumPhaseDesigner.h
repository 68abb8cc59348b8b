#pragma once

#include "dsp/FftPlan.h"

#include <span>
#include <vector>

namespace quillane
{
// Turns a per-bin gain curve into the taps of a minimum-phase FIR filter with
// the same magnitude response (real cepstrum on a grid of twice the analysis
// resolution), so the curve is applied in the time domain without latency.
//
// N = fftSize, numBins = N/2 + 1, L = 2N, T = firLength = N taps.
class MinimumPhaseDesigner
{
public:
    // Gains are floored here before their logarithm: no cut deeper than -100 dB.
    static constexpr float gainFloor = 1e-5f;

    MinimumPhaseDesigner() = default;

    // Builds the L-point plan (kept when its size is unchanged), sizes the
    // scratch and fills the taper. The only call that allocates; preparing
    // again for the same size allocates nothing.
    void prepare(int fftSize);

    // Audio thread. gain holds numBins floats (0 or below counts as the floor,
    // above 1 is used as it is). Writes the T taps of the new filter into taps,
    // time-reversed: taps[T - 1 - j] = h[j] x taper[j], so taps[T - 1] is the
    // first sample of the impulse response. Only the first N of the 2N samples
    // of the response are kept; the last eighth of them is faded out.
    void design(std::span<const float> gain, std::span<float> taps) noexcept;

    int fftSize() const noexcept { return n; }
    int numBins() const noexcept { return n / 2 + 1; }
    int firLength() const noexcept { return n; }
    // 1.0, then a half-cosine fall over the last T/8 taps.
    std::span<const float> firTaper() const noexcept { return firTaperValues; }

private:
    int n = 0;
    FftPlan doublePlan { 0 };
    // Every step works in the plan's own buffers (no copy in or out of a
    // transform): the log gain's even extension, the folded cepstrum and the
    // response's input are built in its input, the cepstrum, the
    // minimum-phase spectrum and the response read from its spectrum.
    std::vector<float> firTaperValues;
};

// Audio thread. The engine's filter update: the design of gain goes into the
// current taps after the current and previous tap vectors have swapped places
// (no copy, no allocation), and the tap crossfade of the hop scheduler restarts
// from the previous taps. Both vectors hold firLength floats.
void designGainFir(MinimumPhaseDesigner& designer,
                   std::span<const float> gain,
                   std::vector<float>& firTaps,
                   std::vector<float>& previousFirTaps,
                   int& firCrossfadePos) noexcept;

// Audio thread. The filter state of a full reset: both tap vectors the
// identity (a single 1.0 in the last tap), and the crossfade position at the
// hop size, so no crossfade is pending and the signal passes unchanged.
void resetGainFir(std::vector<float>& firTaps,
                  std::vector<float>& previousFirTaps,
                  int& firCrossfadePos,
                  int hopSize) noexcept;
} // namespace quillane
