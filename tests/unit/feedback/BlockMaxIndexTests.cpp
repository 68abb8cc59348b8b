/*
 * Compares the range maxima of a block index with a plain scan of the same levels. Each test fills
 * a vector, passes its pointer to build and then asks rangeMax for inclusive bin ranges. The index
 * keeps that pointer rather than a copy of the levels, so the vector has to outlive the queries.
 * Spectra come from fixed seeds, which makes a failing range repeatable.
 */
#include "feedback/BlockMaxIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quillane {
namespace {

float bruteMax (const std::vector<float>& levels, int lo, int hi)
{
    // Starting at -200 makes that the floor for low levels and the result for an empty range (hi
    // below lo). The strict comparison is false for NaN, so NaN bins are skipped without a
    // separate test.
    float best = -200.0f;
    for (int i = lo; i <= hi; ++i)
        if (levels[static_cast<size_t> (i)] > best)
            best = levels[static_cast<size_t> (i)];
    return best;
}

std::vector<float> randomSpectrum (int bins, uint32_t seed, float nanShare)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> level (-180.0f, 20.0f);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    std::vector<float> v (static_cast<size_t> (bins));
    // A level is drawn only for bins that are not NaN, so the same seed gives different levels
    // once nanShare is above 0. With nanShare 0 the test is never true and no NaN appears.
    for (auto& x : v)
        x = unit (rng) < nanShare ? std::numeric_limits<float>::quiet_NaN() : level (rng);
    return v;
}

struct RangeCase
{
    int bins;
    int lo;
    int hi;
};

TEST (BlockMaxIndex, MatchesBruteForceOverRangesAndSizes)
{
    const RangeCase cases[] = {
        { 15, 0, 14 },     // too few bins for a block: single-bin scan
        { 16, 0, 15 },     // block 0 alone
        { 64, 16, 31 },    // block 1 alone
        { 64, 5, 40 },     // bins 5..15, block 1, bins 32..40
        { 64, 17, 30 },    // no whole block inside the range
        { 513, 1, 512 },
        { 513, 7, 10 },
        { 513, 100, 200 },
        { 513, 357, 512 }, // last bin belongs to no block
        { 2049, 1, 2048 }, // bin 2048 reached only by the single-bin tail
        { 2049, 1433, 2048 },
        { 4096, 0, 4095 },
        { 4100, 16, 4110 }, // hi + 1 = 4111 still uses blocks
        { 4120, 16, 4111 }, // hi + 1 = 4112: single-bin scan
        { 4120, 0, 4119 },
        { 513, 40, 39 },   // empty
    };
    for (float nanShare : { 0.0f, 0.2f })
    {
        // Restarting here gives a case the same seed in both passes: 11 for the first row, 12 for
        // the second, and so on.
        uint32_t seed = 11;
        for (const auto& c : cases)
        {
            const auto spectrum = randomSpectrum (c.bins, seed++, nanShare);
            BlockMaxIndex index;
            index.build (spectrum.data(), c.bins);
            EXPECT_EQ (index.rangeMax (c.lo, c.hi), bruteMax (spectrum, c.lo, c.hi))
                << "bins " << c.bins << " range " << c.lo << ".." << c.hi << " nan share " << nanShare;
        }
    }
}

TEST (BlockMaxIndex, EveryRangeOfAnEngineSpectrumMatches)
{
    for (uint32_t seed : { 3u, 4u })
    {
        const auto spectrum = randomSpectrum (513, seed, seed == 4u ? 0.3f : 0.0f);
        BlockMaxIndex index;
        index.build (spectrum.data(), 513);
        // Starting hi at lo - 1 includes an empty range for each lo. Steps of 3 and 5 share no
        // factor with the block length of 16, so the range edges fall at changing offsets within a
        // block.
        for (int lo = 0; lo < 513; lo += 3)
            for (int hi = lo - 1; hi < 513; hi += 5)
                ASSERT_EQ (index.rangeMax (lo, hi), bruteMax (spectrum, lo, hi)) << lo << ".." << hi;
        // The peak-neighbourhood queries the detectors make.
        for (int k = 1; k < 513; ++k)
        {
            // The clamps matter at both ends: k = 1 gives 0..1, raised to 1..1, and k = 401 gives
            // 280..561, cut to 280..512.
            const int lo = std::max (1, static_cast<int> (0.7 * k));
            const int hi = std::min (512, static_cast<int> (1.4 * k));
            ASSERT_EQ (index.rangeMax (lo, hi), bruteMax (spectrum, lo, hi)) << k;
        }
    }
}

TEST (BlockMaxIndex, FloorsAtMinus200ForLowNanAndEmptyRanges)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> low (64, -250.0f);
    std::vector<float> allNan (64, nan);
    std::vector<float> deep (64, -1e35f);
    // Bin 20 lies in block 1 (bins 16..31), the block whose maximum is checked at the end.
    deep[20] = -std::numeric_limits<float>::infinity();

    BlockMaxIndex index;
    for (auto* v : { &low, &allNan, &deep })
    {
        index.build (v->data(), 64);
        EXPECT_EQ (index.rangeMax (0, 63), -200.0f);
        EXPECT_EQ (index.rangeMax (17, 30), -200.0f);
        EXPECT_EQ (index.rangeMax (30, 29), -200.0f);
    }
    // Values below -1e30 and NaN never pull a block maximum below -1e30.
    index.build (allNan.data(), 64);
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ (index.blockMax[static_cast<size_t> (b)], -1e30f);
    index.build (deep.data(), 64);
    EXPECT_EQ (index.blockMax[1], -1e30f);
}

TEST (BlockMaxIndex, ShortBuildKeepsOldBlocksAndScansBins)
{
    std::vector<float> first (64, -10.0f);
    BlockMaxIndex index;
    index.build (first.data(), 64);

    // Fifteen bins hold no whole block, so the maxima of the first build stay in place. An answer
    // taken from the stale block 0 would be -10 instead of -3.
    std::vector<float> shortSpectrum (15, -50.0f);
    shortSpectrum[9] = -3.0f;
    index.build (shortSpectrum.data(), 15);
    EXPECT_EQ (index.levels, shortSpectrum.data());
    EXPECT_EQ (index.binCount, 15);
    EXPECT_EQ (index.blockMax[0], -10.0f); // untouched by the short build
    EXPECT_EQ (index.rangeMax (0, 14), -3.0f);

    // Blocks beyond the new build's whole blocks keep what they held.
    std::vector<float> second (40, -70.0f);
    // Forty bins make two whole blocks, 0..15 and 16..31. Bins 32..39 fill only half of block 2,
    // so its old -10 remains.
    index.build (second.data(), 40);
    EXPECT_EQ (index.blockMax[1], -70.0f);
    EXPECT_EQ (index.blockMax[2], -10.0f);
}

} // namespace
} // namespace quillane
