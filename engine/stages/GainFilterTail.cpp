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
    const int order = active ? fftOrderFor(2 * hop) : 0;
    if (active)
    {
        ensureFftPlan(plan, order);
        active = plan != nullptr && plan->isValid() && plan->getOrder() == order;
    }
    ready = {};
    blocksValid = {};
    blockOfThisHop = {};
    newestBlock = {};
    if (! active)
    {
        plan.reset();
        for (auto* v : { &currentSpectra, &previousSpectra, &inputSpectra[0], &inputSpectra[1], &work, &sum })
            release(*v);
        for (auto& t : tails)
            release(t);
        blockSize = bins = partitions = 0;
        return;
    }
    blockSize = 1 << order;
    bins = blockSize / 2 + 1;
    partitions = (filterLength - head + hop - 1) / hop;
    const auto spectraFloats = static_cast<std::size_t>(partitions * 2 * bins);
    for (auto* v : { &currentSpectra, &previousSpectra, &inputSpectra[0], &inputSpectra[1] })
        v->assign(spectraFloats, 0.0f);
    work.assign(static_cast<std::size_t>(2 * blockSize), 0.0f);
    sum.assign(static_cast<std::size_t>(2 * bins), 0.0f);
    for (auto& t : tails)
        t.assign(static_cast<std::size_t>(hop), 0.0f);
}

void GainFilterTail::designed(const float* taps) noexcept
{
    if (! active)
        return;
    // Swapping exchanges the storage, as the engine's design does with its taps.
    std::swap(currentSpectra, previousSpectra);
    transformPartitions(taps, currentSpectra);
    ready = {};
}

void GainFilterTail::filtersReset(const float* taps, const float* previousTaps) noexcept
{
    if (! active)
        return;
    transformPartitions(taps, currentSpectra);
    transformPartitions(previousTaps, previousSpectra);
    ready = {};
}

void GainFilterTail::hopEnded() noexcept
{
    ready = {};
    // A channel whose block was not taken this hop has a gap in its ring.
    for (std::size_t c = 0; c < 2; ++c)
    {
        blocksValid[c] = blocksValid[c] && blockOfThisHop[c];
        blockOfThisHop[c] = false;
    }
}

void GainFilterTail::historyBroken() noexcept
{
    ready = {};
    blocksValid = {};
}

void GainFilterTail::ensureTails(const float* history0, const float* history1, int hopFill, bool pair, bool second) noexcept
{
    if (! active || hopFill < 0 || hopFill >= hopSize)
        return;
    const auto blockFloats = static_cast<std::size_t>(2 * bins);
    for (int channel = 0; channel < (second ? 2 : 1); ++channel)
    {
        const auto c = static_cast<std::size_t>(channel);
        const auto current = 2 * c;
        const bool needCurrent = ! ready[current];
        const bool needPrevious = pair && ! ready[current + 1];
        if (! needCurrent && ! needPrevious)
            continue;
        const float* history = channel == 0 ? history0 : history1;
        float* ring = inputSpectra[c].data();
        if (! blocksValid[c])
        {
            // Every partition's block afresh from the history.
            for (int p = 0; p < partitions; ++p)
            {
                const int slot = (newestBlock[c] - p + partitions) % partitions;
                transformBlock(history, hopFill, p, ring + static_cast<std::size_t>(slot) * blockFloats);
            }
            blocksValid[c] = true;
            blockOfThisHop[c] = true;
        }
        else if (! blockOfThisHop[c])
        {
            // The blocks of the hops before move one partition on; only the
            // newest is transformed.
            newestBlock[c] = (newestBlock[c] + 1) % partitions;
            transformBlock(history, hopFill, 0, ring + static_cast<std::size_t>(newestBlock[c]) * blockFloats);
            blockOfThisHop[c] = true;
        }
        if (needCurrent)
            convolve(channel, currentSpectra, tails[current].data(), hopFill);
        if (needPrevious)
            convolve(channel, previousSpectra, tails[current + 1].data(), hopFill);
        ready[current] = true;
        ready[current + 1] = ready[current + 1] || needPrevious;
    }
}

void GainFilterTail::storeSplit(float* spectrum) const noexcept
{
    const float* w = work.data();
    for (int k = 0; k < bins; ++k)
    {
        spectrum[k] = w[2 * k];
        spectrum[bins + k] = w[2 * k + 1];
    }
}

void GainFilterTail::transformPartitions(const float* taps, std::vector<float>& spectra) noexcept
{
    // Partition p: the response at delays head + p hop .. head + (p + 1) hop - 1
    // (taps[length - 1] is delay 0), zero beyond the filter and the hop.
    float* w = work.data();
    for (int p = 0; p < partitions; ++p)
    {
        const int first = head + p * hopSize;
        const int count = std::min(hopSize, length - first);
        for (int m = 0; m < count; ++m)
            w[m] = taps[length - 1 - first - m];
        std::fill(w + count, w + blockSize + 2, 0.0f);
        plan->forward(w);
        storeSplit(spectra.data() + static_cast<std::size_t>(p * 2 * bins));
    }
}

void GainFilterTail::transformBlock(const float* history, int hopFill, int partition, float* spectrum) noexcept
{
    // The block of partition p for the hop that began hopFill inputs ago: the
    // 2 hop - 1 inputs from delay head + (p + 1) hop - 1 before the hop's start
    // on. history[length - 2] is the input just before the piece; older
    // inputs than the history holds meet no tap for any output still to come
    // (their delay is past the filter), so they are taken as 0.
    float* w = work.data();
    const int offset = length - hopFill - head - (partition + 1) * hopSize;
    const int count = 2 * hopSize - 1;
    for (int q = 0; q < count; ++q)
    {
        const int i = offset + q;
        w[q] = i >= 0 ? history[i] : 0.0f;
    }
    std::fill(w + count, w + blockSize + 2, 0.0f);
    plan->forward(w);
    storeSplit(spectrum);
}

void GainFilterTail::convolve(int channel, const std::vector<float>& spectra, float* out, int hopFill) noexcept
{
    // The sum over partitions of each one's spectrum times its block's, then
    // one inverse: point hop - 1 + r of the circular convolution is the tail's
    // share of output r of the hop, free of wrap-around as 2 hop - 1 points fit.
    const auto c = static_cast<std::size_t>(channel);
    float* __restrict sumRe = sum.data();
    float* __restrict sumIm = sum.data() + bins;
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (int p = 0; p < partitions; ++p)
    {
        const int slot = (newestBlock[c] - p + partitions) % partitions;
        const float* __restrict xRe = inputSpectra[c].data() + static_cast<std::size_t>(slot * 2 * bins);
        const float* __restrict xIm = xRe + bins;
        const float* __restrict gRe = spectra.data() + static_cast<std::size_t>(p * 2 * bins);
        const float* __restrict gIm = gRe + bins;
        for (int k = 0; k < bins; ++k)
        {
            sumRe[k] += xRe[k] * gRe[k] - xIm[k] * gIm[k];
            sumIm[k] += xRe[k] * gIm[k] + xIm[k] * gRe[k];
        }
    }
    float* w = work.data();
    for (int k = 0; k < bins; ++k)
    {
        w[2 * k] = sumRe[k];
        w[2 * k + 1] = sumIm[k];
    }
    plan->inverse(w);
    std::copy_n(w + hopSize - 1 + hopFill, hopSize - hopFill, out + hopFill);
}
} // namespace quillane
