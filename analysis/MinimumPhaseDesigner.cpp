#include "analysis/MinimumPhaseDesigner.h"

#include "analysis/DesignMath.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <utility>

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

// values[i] = values[0] + ... + values[i], in place: the totals of eight
// consecutive stretches first, then the running sums of the eight side by
// side from their offsets. Eight short chains of additions in place of one
// long one, in double precision, so each sum rounds once.
void runningSum(float* values, int count) noexcept
{
    constexpr int chains = 8;
    if (count % chains != 0)
    {
        double sum = 0.0;
        for (int i = 0; i < count; ++i)
            values[i] = static_cast<float>(sum += static_cast<double>(values[i]));
        return;
    }
    const int stretch = count / chains;
    double sums[chains] = {};
    for (int i = 0; i < stretch; ++i)
        for (int c = 0; c < chains; ++c)
            sums[c] += static_cast<double>(values[c * stretch + i]);
    double offset = 0.0;
    for (double& sum : sums)
        offset += std::exchange(sum, offset);
    for (int i = 0; i < stretch; ++i)
        for (int c = 0; c < chains; ++c)
        {
            sums[c] += static_cast<double>(values[c * stretch + i]);
            values[c * stretch + i] = static_cast<float>(sums[c]);
        }
}
} // namespace

void MinimumPhaseDesigner::prepare(int fftSize)
{
    // Plans of unchanged size are kept: the engine prepares again on the
    // audio thread after a non-finite output, and that must not allocate.
    ensureFftPlan(halfPlan, orderOf(fftSize));
    ensureFftPlan(doublePlan, orderOf(2 * fftSize));

    n = fftSize;
    const auto points = static_cast<std::size_t>(n);
    firLogMagnitude.assign(points + 1, 0.0f);
    firCepstrum.assign(points + 2, 0.0f);
    firPhase.assign(points + 2, 0.0f);
    firRunningSums.assign(points / 2 + 1, 0.0f);
    firSpectrum.assign(4 * points, 0.0f);
    halfSines.assign(points, 0.0f);
    halfCosines.assign(points / 2 + 1, 0.0f);
    for (int j = 0; j < n; ++j)
        halfSines[static_cast<std::size_t>(j)] = static_cast<float>(std::sin(std::numbers::pi * j / n));
    for (int j = 0; j <= n / 2; ++j)
        halfCosines[static_cast<std::size_t>(j)] = static_cast<float>(std::cos(std::numbers::pi * j / n));

    const int taps = n;
    const int fade = taps / 8;
    firTaperValues.assign(static_cast<std::size_t>(taps), 1.0f);
    for (int i = taps - fade; i < taps; ++i)
        firTaperValues[i] = 0.5f + 0.5f * std::cos(std::numbers::pi_v<float> * static_cast<float>(i - (taps - fade)) / static_cast<float>(fade));
}

void MinimumPhaseDesigner::design(std::span<const float> gain, std::span<float> taps) noexcept
{
    assert(static_cast<int>(gain.size()) >= numBins() && static_cast<int>(taps.size()) >= firLength());
    const int bins = numBins();
    const int half = n / 2;
    float* const f = firLogMagnitude.data();
    const float* const sines = halfSines.data();

    // Onto the double grid: odd points take the mean of their two neighbours.
    for (int j = 0; j + 1 < bins; ++j)
    {
        f[2 * j] = std::max(gainFloor, gain[j]);
        f[2 * j + 1] = std::max(gainFloor, 0.5f * (gain[j] + gain[j + 1]));
    }
    f[n] = std::max(gainFloor, gain[bins - 1]);
    naturalLogInPlace(f, n + 1);

    // The cepstrum (times N): C[i] = (f[0] + (-1)^i f[N]) / 2 + sum over
    // 0 < k < N of f[k] cos(pi k i / N). From the transform Y of
    // y[j] = (f[j] + f[N-j]) / 2 - sin(pi j / N) (f[j] - f[N-j]):
    // C[2k] = Re Y[k], C[2k+1] = C[2k-1] - Im Y[k], and C[1] directly.
    float* const c = firCepstrum.data();
    c[0] = 0.5f * (f[0] + f[n]);
    for (int j = 1; j < n; ++j)
        c[j] = 0.5f * (f[j] + f[n - j]) - sines[j] * (f[j] - f[n - j]);
    // C[1] = (f[0] - f[N]) / 2 + the sum over 0 < j < N/2 of
    // (f[j] - f[N-j]) cos(pi j / N), in four sums side by side.
    const float* const cosines = halfCosines.data();
    float first0 = 0.5f * (f[0] - f[n]), first1 = 0.0f, first2 = 0.0f, first3 = 0.0f;
    int j = 1;
    for (; j + 4 <= half; j += 4)
    {
        first1 += (f[j] - f[n - j]) * cosines[j];
        first2 += (f[j + 1] - f[n - j - 1]) * cosines[j + 1];
        first3 += (f[j + 2] - f[n - j - 2]) * cosines[j + 2];
        first0 += (f[j + 3] - f[n - j - 3]) * cosines[j + 3];
    }
    for (; j < half; ++j)
        first1 += (f[j] - f[n - j]) * cosines[j];
    halfPlan.forward(c);
    float* const sums = firRunningSums.data();
    sums[0] = (first0 + first1) + (first2 + first3);
    for (int k = 1; k < half; ++k)
        sums[k] = -c[2 * k + 1];
    runningSum(sums, half);
    for (int k = 0; k < half; ++k)
        c[2 * k + 1] = sums[k];

    // The phase: -2/N x the DST-I of C[1 .. N-1], D[k] = sum over 0 < i < N
    // of C[i] sin(pi k i / N). From the transform Z of
    // z[j] = sin(pi j / N) (C[j] + C[N-j]) + (C[j] - C[N-j]) / 2:
    // D[2k] = -Im Z[k], D[2k+1] = D[2k-1] + Re Z[k], D[1] = Re Z[0] / 2.
    float* const z = firPhase.data();
    z[0] = 0.0f;
    for (int j = 1; j < n; ++j)
        z[j] = sines[j] * (c[j] + c[n - j]) + 0.5f * (c[j] - c[n - j]);
    halfPlan.forward(z);
    sums[0] = 0.5f * z[0];
    for (int k = 1; k < half; ++k)
        sums[k] = z[2 * k];
    runningSum(sums, half);

    // The minimum-phase log spectrum: real parts the log gain, imaginary parts
    // the phase; the filter's spectrum is e^re (cos im, sin im).
    float* const s = firSpectrum.data();
    const float toPhase = 2.0f / static_cast<float>(n);
    for (int i = 0; i <= n; ++i)
        s[2 * i] = f[i];
    s[1] = 0.0f;
    s[2 * n + 1] = 0.0f;
    for (int k = 1; k < half; ++k)
        s[4 * k + 1] = toPhase * z[2 * k + 1];
    for (int k = 0; k < half; ++k)
        s[4 * k + 3] = -toPhase * sums[k];
    polarFromLogInPlace(s, n + 1);
    doublePlan.inverse(s);

    const int t = firLength();
    const float* const fade = firTaperValues.data();
    for (int j = 0; j < t; ++j)
        taps[t - 1 - j] = s[j] * fade[j];
}

void designGainFir(MinimumPhaseDesigner& designer,
                   std::span<const float> gain,
                   std::vector<float>& firTaps,
                   std::vector<float>& previousFirTaps,
                   int& firCrossfadePos) noexcept
{
    // Swapping vectors exchanges their storage; no element is copied.
    std::swap(firTaps, previousFirTaps);
    designer.design(gain, firTaps);
    firCrossfadePos = 0;
}

void resetGainFir(std::vector<float>& firTaps,
                  std::vector<float>& previousFirTaps,
                  int& firCrossfadePos,
                  int hopSize) noexcept
{
    for (auto* taps : { &firTaps, &previousFirTaps })
    {
        std::fill(taps->begin(), taps->end(), 0.0f);
        if (!taps->empty())
            taps->back() = 1.0f;
    }
    firCrossfadePos = hopSize;
}
} // namespace quillane
