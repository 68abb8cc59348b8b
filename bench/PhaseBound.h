#pragma once

// How much of a waveform-fidelity loss the output's phase alone accounts for.
// A zero-latency gain filter is minimum-phase: every dip its gain curve makes
// turns the phase of the bins around it, so the output's phase departs from
// the voice's wherever the curve is not flat, even where its magnitude is
// right. Resynthesising the voice's own short-time magnitudes with the
// output's phases gives the SI-SDR a perfect magnitude would reach through
// this filter: the ceiling the gains cannot lift, however well they are
// chosen.

#include "bench/CleaningMetrics.h"
#include "bench/FidelityMetrics.h"
#include "dsp/FftPlan.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace quillane::bench
{
// SI-SDR, dB, of the input's magnitudes on the output's phases against the
// input, both through the same short-time transform (Hann frames of 1024,
// hop 256, weighted overlap-add), from `skipSeconds` on as measureFidelity.
// Where the output has nothing in a bin its phase is undefined: the input's
// is used there, which leaves that bin to the magnitude, not the phase.
inline double phaseLimitedSiSdrDb(const std::vector<float>& input, const std::vector<float>& output,
                                  double skipSeconds = 0.5)
{
    constexpr int frameSize = 1024;
    constexpr int frameHop = 256;
    constexpr int bins = frameSize / 2 + 1;
    const std::size_t length = std::min(input.size(), output.size());

    const std::vector<float> window = hannWindow(frameSize);

    FftPlan plan(10);
    std::vector<float> a(2 * frameSize), b(2 * frameSize);
    std::vector<double> reference(length, 0.0), limited(length, 0.0), weight(length, 0.0);
    for (std::size_t start = 0; start + frameSize <= length; start += frameHop)
    {
        std::fill(a.begin(), a.end(), 0.0f);
        std::fill(b.begin(), b.end(), 0.0f);
        for (int n = 0; n < frameSize; ++n)
        {
            a[n] = input[start + n] * window[n];
            b[n] = output[start + n] * window[n];
        }
        plan.forward(a.data());
        plan.forward(b.data());
        for (int k = 0; k < bins; ++k)
        {
            const double magnitude = std::hypot(a[2 * k], a[2 * k + 1]);
            const double outMagnitude = std::hypot(b[2 * k], b[2 * k + 1]);
            if (outMagnitude > 1e-12 * (magnitude + 1e-30))
            {
                b[2 * k] = static_cast<float>(magnitude * b[2 * k] / outMagnitude);
                b[2 * k + 1] = static_cast<float>(magnitude * b[2 * k + 1] / outMagnitude);
            }
            else
            {
                b[2 * k] = a[2 * k];
                b[2 * k + 1] = a[2 * k + 1];
            }
        }
        plan.inverse(a.data());
        plan.inverse(b.data());
        for (int n = 0; n < frameSize; ++n)
        {
            reference[start + n] += a[n] * window[n];
            limited[start + n] += b[n] * window[n];
            weight[start + n] += static_cast<double>(window[n]) * window[n];
        }
    }

    // Samples the frames hardly cover (the very ends) count as silent in both.
    for (std::size_t n = 0; n < length; ++n)
    {
        const bool covered = weight[n] >= 1e-3;
        reference[n] = covered ? reference[n] / weight[n] : 0.0;
        limited[n] = covered ? limited[n] / weight[n] : 0.0;
    }
    return siSdrDb(reference, limited, std::min(length, at(skipSeconds)), length);
}
} // namespace quillane::bench
