#include "analysis/MinimumPhaseDesigner.h"

#include "analysis/DesignMath.h"
#include "platform/VectorTarget.h"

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

    const int taps = n;
    const int fade = taps / 8;
    firTaperValues.assign(static_cast<std::size_t>(taps), 1.0f);
    for (int i = taps - fade; i < taps; ++i)
        firTaperValues[i] = 0.5f + 0.5f * std::cos(std::numbers::pi_v<float> * static_cast<float>(i - (taps - fade)) / static_cast<float>(fade));
}

// The loops between the transforms are straight (strided and reversed
// reads, no branch), so they run as vector loops on AVX2 machines; each value
// is the plain expression it was.
QUILLANE_AVX2_CLONE void MinimumPhaseDesigner::design(std::span<const float> gain, std::span<float> taps) noexcept
{
    assert(static_cast<int>(gain.size()) >= numBins() && static_cast<int>(taps.size()) >= firLength());
    const int t = firLength();
    if (!doublePlan.isValid())
    {
        // No transform (its buffers could not be had): the filter passes the
        // signal as it is.
        std::fill(taps.begin(), taps.begin() + t, 0.0f);
        if (t > 0)
            taps[t - 1] = 1.0f;
        return;
    }
    const int bins = numBins();
    const int length = 2 * n;
    float* __restrict const in = doublePlan.ownInput();
    float* __restrict const out = doublePlan.ownSpectrum();
    const float* __restrict const g = gain.data();

    // Onto the double grid: odd points take the mean of their two neighbours
    // (with N even, every odd point has both).
    if (n % 2 == 0)
    {
        // Each pair of points in one step, so the stores interleave in
        // registers rather than one lane at a time.
        for (int j = 0; j + 1 < bins; ++j)
        {
            in[2 * j] = std::max(gainFloor, g[j]);
            in[2 * j + 1] = std::max(gainFloor, 0.5f * (g[j] + g[j + 1]));
        }
        in[n] = std::max(gainFloor, g[bins - 1]);
    }
    else
        for (int i = 0; i <= n; ++i)
        {
            const int j = i / 2;
            const float v = (i % 2 == 1 && j + 1 < bins) ? 0.5f * (g[j] + g[j + 1]) : g[std::min(j, bins - 1)];
            in[i] = std::max(gainFloor, v);
        }
    naturalLogInPlace(in, n + 1);

    // Real cepstrum of the log magnitude (a real, even spectrum). The inverse
    // transform of a real, even sequence is its forward transform over L (real
    // and even again), and the forward real transform is the faster of the
    // two here: the log magnitude goes in as its even extension over the L
    // points, and the cepstrum is the real parts of what comes out.
    for (int i = n + 1; i < length; ++i)
        in[i] = in[length - i];
    doublePlan.forwardOwn();

    // Fold onto the causal half: the log spectrum of the minimum-phase filter.
    const float scale = 1.0f / static_cast<float>(length);
    in[0] = out[0] * scale;
    for (int i = 1; i < n; ++i)
        in[i] = (2.0f * scale) * out[2 * i];
    in[n] = out[2 * n] * scale;
    std::fill(in + n + 1, in + length, 0.0f);
    doublePlan.forwardOwn();

    // Real parts are the log magnitude, imaginary parts the minimum phase:
    // the filter's spectrum is e^re (cos im, sin im).
    polarFromLogInPlace(out, n + 1);

    // The response through a forward real transform as well: the spectrum H
    // is Hermitian, so its real parts are even and its imaginary parts odd
    // over the L points, and the forward transform U of u[k] = Re H[k] +
    // Im H[k] has h[j] = (Re U[j] + Im U[j]) / L. Bins 0 .. N of U are the
    // first N + 1 samples, of which the filter keeps N. The imaginary parts
    // of bins 0 and N are zero by symmetry and are left out, as an inverse
    // transform leaves them.
    in[0] = out[0];
    in[n] = out[2 * n];
    for (int k = 1; k < n; ++k)
        in[k] = out[2 * k] + out[2 * k + 1];
    for (int k = 1; k < n; ++k)
        in[length - k] = out[2 * k] - out[2 * k + 1];
    doublePlan.forwardOwn();

    const float* __restrict const fade = firTaperValues.data();
    float* __restrict const h = taps.data();
    for (int j = 0; j < t; ++j)
        h[t - 1 - j] = (out[2 * j] + out[2 * j + 1]) * scale * fade[j];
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
