#pragma once

#include <array>
#include <span>
#include <vector>

namespace quillane
{
// The 32-band grid over the FFT bins that the mask features are measured on
// and that band values are spread back from. Bands follow a fixed table of
// edge frequencies; every band holds at least one bin, whatever the rate.
class BandGrid
{
public:
    static constexpr int numBands = 32;
    static constexpr int numEdges = numBands + 1;

    // Builds the edges, the band centres and the per-bin interpolation map
    // for one rate and FFT size. The only call that allocates.
    void prepare(double sampleRate, int fftSize);

    // Audio thread. Spreads one value per band over the bins: bin i gets
    // v[k] + (v[k + 1] - v[k]) x fraction, with k and the fraction from the
    // per-bin map (flat below the centre of band 0 and above that of band 31).
    // out holds at least numBins() floats.
    void expand(std::span<const float, numBands> bandValues, std::span<float> out) const noexcept;

    int numBins() const noexcept { return binCount; }
    // Band k covers bins edges()[k] .. edges()[k + 1] - 1.
    const std::array<int, numEdges>& edges() const noexcept { return edge; }
    // Centre of band k in bins: (first + last) / 2.
    const std::array<float, numBands>& centres() const noexcept { return centre; }
    // Per bin: the lower of the two bands it is interpolated between (0..30),
    // and its position between their centres (0..1).
    std::span<const int> binBandIndex() const noexcept { return bandIndex; }
    std::span<const float> binBandFraction() const noexcept { return bandFraction; }

    // The edge frequencies in Hz; the last is a sentinel above any rate.
    static constexpr std::array<float, numEdges> edgeHz {
        0.0f,    94.0f,   188.0f,  281.0f,  375.0f,  469.0f,  563.0f,  656.0f,  750.0f,
        891.0f,  1031.0f, 1219.0f, 1406.0f, 1641.0f, 1875.0f, 2156.0f, 2484.0f, 2859.0f,
        3281.0f, 3750.0f, 4313.0f, 4969.0f, 5719.0f, 6563.0f, 7500.0f, 8625.0f, 9938.0f,
        11438.0f, 13125.0f, 15000.0f, 17250.0f, 20000.0f, 1.0e9f
    };

private:
    int binCount = 0;
    std::array<int, numEdges> edge {};
    std::array<float, numBands> centre {};
    std::vector<int> bandIndex;
    std::vector<float> bandFraction;
    // The bins of each lower band index in one run (the index only rises
    // with the bin): bins indexStart[k] .. indexStart[k + 1] - 1 have index k.
    std::array<int, numBands> indexStart {};
};
} // namespace quillane
