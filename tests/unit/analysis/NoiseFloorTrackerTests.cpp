#include "analysis/NoiseFloorTracker.h"

#include "DecayingNoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
using namespace quillane::testing;

constexpr int numBins = 513;

struct FloorFixture : ::testing::Test
{
    FloorFixture() { tracker.prepare(numBins, testHopSeconds); }

    // One hop with the same smoothed power in every bin.
    float hop(float power)
    {
        std::fill(smoothed.begin(), smoothed.end(), power);
        tracker.update(smoothed, floor);
        return floor[100];
    }

    NoiseFloorTracker tracker;
    std::vector<float> smoothed = std::vector<float>(numBins, 0.0f);
    std::vector<float> floor = std::vector<float>(numBins, 0.0f);
};

// The running minimum takes the current hop before the floor is read: from the
// very first hop the floor is twice the smallest power seen so far, never more
// than twice the power itself, also before the first sub-window completes.
TEST_F(FloorFixture, SoundFromTheFirstHop)
{
    ASSERT_EQ(tracker.getSubWindowHops(), 140);
    EXPECT_EQ(hop(5.0f), 10.0f);
    EXPECT_EQ(hop(8.0f), 10.0f);
    EXPECT_EQ(hop(3.0f), 6.0f);
    for (int n = 3; n < 140; ++n)
        ASSERT_EQ(hop(7.0f), 6.0f) << n;
    // Across the first completed sub-window nothing changes.
    EXPECT_EQ(hop(7.0f), 6.0f);
}

TEST_F(FloorFixture, NoiseThatStopsLeavesAtOnceNoiseThatStartsWaitsForTheRing)
{
    // Quiet for the first sub-window (hops 0 .. 139), loud after.
    for (int n = 0; n < 140; ++n)
        hop(1.0f);
    // Its minimum stays in the ring until the ninth completion overwrites it:
    // the quiet floor holds up to hop 1258 and leaves at hop 1259 (1.68 s).
    for (int n = 140; n < 1259; ++n)
        ASSERT_EQ(hop(50.0f), 2.0f) << n;
    EXPECT_EQ(hop(50.0f), 100.0f);

    // A stop shows at once.
    EXPECT_EQ(hop(4.0f), 8.0f);

    tracker.reset();
    EXPECT_EQ(hop(50.0f), 100.0f);
    EXPECT_EQ(hop(70.0f), 100.0f);
}

// Steady noise through the engine's spectrum stage after a reset. The first
// windows are partly silent and the 8 ms smoothing rises from its floor, so
// the floor starts well under the noise (never over it) and reaches its
// settled level, a few dB under the mean power, when those minima have left
// the ring: like any noise that starts.
TEST(NoiseFloorTracker, SteadyNoiseThroughTheSpectrumStage)
{
    std::mt19937 generator(7);
    std::normal_distribution<float> gauss(0.0f, 0.1f);
    std::vector<float> noise(static_cast<std::size_t>(4.0 * testRate));
    for (float& sample : noise)
        sample = gauss(generator);

    SpectrumAnalysis analysis;
    analysis.prepare(testFftSize, testHopSize, testRate);
    NoiseFloorTracker tracker;
    tracker.prepare(numBins, testHopSeconds);
    std::vector<float> floor(numBins, 0.0f);
    double meanPower = 0.0;
    double startFloorDb = 0.0;
    int hop = 0;
    const int bin = 200;
    analyseHops(noise, analysis, [&](const SpectrumAnalysis& a) {
        tracker.update(a.smoothedPower(), floor);
        for (int k = 0; k < numBins; ++k)
        {
            ASSERT_TRUE(std::isfinite(floor[k]));
            ASSERT_LE(floor[k], 2.0f * a.smoothedPower()[k]);
        }
        if (hop == 1258)
            startFloorDb = 10.0 * std::log10(floor[bin]);
        if (hop >= 2000)
            meanPower += a.powerSpectrum()[bin];
        ++hop;
    });
    const double settledDb = 10.0 * std::log10(floor[bin]);
    const double meanDb = 10.0 * std::log10(meanPower / (hop - 2000));
    EXPECT_LT(settledDb, meanDb + 3.0);
    EXPECT_GT(settledDb, meanDb - 12.0);
    EXPECT_LT(startFloorDb, settledDb - 6.0);
}
} // namespace
} // namespace quillane
