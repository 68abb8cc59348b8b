#pragma once

// How faithfully a processed signal keeps a dry voice: its level change over
// the active frames, the log-spectral distance and the scale-invariant
// signal-to-distortion ratio. Shared by the cleaning measurement and the
// tests that hold the plug-in to the same figures. The plug-in adds no
// latency, so input and output are compared sample for sample.

#include "bench/CleaningMetrics.h"
#include "dsp/FftPlan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace quillane::bench
{
struct Fidelity
{
    double levelChangeDb = 0.0;       // output against input energy, active frames
    double logSpectralDistanceDb = 0.0; // mean over active frames of the RMS dB difference per bin
    double siSdrDb = 0.0;             // scale-invariant SDR of the output against the input
};

// The periodic Hann window of the measurements' frames.
inline std::vector<float> hannWindow(int size)
{
    std::vector<float> window(static_cast<std::size_t>(size));
    for (int n = 0; n < size; ++n)
        window[static_cast<std::size_t>(n)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / size));
    return window;
}

// Scale-invariant SDR, dB, of `estimate` against `reference` over the
// samples first .. end - 1.
template <typename Reference, typename Estimate>
double siSdrDb(const Reference& reference, const Estimate& estimate, std::size_t first, std::size_t end)
{
    double dot = 0.0, self = 0.0;
    for (std::size_t n = first; n < end; ++n)
    {
        dot += static_cast<double>(reference[n]) * estimate[n];
        self += static_cast<double>(reference[n]) * reference[n];
    }
    const double alpha = dot / std::max(1e-30, self);
    double target = 0.0, residual = 0.0;
    for (std::size_t n = first; n < end; ++n)
    {
        const double s = alpha * reference[n];
        target += s * s;
        residual += (s - estimate[n]) * (s - estimate[n]);
    }
    return db(target / std::max(1e-30, residual));
}

// Frames of 1024 samples (Hann, hop 512) from `skipSeconds` on count as active
// when their energy lies within 40 dB of the loudest frame. Bin powers are
// floored 80 dB below the loudest bin of the input, so that the empty bins of
// a synthetic voice between its harmonics do not dominate the distance. The
// spectral distance takes bins from 50 Hz to 16 kHz.
inline Fidelity measureFidelity(const std::vector<float>& input, const std::vector<float>& output,
                                double skipSeconds = 0.5)
{
    constexpr int frameSize = 1024;
    constexpr int frameHop = 512;
    constexpr int bins = frameSize / 2 + 1;
    const std::size_t length = std::min(input.size(), output.size());
    const std::size_t first = std::min(length, at(skipSeconds));

    const std::vector<float> window = hannWindow(frameSize);

    FftPlan plan(10);
    std::vector<float> a(frameSize + 2), b(frameSize + 2);
    std::vector<double> inPower, outPower, frameEnergy;
    for (std::size_t start = first; start + frameSize <= length; start += frameHop)
    {
        std::fill(a.begin(), a.end(), 0.0f);
        std::fill(b.begin(), b.end(), 0.0f);
        double e = 0.0;
        for (int n = 0; n < frameSize; ++n)
        {
            a[n] = input[start + n] * window[n];
            b[n] = output[start + n] * window[n];
            e += static_cast<double>(input[start + n]) * input[start + n];
        }
        plan.forward(a.data());
        plan.forward(b.data());
        for (int k = 0; k < bins; ++k)
        {
            inPower.push_back(static_cast<double>(a[2 * k]) * a[2 * k] + static_cast<double>(a[2 * k + 1]) * a[2 * k + 1]);
            outPower.push_back(static_cast<double>(b[2 * k]) * b[2 * k] + static_cast<double>(b[2 * k + 1]) * b[2 * k + 1]);
        }
        frameEnergy.push_back(e);
    }

    Fidelity f;
    if (frameEnergy.empty())
        return f;
    const double loudestFrame = *std::max_element(frameEnergy.begin(), frameEnergy.end());
    const double floor = 1e-8 * std::max(1e-30, *std::max_element(inPower.begin(), inPower.end()));
    const int lowBin = static_cast<int>(50.0 * frameSize / measureRate) + 1;
    const int highBin = static_cast<int>(16000.0 * frameSize / measureRate);

    double distanceSum = 0.0, inEnergy = 0.0, outEnergy = 0.0;
    int active = 0;
    for (std::size_t frame = 0; frame < frameEnergy.size(); ++frame)
    {
        if (frameEnergy[frame] < 1e-4 * loudestFrame)
            continue;
        double squares = 0.0;
        for (int k = lowBin; k <= highBin; ++k)
        {
            const double x = inPower[frame * bins + k];
            const double y = outPower[frame * bins + k];
            const double d = 10.0 * std::log10((x + floor) / (y + floor));
            squares += d * d;
            inEnergy += x;
            outEnergy += y;
        }
        distanceSum += std::sqrt(squares / (highBin - lowBin + 1));
        ++active;
    }
    f.logSpectralDistanceDb = distanceSum / std::max(1, active);
    f.levelChangeDb = db(outEnergy / std::max(1e-30, inEnergy));

    f.siSdrDb = siSdrDb(input, output, first, length);
    return f;
}
} // namespace quillane::bench
