#include "analysis/BandHistoryNetwork.h"

#include "tools/tables/BandHistoryTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quillane
{
namespace
{
using Net = BandHistoryNetwork;

struct GainFixture
{
    GainFixture()
        : single(tables::delayLineBandHistoryTable(1, 0.5f)), ensemble(tables::delayLineBandHistoryTable(2, 0.5f)),
          linked(tables::delayLineBandHistoryTable(3, 0.5f))
    {
        net.prepare(48000.0, 1024, 64, { single, ensemble, linked });
        power.assign(513, 1e-3f);
        inputs.powerSpectrum = power;
        inputs.hopSeconds = 64.0f / 48000.0f;
    }

    void hops(int count)
    {
        for (int h = 0; h < count; ++h)
            net.updateGain(config, inputs, activity);
    }

    std::vector<float> single, ensemble, linked, power;
    Net net;
    Net::GainConfig config { 1.0f, 0, 0.0f, 0.5f };
    Net::GainInputs inputs;
    float activity = 0.0f;
};

float db(float gain)
{
    return 20.0f * std::log10(gain);
}

// The subtraction per bin with a fixed estimate of a tenth of the held power
// at a low bin (scale 12 in Live): the floor in Live, almost nothing when
// linked, and unity with no estimate.
TEST(BandHistoryGain, PowerSubtractionPerVariant)
{
    struct Case
    {
        const char* name;
        float estimateShare;
        int linkedMics;
        float expectedDb;
        float tolerance;
    };
    const Case cases[] {
        { "Live, no estimate", 0.0f, 0, 0.0f, 1e-6f },
        { "Live, floor with both blends at 0", 0.1f, 0, -4.0f, 0.01f },
        { "Live linked", 0.1f, 2, 10.0f * std::log10(0.985f), 0.01f },
    };
    for (const Case& c : cases)
    {
        GainFixture f;
        f.inputs.liveLinkedMics = c.linkedMics;
        std::fill(f.net.binEstimate.begin(), f.net.binEstimate.end(), c.estimateShare * 1e-3f);
        f.hops(2000);
        EXPECT_NEAR(db(f.net.bandHistoryGain[20]), c.expectedDb, c.tolerance) << c.name;
        EXPECT_EQ(f.net.bandHistoryGain[0], 1.0f) << c.name;
        EXPECT_EQ(f.net.bandHistoryGain[1], 1.0f) << c.name;
        EXPECT_EQ(f.net.bandHistoryGain[512], 1.0f) << c.name;
        EXPECT_NEAR(f.net.bandHistoryRatio[20], c.estimateShare, 1e-5f) << c.name;
    }
}

TEST(BandHistoryGain, AmountZeroLeavesEverythingAsItIs)
{
    GainFixture f;
    f.config.amount = 0.0f;
    std::fill(f.net.binEstimate.begin(), f.net.binEstimate.end(), 1e-4f);
    f.inputs.liveLinkedMics = 3;
    f.hops(100);
    EXPECT_EQ(f.net.bandHistoryGain[20], 1.0f);
    EXPECT_FALSE(f.net.isLinked); // the variant check waits for an amount
}

// Ensemble: the feedback activity keeps the subtraction up at a tiny Clean,
// and a not-a-number there recovers instead of silencing the instance.
TEST(BandHistoryGain, FeedbackActivityRaisesTheAmountAndRecoversFromNaN)
{
    GainFixture f;
    f.config = { 0.0001f, 1, 1.0f, 0.5f };
    std::fill(f.net.binEstimate.begin(), f.net.binEstimate.end(), 0.1f * 1e-3f);
    f.inputs.armTimer = 10.0f;
    f.hops(1); // the Ensemble switch resets the network, estimate included
    EXPECT_EQ(f.net.isEnsemble, 1);
    std::fill(f.net.binEstimate.begin(), f.net.binEstimate.end(), 0.1f * 1e-3f);
    f.hops(500);
    EXPECT_GT(f.activity, 0.99f);
    // Scale 4 below 5.5 kHz: q = 0.38, g = sqrt(0.62) at full activity.
    EXPECT_NEAR(f.net.bandHistoryGain[20], std::sqrt(0.62f), 0.01f);

    f.activity = std::numeric_limits<float>::quiet_NaN();
    f.hops(1);
    EXPECT_TRUE(std::isfinite(f.activity));
    for (float g : f.net.bandHistoryGain)
        ASSERT_TRUE(std::isfinite(g));

    // Output gate closed: the target is 0, the activity falls over seconds.
    f.config.engineActive = 0.0f;
    f.hops(3000);
    EXPECT_LT(f.activity, 0.2f);
}

TEST(BandHistoryGain, LinkChangeClearsTheNetworkInLiveOnly)
{
    for (int ensemble : { 0, 1 })
    {
        GainFixture f;
        f.config.ensemble = ensemble;
        f.hops(1);
        f.net.gruState.fill(0.5f);
        f.net.lagWeights.fill(0.5f);
        std::fill(f.net.binEstimate.begin(), f.net.binEstimate.end(), 1e-5f);
        const float* before = f.net.activeWeights;
        f.inputs.liveLinkedMics = 2;
        f.hops(1);
        EXPECT_TRUE(f.net.isLinked);
        EXPECT_EQ(f.net.binEstimate[100], 1e-5f);
        if (ensemble == 0)
        {
            EXPECT_EQ(f.net.activeWeights, f.linked.data());
            EXPECT_EQ(f.net.gruState[10], 0.0f);
            EXPECT_EQ(f.net.lagWeights[10], 0.0f);
        }
        else
        {
            EXPECT_EQ(f.net.activeWeights, before);
            EXPECT_EQ(f.net.activeWeights, f.ensemble.data());
            EXPECT_EQ(f.net.gruState[10], 0.5f);
        }
    }
}
} // namespace
} // namespace quillane
