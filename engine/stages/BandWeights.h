#pragma once

#include <cstdint>
#include <vector>

namespace quillane
{
// One band of a triangular filterbank: weights[i] applies to bin firstBin + i.
struct BandWeights
{
    int32_t firstBin = 0;
    std::vector<float> weights;
};

// Replaces out with one band per centre (Hz, increasing): triangular weights
// between neighbouring centres over the bins from lowerEdgeHz up to 20,500 Hz,
// flat below the first and above the last centre, each band normalised to sum
// 1. A band that covers no bin gets firstBin 0 and the single weight 0.
// Allocates; preparation only.
void buildBandWeights(std::vector<BandWeights>& out, const std::vector<float>& centres, int binCount, float binHz,
                      float lowerEdgeHz);
} // namespace quillane
