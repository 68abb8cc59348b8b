#include "analysis/SpectrumAnalysis.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace quillane
{
namespace
{
int orderOf(int size)
{
    int order = 0;
    while ((1 << order) < size)
        ++order;
    return order;
}

constexpr float smoothingSeconds = 0.008f;
constexpr float smoothedPowerFloor = 1e-10f;
} // namespace

void SpectrumAnalysis::prepare(int fftSize, int hopSize, double sampleRate)
{
    // A plan of unchanged size is kept (preparing again for the same frame
    // allocates nothing); a new one is built before the old one goes.
    ensureFftPlan(plan, orderOf(fftSize));

    n = fftSize;
    h = hopSize;
    const auto bins = static_cast<std::size_t>(numBins());
    history.assign(static_cast<std::size_t>(n), 0.0f);
    spectrumBuffer.assign(static_cast<std::size_t>(2 * n), 0.0f);
    power.assign(bins, 0.0f);
    smoothed.assign(bins, smoothedPowerFloor);

    window.assign(static_cast<std::size_t>(n), 0.0f);
    const int rise = n - h;
    const float twoPi = 2.0f * std::numbers::pi_v<float>;
    for (int i = 0; i < rise; ++i)
        window[i] = std::sqrt(0.5f - 0.5f * std::cos(twoPi * static_cast<float>(i) / static_cast<float>(2 * rise)));
    for (int j = 0; j < h; ++j)
        window[rise + j] = std::sqrt(0.5f - 0.5f * std::cos(twoPi * static_cast<float>(h + j) / static_cast<float>(2 * h)));

    const auto hopSeconds = static_cast<float>(static_cast<double>(hopSize) / sampleRate);
    smoothing = std::exp(-hopSeconds / smoothingSeconds);

    reset();
}

void SpectrumAnalysis::reset() noexcept
{
    std::fill(history.begin(), history.end(), 0.0f);
    std::fill(spectrumBuffer.begin(), spectrumBuffer.end(), 0.0f);
    std::fill(power.begin(), power.end(), 0.0f);
    std::fill(smoothed.begin(), smoothed.end(), smoothedPowerFloor);
    burstHopsLeft = 0;
    estimatesHeld = false;
    powersFinite = true;
}

void SpectrumAnalysis::processHop(std::span<const float> hopBuffer) noexcept
{
    assert(static_cast<int>(hopBuffer.size()) >= h);
    float* const historyData = history.data();
    std::copy(historyData + h, historyData + n, historyData);

    // A sample beyond any real signal enters the window cut to the limit (one
    // that is not finite as 0), so the spectra stay finite for every stage, and
    // holds the estimates for as long as it stays inside the window: N / H
    // hops, rounded up.
    float* const newest = historyData + (n - h);
    bool burst = false;
    for (int i = 0; i < h; ++i)
    {
        const float x = hopBuffer[i];
        if (std::abs(x) <= burstSampleLimit)
        {
            newest[i] = x;
            continue;
        }
        burst = true;
        newest[i] = x > 0.0f ? burstSampleLimit : (x < 0.0f ? -burstSampleLimit : 0.0f);
    }
    if (burst)
        burstHopsLeft = (n + h - 1) / h;
    estimatesHeld = burstHopsLeft > 0;
    if (burstHopsLeft > 0)
        --burstHopsLeft;

    float* const frame = spectrumBuffer.data();
    const float* const w = window.data();
    for (int i = 0; i < n; ++i)
        frame[i] = historyData[i] * w[i];
    // The transform writes N + 2 floats; nothing writes the tail, which stays 0.
    plan.forward(frame);

    const float a = smoothing;
    const float b = 1.0f - a;
    const int bins = numBins();
    float* const p = power.data();
    float* const s = smoothed.data();
    float total = 0.0f;
    for (int k = 0; k < bins; ++k)
    {
        const float re = frame[2 * k];
        const float im = frame[2 * k + 1];
        p[k] = re * re + im * im;
        total += p[k];
    }

    // Powers that are not finite would stay in the one-pole for ever: the
    // smoother starts again, and the stages that follow reset theirs.
    powersFinite = std::isfinite(total);
    if (! powersFinite)
    {
        std::fill(smoothed.begin(), smoothed.end(), smoothedPowerFloor);
        return;
    }
    if (estimatesHeld)
        return;
    for (int k = 0; k < bins; ++k)
        s[k] = b * p[k] + a * s[k];
}

float SpectrumAnalysis::peakLevelDb(unsigned k) const noexcept
{
    return quillane::peakLevelDb(power, k);
}

float peakLevelDb(std::span<const float> powerSpectrum, unsigned k) noexcept
{
    const std::size_t bins = powerSpectrum.size();
    float b = 0.0f;
    if (k >= 3 && k <= bins)
        b = std::max(powerSpectrum[k - 1], 0.0f);
    if (k < bins)
        b = std::max(powerSpectrum[k], b);
    if (static_cast<std::size_t>(k) + 1 < bins)
        b = std::max(powerSpectrum[k + 1], b);
    return 10.0f * std::log10(b + 1e-20f);
}
} // namespace quillane
