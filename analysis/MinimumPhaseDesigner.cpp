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
} // namespace

void MinimumPhaseDesigner::prepare(int fftSize)
{
    // A plan of unchanged size is kept: the engine prepares again on the audio
    // thread after a non-finite output, and that must not allocate.
    ensureFftPlan(doublePlan, orderOf(2 * fftSize));

    n = fftSize;
    const auto rows = static_cast<std::size_t>(n + 1);
    firLogMagnitude.assign(4 * rows, 0.0f);
    firCepstrum.assign(static_cast<std::size_t>(4 * n), 0.0f);
    firSpectrum.assign(static_cast<std::size_t>(4 * n), 0.0f);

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
    const int length = 2 * n;
    float* const logGain = firLogMagnitude.data();

    // Onto the double grid: odd points take the mean of their two neighbours.
    for (int i = 0; i <= n; ++i)
    {
        const int j = i / 2;
        const float v = (i % 2 == 1 && j + 1 < bins) ? 0.5f * (gain[j] + gain[j + 1]) : gain[std::min(j, bins - 1)];
        logGain[i] = std::max(gainFloor, v);
    }
    naturalLogInPlace(logGain, n + 1);

    // Real cepstrum of the log magnitude (a real, even spectrum). The inverse
    // transform of a real, even sequence is its forward transform over L (real
    // and even again), and the forward real transform is the faster of the
    // two here: the log magnitude goes in as its even extension over the L
    // points, and the cepstrum is the real parts of what comes out.
    float* const c = firCepstrum.data();
    std::copy(logGain, logGain + n + 1, c);
    for (int i = n + 1; i < length; ++i)
        c[i] = logGain[length - i];
    doublePlan.forward(c);

    // Fold onto the causal half: the log spectrum of the minimum-phase filter.
    float* const s = firSpectrum.data();
    const float scale = 1.0f / static_cast<float>(length);
    s[0] = c[0] * scale;
    for (int i = 1; i < n; ++i)
        s[i] = (2.0f * scale) * c[2 * i];
    s[n] = c[2 * n] * scale;
    std::fill(s + n + 1, s + length, 0.0f);
    doublePlan.forward(s);

    // Real parts are the log magnitude, imaginary parts the minimum phase:
    // the filter's spectrum is e^re (cos im, sin im).
    polarFromLogInPlace(s, n + 1);

    // The response through a forward real transform as well: the spectrum H
    // is Hermitian, so its real parts are even and its imaginary parts odd
    // over the L points, and the forward transform U of u[k] = Re H[k] +
    // Im H[k] has h[j] = (Re U[j] + Im U[j]) / L. Bins 0 .. N of U are the
    // first N + 1 samples, of which the filter keeps N. The imaginary parts
    // of bins 0 and N are zero by symmetry and are left out, as an inverse
    // transform leaves them.
    float* const u = firCepstrum.data();
    u[0] = s[0];
    u[n] = s[2 * n];
    for (int k = 1; k < n; ++k)
    {
        u[k] = s[2 * k] + s[2 * k + 1];
        u[length - k] = s[2 * k] - s[2 * k + 1];
    }
    doublePlan.forward(u);

    const int t = firLength();
    const float* const fade = firTaperValues.data();
    for (int j = 0; j < t; ++j)
        taps[t - 1 - j] = (u[2 * j] + u[2 * j + 1]) * scale * fade[j];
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
