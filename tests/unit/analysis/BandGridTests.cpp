#include "analysis/BandGrid.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace quillane
{
namespace
{
using Edges = std::array<int, BandGrid::numEdges>;

constexpr Edges edges48k { 0, 2, 4, 6, 8, 10, 12, 14, 16, 19, 22, 26, 30, 35, 40, 46, 53,
                           61, 70, 80, 92, 106, 122, 140, 160, 184, 212, 244, 280, 320, 368, 427, 513 };
constexpr Edges edges44k { 0, 2, 4, 7, 9, 11, 13, 15, 17, 21, 24, 28, 33, 38, 44, 50, 58,
                           66, 76, 87, 100, 115, 133, 152, 174, 200, 231, 266, 305, 348, 401, 464, 513 };

struct EdgeCase
{
    double rate;
    int fftSize;
    Edges expected;
};

TEST(BandGrid, EdgesAtTheStandardRates)
{
    // Above 50 kHz the grid stops at 24 kHz: the same bins as at 48 kHz on
    // grids of the same bin width.
    const EdgeCase cases[] = {
        { 48000.0, 1024, edges48k },
        { 44100.0, 1024, edges44k },
        { 96000.0, 2048, edges48k },
        { 192000.0, 4096, edges48k },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        BandGrid grid;
        grid.prepare(c.rate, c.fftSize);
        EXPECT_EQ(grid.numBins(), c.fftSize / 2 + 1);
        EXPECT_EQ(grid.edges(), c.expected);
    }
}

TEST(BandGrid, TopEdgeAt88kStopsAt24k)
{
    BandGrid grid;
    grid.prepare(88200.0, 2048);
    EXPECT_EQ(grid.edges()[32], 558);
}

TEST(BandGrid, EveryBandHoldsABinAtEveryRate)
{
    // 8 kHz is the lowest rate the processor accepts: there the upper edge
    // frequencies lie above the top bin and are squeezed to one bin each.
    const std::pair<double, int> geometries[] = { { 8000.0, 1024 },   { 16000.0, 1024 }, { 22050.0, 1024 },
                                                  { 44100.0, 1024 },  { 50000.0, 1024 }, { 50001.0, 2048 },
                                                  { 88200.0, 2048 },  { 100001.0, 4096 }, { 192000.0, 4096 } };
    for (const auto& [rate, fftSize] : geometries)
    {
        SCOPED_TRACE(rate);
        BandGrid grid;
        grid.prepare(rate, fftSize);
        const auto& e = grid.edges();
        EXPECT_EQ(e[0], 0);
        EXPECT_LE(e[32], grid.numBins());
        if (rate <= 50000.0)
        {
            EXPECT_EQ(e[32], grid.numBins());
        }
        for (int k = 0; k < BandGrid::numBands; ++k)
            EXPECT_LT(e[k], e[k + 1]) << "band " << k;
        for (int i = 0; i < grid.numBins(); ++i)
        {
            ASSERT_GE(grid.binBandIndex()[i], 0);
            ASSERT_LE(grid.binBandIndex()[i], 30);
            ASSERT_GE(grid.binBandFraction()[i], 0.0f);
            ASSERT_LE(grid.binBandFraction()[i], 1.0f);
        }
    }

    BandGrid grid;
    grid.prepare(8000.0, 1024);
    // 3750 Hz is bin 480; the twelve bands above it hold one bin each below 513.
    EXPECT_EQ(grid.edges()[19], 480);
    for (int k = 20; k <= 32; ++k)
        EXPECT_EQ(grid.edges()[k], 513 - (32 - k)) << "edge " << k;
}

TEST(BandGrid, ExpandInterpolatesBetweenBandCentres)
{
    for (const auto& [rate, fftSize] : { std::pair { 48000.0, 1024 }, std::pair { 8000.0, 1024 }, std::pair { 96000.0, 2048 } })
    {
        SCOPED_TRACE(rate);
        BandGrid grid;
        grid.prepare(rate, fftSize);
        std::vector<float> out(static_cast<std::size_t>(grid.numBins()), -1.0f);

        std::array<float, BandGrid::numBands> flat;
        flat.fill(0.37f);
        grid.expand(flat, out);
        for (int i = 0; i < grid.numBins(); ++i)
            ASSERT_EQ(out[i], 0.37f) << "bin " << i;

        // A ramp over the band numbers reads back as the band position of each
        // bin: exactly k at a centre of band k that falls on a bin, rising by
        // at most one per bin in between (centres lie at least a bin apart),
        // flat outside the outer centres.
        std::array<float, BandGrid::numBands> ramp;
        for (int k = 0; k < BandGrid::numBands; ++k)
            ramp[k] = static_cast<float>(k);
        grid.expand(ramp, out);
        const auto& c = grid.centres();
        for (int i = 0; i < grid.numBins(); ++i)
        {
            const auto bin = static_cast<float>(i);
            if (bin <= c[0])
            {
                ASSERT_EQ(out[i], 0.0f) << "bin " << i;
            }
            if (bin >= c[31])
            {
                ASSERT_EQ(out[i], 31.0f) << "bin " << i;
            }
            if (i > 0)
            {
                ASSERT_GE(out[i], out[i - 1]) << "bin " << i;
                ASSERT_LE(out[i] - out[i - 1], 1.0f + 1e-6f) << "bin " << i;
            }
        }
        for (int k = 0; k < BandGrid::numBands; ++k)
        {
            const float centre = c[k];
            if (centre == static_cast<float>(static_cast<int>(centre)))
            {
                EXPECT_NEAR(out[static_cast<std::size_t>(centre)], static_cast<float>(k), 1e-5f) << "band " << k;
            }
        }
    }
}
} // namespace
} // namespace quillane
