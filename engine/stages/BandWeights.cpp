#include "engine/stages/BandWeights.h"

#include <algorithm>

namespace quillane
{
namespace
{
// Triangular weight of band i at frequency f: rising from the centre below,
// falling to the centre above, flat outside the first and the last centre.
float bandWeight(const std::vector<float>& centres, int i, float f) noexcept
{
    const int count = static_cast<int>(centres.size());
    const float c = centres[i];
    if (f <= c)
        return i == 0 ? 1.0f : (f - centres[i - 1]) / (c - centres[i - 1]);
    return i == count - 1 ? 1.0f : 1.0f - (f - c) / (centres[i + 1] - c);
}
} // namespace

void buildBandWeights(std::vector<BandWeights>& out, const std::vector<float>& centres, int binCount, float binHz,
                      float lowerEdgeHz)
{
    // Bands already there keep their storage (and a second preparation for
    // the same frame allocates nothing); every field is rewritten.
    const int count = static_cast<int>(centres.size());
    out.resize(centres.size());
    for (int i = 0; i < count; ++i)
    {
        int first = binCount;
        int last = -1;
        double sum = 0.0;
        for (int j = 0; j < binCount; ++j)
        {
            const float f = static_cast<float>(j) * binHz;
            if (f < lowerEdgeHz || f > 20500.0f)
                continue;
            const float weight = bandWeight(centres, i, f);
            if (weight > 0.0f)
            {
                first = std::min(first, j);
                last = j;
                sum += weight;
            }
        }
        BandWeights& band = out[i];
        if (last < 0)
        {
            band.firstBin = 0;
            band.weights.assign(1, 0.0f);
            continue;
        }
        band.firstBin = first;
        band.weights.assign(static_cast<std::size_t>(last - first + 1), 0.0f);
        for (int j = first; j <= last; ++j)
        {
            const float f = static_cast<float>(j) * binHz;
            const float weight = f < lowerEdgeHz || f > 20500.0f ? 0.0f : bandWeight(centres, i, f);
            band.weights[j - first] = weight > 0.0f ? static_cast<float>(weight / sum) : 0.0f;
        }
    }
}
} // namespace quillane
