#include "analysis/SpectrumAnalysis.h"

#include "platform/VectorTarget.h"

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

// Straight loops (selects for the cut, the frame built where the transform
// reads it), so they run as vector loops on AVX2 machines; each value is the
// plain expression it was.
QUILLANE_AVX2_CLONE void SpectrumAnalysis::processHop(std::span<const float> hopBuffer) noexcept
{
    assert(static_cast<int>(hopBuffer.size()) >= h);
    float* const historyData = history.data();
    std::copy(historyData + h, historyData + n, historyData);

    // A sample beyond any real signal enters the window cut to the limit (one
    // that is not finite as 0), so the spectra stay finite for every stage, and
    // holds the estimates for as long as it stays inside the window: N / H
    // hops, rounded up.
    float* __restrict const newest = historyData + (n - h);
    const float* __restrict const incoming = hopBuffer.data();
    int beyond = 0;
    for (int i = 0; i < h; ++i)
    {
        const float x = incoming[i];
        const bool within = std::abs(x) <= burstSampleLimit;
        const float cut = x > 0.0f ? burstSampleLimit : (x < 0.0f ? -burstSampleLimit : 0.0f);
        newest[i] = within ? x : cut;
        beyond |= within ? 0 : 1;
    }
    if (beyond != 0)
        burstHopsLeft = (n + h - 1) / h;
    estimatesHeld = burstHopsLeft > 0;
    if (burstHopsLeft > 0)
        --burstHopsLeft;

    float* __restrict const frame = spectrumBuffer.data();
    const float* __restrict const w = window.data();
    const int bins = numBins();
    float* __restrict const p = power.data();
    float* __restrict const s = smoothed.data();

    // The frame goes straight into the plan's input and the spectrum comes
    // from its output into the stage's own buffer (its tail stays 0), beside
    // the powers. Without a plan the spectrum is 0, as the transform gives.
    float* __restrict const input = plan.ownInput();
    const float* __restrict const output = plan.ownSpectrum();
    if (input == nullptr || output == nullptr)
        std::fill_n(frame, 2 * bins, 0.0f);
    else
    {
        for (int i = 0; i < n; ++i)
            input[i] = historyData[i] * w[i];
        plan.forwardOwn();
        std::copy_n(output, 2 * bins, frame);
    }

    // Only whether the sum is finite counts, and with the samples cut to
    // the limit it cannot overflow: eight running sums in place of one.
    float partial[8] = {};
    int k = 0;
    for (; k + 8 <= bins; k += 8)
        for (int lane = 0; lane < 8; ++lane)
        {
            const float re = frame[2 * (k + lane)];
            const float im = frame[2 * (k + lane) + 1];
            p[k + lane] = re * re + im * im;
            partial[lane] += p[k + lane];
        }
    float total = 0.0f;
    for (; k < bins; ++k)
    {
        const float re = frame[2 * k];
        const float im = frame[2 * k + 1];
        p[k] = re * re + im * im;
        total += p[k];
    }
    for (const float sum : partial)
        total += sum;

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
    const float a = smoothing;
    const float b = 1.0f - a;
    for (int i = 0; i < bins; ++i)
        s[i] = b * p[i] + a * s[i];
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
