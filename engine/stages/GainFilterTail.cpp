#include "engine/stages/GainFilterTail.h"

#include <algorithm>
#include <utility>

namespace quillane
{
namespace
{
void release(std::vector<float>& v)
{
    std::vector<float>().swap(v);
}
} // namespace

void GainFilterTail::prepare(int filterLength, int hop, bool use)
{
    length = filterLength;
    hopSize = hop;
    head = (hop + 7) / 8 * 8;
    const bool powerOfTwo = filterLength > 0 && (filterLength & (filterLength - 1)) == 0;
    // The head must cover the hop (the tail may only reach inputs from before
    // it) and leave a tail to transform.
    active = use && powerOfTwo && hop > 0 && head + 8 <= filterLength;
    if (active)
    {
        ensureFftPlan(plan, fftOrderFor(filterLength));
        active = plan != nullptr && plan->isValid() && plan->getSize() == filterLength;
    }
    if (! active)
    {
        plan.reset();
        for (auto* v : { &currentSpectrum, &previousSpectrum, &inputSpectrum, &work })
            release(*v);
        for (auto& t : tails)
            release(t);
        ready = {};
        return;
    }
    const auto spectrumFloats = static_cast<std::size_t>(filterLength + 2);
    for (auto* v : { &currentSpectrum, &previousSpectrum, &inputSpectrum })
        v->assign(spectrumFloats, 0.0f);
    work.assign(static_cast<std::size_t>(2 * filterLength), 0.0f);
    for (auto& t : tails)
        t.assign(static_cast<std::size_t>(hop), 0.0f);
    ready = {};
}

void GainFilterTail::designed(const float* taps) noexcept
{
    if (! active)
        return;
    // Swapping exchanges the storage, as the engine's design does with its taps.
    std::swap(currentSpectrum, previousSpectrum);
    transformTail(taps, currentSpectrum);
    invalidate();
}

void GainFilterTail::filtersReset(const float* taps, const float* previousTaps) noexcept
{
    if (! active)
        return;
    transformTail(taps, currentSpectrum);
    transformTail(previousTaps, previousSpectrum);
    invalidate();
}

void GainFilterTail::invalidate() noexcept
{
    ready = {};
}

void GainFilterTail::ensureTails(const float* history0, const float* history1, int hopFill, bool pair, bool second) noexcept
{
    if (! active || hopFill < 0 || hopFill >= hopSize)
        return;
    for (int channel = 0; channel < (second ? 2 : 1); ++channel)
    {
        const auto current = static_cast<std::size_t>(2 * channel);
        const bool needCurrent = ! ready[current];
        const bool needPrevious = pair && ! ready[current + 1];
        if (! needCurrent && ! needPrevious)
            continue;
        transformInput(channel == 0 ? history0 : history1);
        if (needCurrent)
            convolve(currentSpectrum, tails[current].data(), hopFill);
        if (needPrevious)
            convolve(previousSpectrum, tails[current + 1].data(), hopFill);
        ready[current] = true;
        ready[current + 1] = ready[current + 1] || needPrevious;
    }
}

void GainFilterTail::transformTail(const float* taps, std::vector<float>& spectrum) noexcept
{
    // g[m] = h[head + m]: the response from delay head on, from the reversed
    // taps (taps[length - 1] is delay 0), zero-padded to the transform length.
    const int tailLength = length - head;
    float* w = work.data();
    for (int m = 0; m < tailLength; ++m)
        w[m] = taps[length - 1 - head - m];
    std::fill(w + tailLength, w + length + 2, 0.0f);
    plan->forward(w);
    std::copy_n(w, length + 2, spectrum.data());
}

void GainFilterTail::transformInput(const float* history) noexcept
{
    // The length - 1 inputs before the piece; the last point is never reached
    // by an output kept (overlap-save), so it is left 0.
    float* w = work.data();
    std::copy_n(history, length - 1, w);
    w[length - 1] = 0.0f;
    plan->forward(w);
    std::copy_n(w, length + 2, inputSpectrum.data());
}

void GainFilterTail::convolve(const std::vector<float>& spectrum, float* out, int hopFill) noexcept
{
    // Circular convolution of the tail response (length - head taps) with the
    // length - 1 inputs u before the piece: point length - head - 1 + r is the
    // tail's sum for the r-th output from hopFill on, free of wrap-around for
    // every r below hopSize - hopFill <= head.
    float* w = work.data();
    const float* x = inputSpectrum.data();
    const float* g = spectrum.data();
    for (int k = 0; k < length + 2; k += 2)
    {
        const float re = x[k] * g[k] - x[k + 1] * g[k + 1];
        const float im = x[k] * g[k + 1] + x[k + 1] * g[k];
        w[k] = re;
        w[k + 1] = im;
    }
    plan->inverse(w);
    const int first = length - head - 1;
    std::copy_n(w + first, hopSize - hopFill, out + hopFill);
}
} // namespace quillane
