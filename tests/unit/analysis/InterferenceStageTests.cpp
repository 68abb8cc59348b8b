/*
 * Feeds rendered noise bursts through a real spectrum analysis into the interference stage, then
 * checks what the stage leaves in the test's vectors and in its decay model. The fixture owns all
 * the parts: a hop analyses samples, lets the stage estimate through a view of the vectors, then
 * updates the room decay from the same spectrum. The tests look at allocations, the state after a
 * reset, measured against fixed decay times, and hops that are held or not finite. Both objects
 * need prepare before the first hop, which the fixture's constructor sees to.
 */
#include "analysis/InterferenceStage.h"

#include "AllocationCounter.h"
#include "DecayingNoise.h"
#include "InterferenceVectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillane
{
namespace
{
using namespace quillane::testing;

struct StageFixture : ::testing::Test
{
    StageFixture()
    {
        analysis.prepare(testFftSize, testHopSize, testRate);
        stage.prepare(testRate, testFftSize, testHopSize);
    }

    // Starts from the vectors' view and swaps in the two spectra of the analysis, so the stage
    // works on the current powers while its estimates land in the vectors the tests inspect.
    InterferenceView view()
    {
        InterferenceView v = vectors.view();
        v.powerSpectrum = analysis.powerSpectrum();
        v.smoothedPower = analysis.smoothedPower();
        return v;
    }

    // One hop of the engine's order: spectrum, stage 10, stage 13, and the
    // decay model on every 16th hop.
    void hop(std::span<const float> samples, const DecayCurveConfig& decay)
    {
        analysis.processHop(samples);
        stage.estimate(view(), SuppressionConfig {}, false, vectors.suppressionGain, vectors.netGain);
        stage.updateRoomDecay(analysis.powerSpectrum(), decay);
        // The count is raised before it is tested, so the first refresh follows hop 16. A stage
        // reset does not clear it, so a second run within one test carries on from the earlier
        // count.
        if (++hopCount % 16 == 0)
            stage.refreshDecayCurve(decay);
    }

    SpectrumAnalysis analysis;
    InterferenceStage stage;
    InterferenceVectors vectors { testFftSize / 2 + 1 };
    int hopCount = 0;
};

TEST_F(StageFixture, HopsAndResetsAllocateNothing)
{
    DecayingBursts bursts;
    const auto signal = bursts.render(1.0);
    const DecayCurveConfig decay {};
    // A last piece shorter than a hop is left out, so subspan stays within the signal.
    for (std::size_t start = 0; start + testHopSize <= signal.size(); start += testHopSize)
    {
        // A new probe for each hop keeps the rendering above out of the count and lets the message
        // name the first hop that allocates.
        AllocationProbe probe;
        hop(std::span<const float>(signal).subspan(start, testHopSize), decay);
        ASSERT_EQ(probe.allocations(), 0) << "hop at " << start;
    }
    AllocationProbe probe;
    const InterferenceView v = view();
    stage.reset(decay, &v);
    EXPECT_EQ(probe.allocations(), 0);
}

TEST_F(StageFixture, FullResetModelsTheStartRoom)
{
    struct Case
    {
        float strengthAmount;
        float seconds; // every band after the reset, and the meter
    };
    const Case cases[] = { { 0.0f, 1.0f }, { 0.5f, 0.5f } };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.strengthAmount);
        DecayCurveConfig decay;
        decay.strengthAmount = c.strengthAmount;
        // Filled with a non-zero value, so that the zero checked below can only come from the
        // reset writing through the view.
        std::fill(vectors.reverbEstimateA.begin(), vectors.reverbEstimateA.end(), 5.0f);
        const InterferenceView v = view();
        stage.reset(decay, &v);
        EXPECT_EQ(vectors.reverbEstimateA[10], 0.0f);
        EXPECT_FLOAT_EQ(stage.decayCurve.t60Seconds, c.seconds);
        for (float seconds : stage.roomDecayEstimator.bandDecaySeconds)
            EXPECT_EQ(seconds, c.seconds);
        // The factor is per hop and for power: 13.815511 is ln(1e6), so over c.seconds the hops
        // multiply to exp(-13.815511) = 1e-6, a fall of 60 dB.
        EXPECT_FLOAT_EQ(stage.decayCurve.reverbDecayPerHop[100], std::exp(-13.815511f * testHopSeconds / c.seconds));
    }
}

// Bursts in a 0.5 s room: the measured model follows them within a few
// seconds; with the fixed profile on, the estimator rests and the model holds.
TEST_F(StageFixture, DecayModelFollowsTheRoomUnlessFixed)
{
    DecayingBursts bursts;
    bursts.t60Seconds = 0.5f;
    const auto signal = bursts.render(5.0);
    for (const float strengthAmount : { 0.0f, 1.5f })
    {
        SCOPED_TRACE(strengthAmount);
        DecayCurveConfig decay;
        decay.strengthAmount = strengthAmount;
        const InterferenceView v = view();
        // Without this the second run would begin with the spectrum history of the first.
        analysis.reset();
        stage.reset(decay, &v);
        for (std::size_t start = 0; start + testHopSize <= signal.size(); start += testHopSize)
            hop(std::span<const float>(signal).subspan(start, testHopSize), decay);
        // A strengthAmount above 0 is itself the decay time in seconds, so 1.5 has to hold
        // although the bursts decay in 0.5 s.
        const float expected = strengthAmount > 0.0f ? strengthAmount : 0.5f;
        // A difference of logs bounds a ratio: within ln(1.1) means 0.455 to 0.55 s around 0.5 s,
        // and 1.36 to 1.65 s around 1.5 s.
        EXPECT_NEAR(std::log(stage.decayCurve.t60Seconds), std::log(expected), std::log(1.1f));
        EXPECT_NEAR(std::log(stage.decayCurve.decayTimeBins[200]), std::log(expected), std::log(1.1f));
    }
}
} // namespace
} // namespace quillane

namespace quillane
{
namespace
{
using namespace quillane::testing;

TEST_F(StageFixture, NonFinitePowersResetTheStageAndHeldHopsLeaveItAlone)
{
    DecayingBursts bursts;
    const auto signal = bursts.render(0.5);
    const DecayCurveConfig decay {};
    for (std::size_t start = 0; start + testHopSize <= signal.size(); start += testHopSize)
        hop(std::span<const float>(signal).subspan(start, testHopSize), decay);

    // A held hop: estimates, gains and the room estimate stay as they were.
    const auto noise = vectors.noiseEstimate;
    const auto gain = vectors.suppressionGain;
    // observeHop has to come before estimate, because its flags decide whether the estimate that
    // follows may change the vectors.
    stage.observeHop(true, true, decay, view());
    stage.estimate(view(), SuppressionConfig {}, false, vectors.suppressionGain, vectors.netGain);
    EXPECT_EQ(vectors.noiseEstimate, noise);
    EXPECT_EQ(vectors.suppressionGain, gain);

    // Poisoned estimates, then a hop whose powers are not finite: everything
    // back to its reset value, and that hop estimates nothing.
    std::fill(vectors.noiseEstimate.begin(), vectors.noiseEstimate.end(), std::numeric_limits<float>::infinity());
    std::fill(vectors.reverbEstimateA.begin(), vectors.reverbEstimateA.end(), std::numeric_limits<float>::quiet_NaN());
    stage.observeHop(false, false, decay, view());
    stage.estimate(view(), SuppressionConfig {}, false, vectors.suppressionGain, vectors.netGain);
    for (std::size_t k = 0; k < vectors.noiseEstimate.size(); ++k)
    {
        // These are the start values InterferenceVectors gives the two vectors, so no infinity or
        // NaN is left in a bin.
        ASSERT_EQ(vectors.noiseEstimate[k], 1e-10f) << k;
        ASSERT_EQ(vectors.reverbEstimateA[k], 0.0f) << k;
    }

    // The next ordinary hop estimates again.
    stage.observeHop(true, false, decay, view());
    hop(std::span<const float>(signal).subspan(0, testHopSize), decay);
    EXPECT_NE(vectors.noiseEstimate[10], 1e-10f);
}
} // namespace
} // namespace quillane
