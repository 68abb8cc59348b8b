// The net gain kernels against the plain loops they replace (the scalar parts
// beside binmath's passes, which the baseline target runs), on every vector
// target, bit for bit, with the awkward values the stage can meet.
#include "analysis/NetGainKernels.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Values over many decades with the edges in between: zeros, a subnormal,
// NaN, infinities and a negative value (an estimate gone wrong).
std::vector<float> awkward(std::size_t n, unsigned seed, float lowExponent, float highExponent)
{
    // The seed is fixed, so a failure repeats and every vector target gets the same values.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> exponent(lowExponent, highExponent);
    std::vector<float> v(n);
    for (float& x : v)
        x = std::pow(10.0f, exponent(generator));
    const float edges[] = { 0.0f, -0.0f, 1e-40f, nan, inf, -1.0f, 1.0f, 1e-20f, 1e-6f };
    // Both ends count, so n must be at least 1. Edges may land on each other: with n = 1 all 27
    // writes hit bin 0 and the last one, 1e-6, stays.
    std::uniform_int_distribution<std::size_t> at(0, n - 1);
    for (int k = 0; k < 3; ++k)
        for (float x : edges)
            v[at(generator)] = x;
    return v;
}

// Equal bit for bit, any NaN matching any NaN.
void expectSame(const std::vector<float>& a, const std::vector<float>& b, const char* what)
{
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        if (std::isnan(a[i]) && std::isnan(b[i]))
            continue;
        // Compares the bits because == would take 0.0 and -0.0 as equal.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i]))
            << what << " bin " << i << ": " << a[i] << " for " << b[i];
    }
}

TEST(NetGainKernels, TheWindowMaximumIsThePlainOneOnEveryVectorTarget)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
        for (std::ptrdiff_t n : { 1, 5, 33, 203, 513 })
            for (std::ptrdiff_t w : { 1, 4, 16 })
            {
                SCOPED_TRACE(testing::Message() << n << " bins, reach " << w);
                // Lengths such as 33, 203 and 513 leave a rest after whole vectors of 4, 8 or 16
                // bins. A reach of 16 is longer than the rows of 1 and 5 bins, so the window has
                // to be cut off at both ends.
                const auto power = awkward(static_cast<std::size_t>(n), static_cast<unsigned>(n + w), -12.0f, 2.0f);
                // The input never holds -5, so a bin the kernel fails to write shows up as a
                // mismatch.
                std::vector<float> fast(n, -5.0f), plain(n);
                netgainkernels::windowMaximum(power.data(), fast.data(), n, w);
                netgainkernels::plain::windowMaximum(power.data(), plain.data(), n, w);
                expectSame(fast, plain, "maximum");
            }
    });
}

TEST(NetGainKernels, HoldingTheGainsIsThePlainLoopOnEveryVectorTarget)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
        const auto mask = awkward(203, 41, -5.0f, 0.3f);
        std::vector<float> held(mask.size()), inPlace(mask), plain(mask);
        // The order of the arguments matters for NaN: x > 1 is false and std::max(0.01f, NaN)
        // returns its first argument, so NaN ends at the floor of 0.01. Infinity becomes 1; the
        // zeros, the subnormal and -1 become 0.01.
        for (float& x : plain)
            x = x > 1.0f ? 1.0f : std::max(0.01f, x);
        netgainkernels::holdGains(mask.data(), held.data(), static_cast<std::ptrdiff_t>(mask.size()), 0.01f);
        // Source and destination are one array here, so the kernel must read each bin before it
        // writes over it.
        netgainkernels::holdGains(inPlace.data(), inPlace.data(), static_cast<std::ptrdiff_t>(mask.size()), 0.01f);
        expectSame(held, plain, "held");
        expectSame(inPlace, plain, "held in place");
    });
}

struct CutCase
{
    const char* name;
    std::ptrdiff_t bins;
    // Upper bin limit given to the kernel. It may lie past the last bin (100 with 37 bins) or at
    // 0, so it cannot serve as a loop end unless it is clamped to the count.
    std::ptrdiff_t below;
    float wienerWeight;
    bool bandHistory;
    bool maskQuiet;
    bool instantRise;
};

TEST(NetGainKernels, TheValleyCutIsThePlainOneOnEveryVectorTarget)
{
    const CutCase cases[] = {
        { "Live", 513, 342, 0.5f, false, false, true },
        { "Ensemble", 513, 342, 0.5f, true, false, true },
        { "quiet, smooth rise", 203, 150, 0.5f, false, true, false },
        { "no Wiener term", 203, 203, 0.0f, true, false, true },
        { "top above the bins", 37, 100, 0.5f, false, false, true },
        { "top at bin 0", 37, 0, 0.5f, false, false, true },
    };
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        for (const CutCase& k : cases)
        {
            SCOPED_TRACE(k.name);
            const auto n = static_cast<std::size_t>(k.bins);
            // Each input has its own seed. With a shared one the edges would fall in the same bins
            // of every array, and a NaN in the power would never meet an ordinary noise estimate.
            const auto power = awkward(n, 1, -14.0f, 1.0f);
            const auto noiseEstimate = awkward(n, 2, -14.0f, -2.0f);
            const auto noiseFloor = awkward(n, 3, -14.0f, -2.0f);
            const auto reverbA = awkward(n, 4, -14.0f, 0.0f);
            const auto reverbB = awkward(n, 5, -14.0f, 0.0f);
            const auto mask = awkward(n, 6, -4.0f, 0.1f);
            const auto blend = awkward(n, 7, -2.0f, 0.0f);
            std::vector<float> peak(n);
            // Both sides take their peaks from the plain loop, so an error in the fast window
            // maximum cannot appear here as a difference in the cut.
            netgainkernels::plain::windowMaximum(power.data(), peak.data(), k.bins, 4);
            std::vector<float> cut = awkward(n, 8, -1.0f, 1.3f), gain = awkward(n, 9, -3.0f, 0.2f);
            for (std::size_t i = 0; i < n; i += 3)
                cut[i] = -cut[i];
            std::vector<float> plainCut(cut), plainGain(gain);

            netgainkernels::ValleyCutBins bins;
            bins.power = power.data();
            bins.peak = peak.data();
            bins.noiseEstimate = noiseEstimate.data();
            bins.noiseFloor = noiseFloor.data();
            bins.reverbA = reverbA.data();
            bins.reverbB = reverbB.data();
            bins.mask = mask.data();
            // Null stands for no band history, so the kernel has to work with and without the
            // array.
            bins.bandHistoryBlend = k.bandHistory ? blend.data() : nullptr;
            bins.below = k.below;
            bins.count = k.bins;
            bins.noiseWeight = 1.0f;
            bins.wienerWeight = k.wienerWeight;
            bins.interferenceWeight = 1.0f;
            bins.netBlend = 0.7f;
            bins.floorDb = 10.0f;
            bins.fall = 0.75f;
            bins.gainFloor = 0.01f;
            bins.maskQuiet = k.maskQuiet;
            bins.instantRise = k.instantRise;
            // Three hops, so the smoothed cut carries from one to the next.
            for (int hop = 0; hop < 3; ++hop)
            {
                // Both versions share one struct, so the cut and gain pointers must be switched
                // before each call; otherwise one version would go on from the other's state.
                bins.cutDb = cut.data();
                bins.gain = gain.data();
                netgainkernels::cutValleys(bins);
                bins.cutDb = plainCut.data();
                bins.gain = plainGain.data();
                netgainkernels::plain::cutValleys(bins);
            }
            expectSame(cut, plainCut, "cut");
            expectSame(gain, plainGain, "gain");
        }
    });
}

TEST(NetGainKernels, TheReshapingIsThePlainOneOnEveryVectorTarget)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
        // No low bins at all, a border inside the first eight bins, and a limit past all 203 bins,
        // which leaves none above it.
        for (std::ptrdiff_t lowBin : { 0, 6, 600 })
        {
            SCOPED_TRACE(testing::Message() << "low bin " << lowBin);
            const std::size_t n = 203;
            std::vector<float> slow = awkward(n, 12, 0.0f, 1.5f);
            for (std::size_t i = 0; i < n; i += 2)
                slow[i] = -slow[i];
            // Set at fixed places after the sign flips, since a randomly placed edge can be
            // overwritten by a later one. Bins 7 and 8 lie on either side of a border between
            // vectors of eight.
            slow[7] = nan;
            slow[8] = -inf;
            std::vector<float> plainSlow(slow);
            netgainkernels::ReshapeBins bins;
            bins.count = static_cast<std::ptrdiff_t>(n);
            bins.lowBin = lowBin;
            bins.slowCoefficient = 0.9911f;
            bins.baseFloorDb = 12.0f;
            bins.kneeDb = 10.0f;
            bins.expandDb = 8.0f;
            bins.expandSlope = 3.0f;
            bins.gainFloor = 0.01f;
            // Three hops of fresh gains, the slow levels carried.
            for (unsigned hop = 0; hop < 3; ++hop)
            {
                std::vector<float> gain = awkward(n, 13 + hop, -4.0f, 0.1f), plainGain(gain);
                bins.gain = gain.data();
                bins.slowDb = slow.data();
                netgainkernels::reshape(bins);
                bins.gain = plainGain.data();
                bins.slowDb = plainSlow.data();
                netgainkernels::plain::reshape(bins);
                // Compared after every hop, so the first hop that differs is named before its
                // error spreads through the slow levels.
                expectSame(gain, plainGain, "gain");
                expectSame(slow, plainSlow, "slow level");
            }
        }
    });
}
TEST(NetGainKernels, TheDeepCutSmoothingIsThePlainOneOnEveryVectorTarget)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
        // The range is the span over which the smoothing fades in: with 12 dB, 1 dB into the span
        // gives a twelfth of the weight, while 0.001 dB makes the fade almost a step.
        for (float range : { 1e-3f, 12.0f })
        {
            SCOPED_TRACE(testing::Message() << "range " << range);
            const std::size_t n = 203;
            std::vector<float> smooth = awkward(n, 31, -1.0f, 2.3f);
            for (std::size_t i = 0; i < n; i += 2)
                smooth[i] = -smooth[i];
            smooth[9] = nan;
            smooth[10] = -inf;
            std::vector<float> plainSmooth(smooth);
            for (unsigned hop = 0; hop < 3; ++hop)
            {
                std::vector<float> gain = awkward(n, 32 + hop, -7.0f, 0.1f), plainGain(gain);
                netgainkernels::smoothDeepCuts(gain.data(), smooth.data(), static_cast<std::ptrdiff_t>(n), 0.9f, range);
                netgainkernels::plain::smoothDeepCuts(plainGain.data(), plainSmooth.data(), static_cast<std::ptrdiff_t>(n), 0.9f, range);
                expectSame(gain, plainGain, "gain");
                expectSame(smooth, plainSmooth, "smoothed level");
            }
        }
    });
}
} // namespace
} // namespace quillane
