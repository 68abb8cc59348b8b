#include "engine/stages/BandWeights.h"

#include <algorithm>

namespace quillane
{
void buildBandWeights(std::vector<BandWeights>& out, const std::vector<float>& centres, int binCount, float binHz,
                      float lowerEdgeHz)
{
    const int count = static_cast<int>(centres.size());
    out.assign(centres.size(), BandWeights {});
    std::vector<float> row(static_cast<std::size_t>(std::max(binCount, 0)), 0.0f);
    for (int i = 0; i < count; ++i)
    {
        std::fill(row.begin(), row.end(), 0.0f);
        int first = binCount;
        int last = -1;
        double sum = 0.0;
        const float c = centres[i];
        for (int j = 0; j < binCount; ++j)
        {
            const float f = static_cast<float>(j) * binHz;
            if (f < lowerEdgeHz || f > 20500.0f)
                continue;
            float weight = 0.0f;
            if (f <= c)
                weight = i == 0 ? 1.0f : (f - centres[i - 1]) / (c - centres[i - 1]);
            else
                weight = i == count - 1 ? 1.0f : 1.0f - (f - c) / (centres[i + 1] - c);
            if (weight > 0.0f)
            {
                row[j] = weight;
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
        band.weights.resize(static_cast<std::size_t>(last - first + 1));
        for (int j = first; j <= last; ++j)
            band.weights[j - first] = static_cast<float>(row[j] / sum);
    }
}
} // namespace quillane
