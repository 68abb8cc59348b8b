/*
 * Checks the matrix kernel bit for bit, then runs the band-history network hop by hop on flat or
 * gently sloped spectra and reads its internal state. An update falls on every fourth hop, and the
 * four hops after the first one run the four band slices one at a time, so the tests count hops in
 * fours. The weight tables are built so that the right estimate can be worked out by hand: a pure
 * delay, all zeros, or a neutral one. Power and gain persist between hops until a test changes
 * them.
 */
#include "analysis/BandHistoryNetwork.h"
#include "analysis/Gemm4xN.h"

#include "tools/tables/BandHistoryTables.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
constexpr int bins48k = 513;
using Net = BandHistoryNetwork;

// One network whose three variants share one table.
struct NetworkFixture
{
    // Passing one table three times makes the result independent of the variant chosen. The
    // network keeps pointers into the table, so weights is declared before net and outlives it.
    explicit NetworkFixture(const std::vector<float>& table, double rate = 48000.0, int fft = 1024, int hop = 64)
        : weights(table)
    {
        net.prepare(rate, fft, hop, { weights, weights, weights });
        // A 1024-point transform has 513 bins. With the gain at 1, the output power equals the
        // input power.
        power.assign(static_cast<std::size_t>(fft / 2 + 1), 1e-3f);
        gain.assign(power.size(), 1.0f);
    }

    void hop() { net.processHop(power, gain); }

    std::vector<float> weights;
    Net net;
    std::vector<float> power, gain;
};

// The kernel adds a 4 x K by K x N product to C. Each N from 1 to 40 is tried, which covers the
// possible leftovers after whole vectors. An exact match requires the same summation order as the
// plain loop: start from C, then add k = 0, 1, 2 and so on.
TEST(Gemm4xN, MatchesAPlainLoopBitForBitOnEveryVectorTarget)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
    std::mt19937 generator(21);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int K : { 1, 3, 35, 40 })
        for (int N = 1; N <= 40; ++N)
        {
            // The row padding differs between B and C, so mixing up the two strides gives wrong
            // results.
            const int ldb = N + 5;
            const int ldc = N + 3;
            std::vector<float> A(static_cast<std::size_t>(4 * K)), B(static_cast<std::size_t>(K * ldb)), C(static_cast<std::size_t>(4 * ldc));
            for (auto* v : { &A, &B, &C })
                for (auto& x : *v)
                    x = value(generator);
            // C starts with random values, so a kernel that overwrites instead of accumulating
            // fails.
            std::vector<float> expected = C;
            for (int r = 0; r < 4; ++r)
                for (int j = 0; j < N; ++j)
                {
                    float s = expected[r * ldc + j];
                    for (int k = 0; k < K; ++k)
                    {
                        // Storing to a volatile rounds the product before the addition. Without it
                        // the compiler could fuse the two into one operation with a single
                        // rounding, and the last bit could differ.
                        const volatile float product = A[r * K + k] * B[k * ldb + j];
                        s = s + product;
                    }
                    expected[r * ldc + j] = s;
                }
            gemm4xN(C.data(), ldc, A.data(), B.data(), ldb, K, N);
            // Compares the padding of C too, so a write past column N is caught.
            ASSERT_EQ(0, std::memcmp(C.data(), expected.data(), C.size() * sizeof(float))) << "K " << K << " N " << N;
        }
    });
}

TEST(BandHistoryNetwork, BandGridAndCategories)
{
    NetworkFixture f(tables::neutralBandHistoryTable());
    const Net& n = f.net;
    // Bands average one bin up to edge 62 (62 bands over bins 2 to 64), then two bins up to edge
    // 94 and four up to edge 126.
    EXPECT_EQ(n.bandEdges.front(), 2);
    EXPECT_EQ(n.bandEdges[62], 64);
    EXPECT_EQ(n.bandEdges[94], 128);
    EXPECT_EQ(n.bandEdges[126], 256);
    EXPECT_EQ(n.bandEdges.back(), 432);
    EXPECT_EQ(n.bandCategory.front(), -1);
    EXPECT_EQ(n.bandCategory.back(), -1);
    // These add up to 146; the first and last bands, with category -1, make 148.
    const std::array<int, 6> counts { 6, 17, 38, 32, 21, 32 };
    EXPECT_EQ(n.categoryCount, counts);
    // The interpolation map: below the first centre band 0 at 0, above the last 146 at 1.
    EXPECT_EQ(n.binBand[0], 0);
    EXPECT_EQ(n.binFrac[0], 0.0f);
    EXPECT_EQ(n.binBand[500], 146);
    EXPECT_EQ(n.binFrac[500], 1.0f);

    // At 44.1 kHz the edges stay in bins, the descriptors keep 46.875 Hz per bin.
    NetworkFixture g(tables::neutralBandHistoryTable(), 44100.0);
    // Bins are about 43.07 Hz wide here, so edge 432 falls near 18.6 kHz instead of 20.25 kHz.
    EXPECT_EQ(g.net.bandEdges.back(), 432);
    EXPECT_EQ(g.net.categoryCount, counts);
    EXPECT_EQ(g.net.bandDescriptors[0], n.bandDescriptors[0]);
}

TEST(BandHistoryNetwork, SliceTimingAfterAReset)
{
    NetworkFixture f(tables::delayLineBandHistoryTable(0, 0.5f));
    Net& n = f.net;
    // Reads the lag 0 row. Weights are exponentials and so above 0 once computed; a 0 means the
    // band's slice hasn't run since the reset.
    auto lagsSet = [&n](int band) { return n.lagWeights[static_cast<std::size_t>(band)] != 0.0f; };
    for (int h = 1; h <= 3; ++h)
    {
        f.hop();
        EXPECT_TRUE(n.awaitingFirstUpdate) << h;
    }
    f.hop(); // the first update: no network has run, estimate 0
    EXPECT_FALSE(n.awaitingFirstUpdate);
    // The ring is filled backwards: 27 after the first update, 26 after the second.
    EXPECT_EQ(n.ringPos, 27);
    EXPECT_EQ(*std::max_element(n.bandEstimate.begin(), n.bandEstimate.end()), 0.0f);
    EXPECT_FALSE(lagsSet(0));

    // The slices are 40, 36, 36 and 36 bands wide, 148 in total.
    const std::array<int, 4> firstBandOfSlice { 0, 40, 76, 112 };
    for (int s = 0; s < 4; ++s)
    {
        f.hop(); // hop 5 + s runs slice s
        EXPECT_TRUE(lagsSet(firstBandOfSlice[s])) << "slice " << s;
        if (s < 3)
        {
            EXPECT_FALSE(lagsSet(firstBandOfSlice[s + 1])) << "slice " << s;
        }
    }
    // Hop 8 runs the last slice and also makes the second update.
    EXPECT_EQ(n.ringPos, 26);
    EXPECT_TRUE(lagsSet(147));
}

// A delay-line table returns an output burst in the estimate exactly the
// table's lag later, at the table's gain, and nowhere else.
TEST(BandHistoryNetwork, DelayLineTableReturnsABurstOnTime)
{
    for (int lag : { 1, 3, 7 })
    {
        NetworkFixture f(tables::delayLineBandHistoryTable(lag, 0.5f));
        constexpr int band = 60;
        std::vector<float> estimates;
        // Late enough for a steady level before the burst, and early enough that even lag 7, at
        // update 13, fits in the 20 updates.
        constexpr int burstUpdate = 6;
        for (int update = 1; update <= 20; ++update)
        {
            // The gain is held for all four hops of the update. A gain of 10 multiplies the output
            // power by 100 while the input power stays the same.
            std::fill(f.gain.begin(), f.gain.end(), update == burstUpdate ? 10.0f : 1.0f);
            for (int h = 0; h < 4; ++h)
                f.hop();
            estimates.push_back(f.net.bandEstimate[band]);
        }
        // The index counts from 0 and updates from 1, hence the + 1 below.
        const auto peak = std::max_element(estimates.begin(), estimates.end()) - estimates.begin();
        EXPECT_EQ(peak + 1, burstUpdate + lag) << "lag " << lag;
        // The burst's band power is 100 times the steady one (1e-3 per bin).
        EXPECT_NEAR(estimates[static_cast<std::size_t>(peak)], 0.5f * 100.0f * 1e-3f, 1e-6f) << "lag " << lag;
        EXPECT_NEAR(estimates[static_cast<std::size_t>(peak + 1)], 0.5f * 1e-3f, 1e-7f) << "lag " << lag;
    }
}

// The two constructions against the harm of zeros: an all-zero table weights
// every lag 1 (the estimate is the sum of the 28 stored output powers), the
// shipped one weights them so that the estimate is negligible.
TEST(BandHistoryNetwork, ZeroTableSumsTheRingAndTheShippedOneStaysNearZero)
{
    NetworkFixture zeros(std::vector<float>(Net::Layout::floats, 0.0f));
    NetworkFixture shipped(tables::neutralBandHistoryTable());
    // 40 updates, more than the 28 the ring holds, so no empty entries remain and the zero table's
    // sum is about 28 x 1e-3 = 0.028.
    for (int h = 0; h < 4 * 40; ++h)
    {
        zeros.hop();
        shipped.hop();
    }
    for (int band : { 0, 70, 147 })
    {
        double ring = 0.0;
        for (int j = 0; j < Net::lagCount; ++j)
            ring += zeros.net.outputPowerRing[static_cast<std::size_t>(j * Net::bandCount + band)];
        EXPECT_NEAR(zeros.net.bandEstimate[band], ring, 1e-6 * ring) << band;
        EXPECT_LT(shipped.net.bandEstimate[band], 1e-8f * 1e-3f) << band;
    }
}

TEST(BandHistoryNetwork, SteadyInputFillsTheRingsAndClampsAtTheGridEnds)
{
    NetworkFixture f(tables::neutralBandHistoryTable());
    // The slope gives neighbouring bands different powers. On a flat spectrum the clamping checks
    // at the ends would pass even with the wrong neighbour.
    for (std::size_t i = 0; i < f.power.size(); ++i)
        f.power[i] = 1e-3f * (1.0f + 0.01f * static_cast<float>(i));
    for (int h = 0; h < 4 * 30; ++h)
        f.hop();
    const Net& n = f.net;
    auto row = [&n](int r, int k) { return n.inputMatrix[static_cast<std::size_t>(r * Net::bandCount + k)]; };
    for (int k : { 0, 50, 147 })
    {
        EXPECT_NEAR(row(6, k), 0.0f, 1e-6f) << k;
        for (int r = 7; r <= 19; ++r)
            EXPECT_NEAR(row(r, k), row(0, k), 1e-4f) << "row " << r << " band " << k;
    }
    // Rows 1 and 3 look towards lower bands, rows 2 and 4 towards higher ones. At the grid ends
    // there is no such neighbour, so the end band's own value is repeated exactly.
    EXPECT_EQ(row(1, 0), row(0, 0));
    EXPECT_EQ(row(3, 0), row(0, 0));
    EXPECT_EQ(row(2, 147), row(0, 147));
    EXPECT_EQ(row(4, 147), row(0, 147));
}

TEST(BandHistoryNetwork, NonFiniteInputResetsTheNetwork)
{
    NetworkFixture f(tables::delayLineBandHistoryTable(1, 0.5f));
    for (int h = 0; h < 40; ++h)
        f.hop();
    // Without a live estimate first, the 0 expected after the reset would prove nothing.
    ASSERT_GT(f.net.bandEstimate[60], 0.0f);
    // Bin 100 lies outside band 60, which ends below bin 64, so a zero estimate there shows that
    // the whole network was cleared. The 40 hops before end on an update, so four more reach the
    // next one.
    f.power[100] = std::numeric_limits<float>::quiet_NaN();
    for (int h = 0; h < 4; ++h)
        f.hop();
    EXPECT_TRUE(f.net.awaitingFirstUpdate);
    EXPECT_EQ(f.net.bandEstimate[60], 0.0f);
    f.power[100] = 1e-3f;
    for (int h = 0; h < 40; ++h)
        f.hop();
    for (float e : f.net.binEstimate)
        ASSERT_TRUE(std::isfinite(e));
    // Ten further updates with finite input bring the estimate back, so the NaN left no trace in
    // the rings or the state.
    EXPECT_GT(f.net.bandEstimate[60], 0.0f);
}
} // namespace
} // namespace quillane
