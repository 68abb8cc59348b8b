#include "analysis/BandGrid.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
// Keeps every edge at least one bin below the next, from the top down.
void squeezeBelow(std::array<int, BandGrid::numEdges>& edge)
{
    for (int i = BandGrid::numEdges - 2; i >= 0; --i)
        edge[i] = std::min(edge[i], edge[i + 1] - 1);
}
} // namespace

void BandGrid::prepare(double sampleRate, int fftSize)
{
    binCount = fftSize / 2 + 1;
    const float binHz = static_cast<float>(sampleRate) / static_cast<float>(fftSize);

    for (int i = 0; i < numEdges; ++i)
    {
        // The sentinel's quotient exceeds long's range only at absurd rates; clamp first.
        const float position = std::min(edgeHz[i] / binHz, static_cast<float>(binCount));
        edge[i] = std::clamp(static_cast<int>(std::lroundf(position)), 0, binCount);
    }

    // Above 50 kHz the grid stops at 24 kHz, so the bands match those of 48 kHz.
    if (sampleRate > 50000.0)
    {
        edge[numBands] = std::min(binCount, static_cast<int>(std::lround(24000.0f / binHz)) + 1);
        squeezeBelow(edge);
    }
    // Far above 192 kHz the low edges share a bin and the squeeze can push
    // them below bin 0: the grid always starts at bin 0.
    edge[0] = 0;
    for (int i = 1; i < numEdges; ++i)
        edge[i] = std::max(edge[i], edge[i - 1] + 1);
    if (sampleRate <= 50000.0)
        edge[numBands] = std::max(edge[numBands], binCount);
    // At low rates the forward pass pushes the upper edges past the top bin:
    // pull them back so the top bands hold one bin each just below it.
    if (edge[numBands] > binCount)
    {
        edge[numBands] = binCount;
        squeezeBelow(edge);
    }

    for (int k = 0; k < numBands; ++k)
        centre[k] = static_cast<float>(edge[k] + edge[k + 1] - 1) / 2.0f;

    bandIndex.assign(static_cast<std::size_t>(binCount), 0);
    bandFraction.assign(static_cast<std::size_t>(binCount), 0.0f);
    int k = 0;
    for (int i = 0; i < binCount; ++i)
    {
        const auto bin = static_cast<float>(i);
        if (bin <= centre[0])
            continue; // index 0, fraction 0
        if (bin >= centre[numBands - 1])
        {
            bandIndex[i] = numBands - 2;
            bandFraction[i] = 1.0f;
            continue;
        }
        // Centres ascend, so the first band whose upper neighbour's centre
        // reaches this bin only moves up with the bin.
        while (centre[k + 1] < bin)
            ++k;
        bandIndex[i] = k;
        bandFraction[i] = (bin - centre[k]) / (centre[k + 1] - centre[k]);
    }

    // indexStart[k] = the first bin whose index is k or more (binCount where
    // none is), for k up to numBands - 1.
    int bin = 0;
    for (int index = 0; index < numBands; ++index)
    {
        while (bin < binCount && bandIndex[static_cast<std::size_t>(bin)] < index)
            ++bin;
        indexStart[static_cast<std::size_t>(index)] = bin;
    }
}

void BandGrid::expand(std::span<const float, numBands> bandValues, std::span<float> out) const noexcept
{
    // Run by run, so the two band values are constant over a straight loop
    // (the same expression per bin as with the index read per bin).
    const int bins = std::min(binCount, static_cast<int>(out.size()));
    const float* __restrict fraction = bandFraction.data();
    float* __restrict o = out.data();
    for (int k = 0; k + 1 < numBands; ++k)
    {
        const float low = bandValues[static_cast<std::size_t>(k)];
        const float step = bandValues[static_cast<std::size_t>(k + 1)] - low;
        const int first = std::min(indexStart[static_cast<std::size_t>(k)], bins);
        const int end = std::min(indexStart[static_cast<std::size_t>(k + 1)], bins);
        for (int i = first; i < end; ++i)
            o[i] = low + step * fraction[i];
    }
}
} // namespace quillane
