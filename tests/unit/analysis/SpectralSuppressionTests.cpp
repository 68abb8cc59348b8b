/*
 * Sets up flat power scenes with known ratios in dB and checks the gains that
 * spectralSuppressionGain writes for them against values worked out by hand. A call compares the
 * fast power with the weighted interference, smooths the gain over time and across neighbouring
 * bins, and scales it by a broadband term measured on the speech band. The held gains and that
 * term live in a SuppressionState that carries over from call to call, so a test must preset or
 * reset it before expecting a one-hop result. The last tests cover when the net gain is a copy of
 * the suppression gain and how settings reach the configuration.
 */
#include "analysis/SpectralSuppression.h"

#include "InterferenceVectors.h"
#include "dsp/EngineSettings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quillane
{
namespace
{
using testing::InterferenceVectors;

constexpr int numBins = 513;
// Must match the rate and hop given to prepare in the fixture: 64 / 48000 is about 1.33 ms, and
// the expected smoothing coefficients below are computed from it.
constexpr float hopSeconds = 64.0f / 48000.0f;

float dbToGain(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

struct SuppressionFixture : ::testing::Test
{
    SuppressionFixture()
    {
        suppression.prepare(48000.0, 1024, 64);
        state.prepare(numBins);
        netState.prepare(numBins);
    }

    // Interference 1 in every bin (noise only), the short-term power snrDb
    // above it, the speech band clearly above its interference unless told.
    void setScene(float snrDb, float speechBandDb = 10.0f)
    {
        std::fill(vectors.noiseEstimate.begin(), vectors.noiseEstimate.end(), 1.0f);
        std::fill(vectors.noiseFloor.begin(), vectors.noiseFloor.end(), 0.5f);
        std::fill(vectors.fastPowerSpread.begin(), vectors.fastPowerSpread.end(), std::pow(10.0f, snrDb / 10.0f));
        std::fill(vectors.smoothedPower.begin(), vectors.smoothedPower.end(), std::pow(10.0f, speechBandDb / 10.0f));
    }

    SpectralSuppression suppression;
    SuppressionState state;
    SuppressionState netState;
    InterferenceVectors vectors { numBins };
    std::vector<float> out = std::vector<float>(numBins, 0.0f);
};

TEST_F(SuppressionFixture, BroadbandRangeIsTheSpeechBand)
{
    // Bins are 46.875 Hz wide here: bin 5 lies at 234 Hz and bin 6 at 281 Hz, while bin 106 at
    // 4969 Hz is the last one below 5 kHz. The end is exclusive.
    EXPECT_EQ(suppression.getBroadbandFirstBin(), 6);
    EXPECT_EQ(suppression.getBroadbandEndBin(), 107);
    // A bin exactly at 250 Hz is not above it.
    SpectralSuppression other;
    other.prepare(51200.0, 1024, 64);
    EXPECT_EQ(other.getBroadbandFirstBin(), 6);
    EXPECT_EQ(other.getBroadbandEndBin(), 100);
}

TEST_F(SuppressionFixture, GainLawWithItsKnee)
{
    struct Case
    {
        float snrDb;
        float depthDb;
        float expectedDb;
    };
    // The cut is depth x (6 - ratio) / 6, limited to between none and the full depth: 4.5 dB at
    // depth 30 gives 30 x 1.5 / 6 = 7.5 dB.
    const Case cases[] = {
        { 20.0f, 30.0f, 0.0f },   { 6.0f, 30.0f, 0.0f },    { 4.5f, 30.0f, -7.5f }, { 3.0f, 30.0f, -15.0f },
        { 0.0f, 30.0f, -30.0f },  { -12.0f, 30.0f, -30.0f }, { 6.0f, 40.0f, 0.0f },  { 3.0f, 40.0f, -20.0f },
        { 0.0f, 40.0f, -40.0f },  { -3.0f, 40.0f, -40.0f },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.snrDb << " dB at depth " << c.depthDb);
        setScene(c.snrDb);
        // A held gain at the floor takes the new value at once.
        std::fill(state.gain.begin(), state.gain.end(), 0.0f);
        state.broadband = 1.0f;
        suppression.spectralSuppressionGain(vectors.view(), 1.0f, 1.0f, c.depthDb, 10.0f, state, out);
        for (int k = 0; k < numBins; k += 37)
            ASSERT_NEAR(20.0f * std::log10(out[k]), c.expectedDb, 1e-3f) << "bin " << k;
    }
}

TEST_F(SuppressionFixture, InterferenceWeightsReverbAndTheLargerNoise)
{
    setScene(3.0f);
    // The noise term takes the larger of the two noise estimates; reverb adds.
    std::fill(vectors.noiseEstimate.begin(), vectors.noiseEstimate.end(), 0.25f);
    std::fill(vectors.noiseFloor.begin(), vectors.noiseFloor.end(), 0.5f);
    std::fill(vectors.reverbEstimateA.begin(), vectors.reverbEstimateA.end(), 0.25f);
    std::fill(state.gain.begin(), state.gain.end(), 0.0f);
    // 1.2 x 0.25 + 1.4 x 0.5 = 1.0: 3 dB above gives half the depth.
    suppression.spectralSuppressionGain(vectors.view(), 1.2f, 1.4f, 30.0f, 10.0f, state, out);
    // Had the smaller noise estimate been taken, the interference would be 0.65 and the cut only
    // about 5.6 dB.
    EXPECT_NEAR(20.0f * std::log10(out[200]), -15.0f, 1e-3f);
}

TEST_F(SuppressionFixture, ZeroEstimatesCutNothing)
{
    // With no interference at all it is clamped to 1e-12, and even a faint
    // power stands far above it.
    std::fill(vectors.noiseEstimate.begin(), vectors.noiseEstimate.end(), 0.0f);
    std::fill(vectors.noiseFloor.begin(), vectors.noiseFloor.end(), 0.0f);
    std::fill(vectors.fastPowerSpread.begin(), vectors.fastPowerSpread.end(), 1e-10f);
    suppression.spectralSuppressionGain(vectors.view(), 1.0f, 1.0f, 30.0f, 10.0f, state, out);
    for (int k = 0; k < numBins; ++k)
        ASSERT_EQ(out[k], 1.0f);
}

TEST_F(SuppressionFixture, OneCutBinSpreadsOneTwoThreeTwoOne)
{
    setScene(20.0f);
    vectors.fastPowerSpread[100] = 1.0f; // 0 dB over its interference: the floor
    std::fill(state.gain.begin(), state.gain.end(), 0.0f);
    suppression.spectralSuppressionGain(vectors.view(), 1.0f, 1.0f, 30.0f, 10.0f, state, out);
    // The cut is about 0.968 and the weights sum to 9, so the cut bin itself comes out near 0.677,
    // its neighbour near 0.785 and the bin two away near 0.892.
    const float cut = 1.0f - dbToGain(-30.0f);
    EXPECT_NEAR(out[100], 1.0f - cut * 3.0f / 9.0f, 1e-6f);
    EXPECT_NEAR(out[99], 1.0f - cut * 2.0f / 9.0f, 1e-6f);
    EXPECT_NEAR(out[102], 1.0f - cut / 9.0f, 1e-6f);
    EXPECT_EQ(out[103], 1.0f);
}

TEST_F(SuppressionFixture, HeldGainRisesAtOnceFallsWithTwentyMilliseconds)
{
    // exp(-1.33 / 20) is about 0.9355, so one hop from a held gain of 1 towards the floor gives
    // about 0.9376.
    const float h = std::exp(-hopSeconds / 0.020f);
    const float floor = dbToGain(-30.0f);
    setScene(-10.0f); // target: the floor
    suppression.spectralSuppressionGain(vectors.view(), 1.0f, 1.0f, 30.0f, 10.0f, state, out);
    EXPECT_NEAR(out[50], h + (1.0f - h) * floor, 1e-6f);
    for (int n = 0; n < 1000; ++n)
        suppression.spectralSuppressionGain(vectors.view(), 1.0f, 1.0f, 30.0f, 10.0f, state, out);
    EXPECT_NEAR(out[50], floor, 1e-6f);
    EXPECT_GE(out[50], floor);

    setScene(10.0f);
    suppression.spectralSuppressionGain(vectors.view(), 1.0f, 1.0f, 30.0f, 10.0f, state, out);
    EXPECT_EQ(out[50], 1.0f);
}

TEST_F(SuppressionFixture, BroadbandTermFollowsTheSpeechBandRatio)
{
    const float u = std::exp(-hopSeconds / 0.12f);
    struct Case
    {
        float speechBandDb; // smoothed power over the summed interference
        float expected;     // after the first hop from 1.0
    };
    // The target is 0 dB from a ratio of 3 dB upwards and falls to -10 dB at a ratio of -3 dB,
    // where it stays. With u about 0.989, a ratio of 0 dB moves the term from 1 to about 0.9952 in
    // one hop.
    const Case cases[] = {
        { 3.0f, 1.0f },
        { 10.0f, 1.0f },
        { 0.0f, (1.0f - u) * dbToGain(-5.0f) + u },
        { -3.0f, (1.0f - u) * dbToGain(-10.0f) + u },
        { -20.0f, (1.0f - u) * dbToGain(-10.0f) + u },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.speechBandDb);
        state.reset();
        setScene(20.0f, c.speechBandDb);
        suppression.spectralSuppressionGain(vectors.view(), 1.0f, 1.0f, 30.0f, 10.0f, state, out);
        EXPECT_NEAR(state.broadband, c.expected, 1e-5f);
        // Bin 300 lies outside the speech band, which shows that the term also scales bins it is
        // not measured on. The bin's own gain is 1 at 20 dB.
        EXPECT_NEAR(out[300], c.expected, 1e-5f);
    }

    // Held low, it settles at 10^(-10/20) and recovers in one hop.
    for (int n = 0; n < 2000; ++n)
        suppression.spectralSuppressionGain(vectors.view(), 1.0f, 1.0f, 30.0f, 10.0f, state, out);
    EXPECT_NEAR(state.broadband, dbToGain(-10.0f), 1e-5f);
    setScene(20.0f, 3.0f);
    suppression.spectralSuppressionGain(vectors.view(), 1.0f, 1.0f, 30.0f, 10.0f, state, out);
    EXPECT_EQ(state.broadband, 1.0f);
}

TEST_F(SuppressionFixture, NetGainSeed)
{
    struct Case
    {
        const char* what;
        SuppressionConfig config;
        bool maskValid;
        bool copied;
    };
    const SuppressionConfig fixed {};
    const SuppressionConfig live { 1.2f, 1.2f, 40.0f, 12.0f, true };
    SuppressionConfig liveMaskOff = live;
    liveMaskOff.maskOn = false;
    // In these cases the net gain runs on its own only for the Live values without a usable mask,
    // either not yet valid or switched off; otherwise it is a copy.
    const Case cases[] = {
        { "fixed values, no mask yet", fixed, false, true },
        { "Live, no mask yet", live, false, false },
        { "Live, mask valid", live, true, true },
        { "Live, mask off", liveMaskOff, true, false },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        state.reset();
        netState.reset();
        setScene(-6.0f);
        for (int n = 0; n < 200; ++n)
            suppression.suppressAndSeed(vectors.view(), c.config, c.maskValid, state, netState,
                                        vectors.suppressionGain, vectors.netGain);
        // The suppression gain keeps its 30 dB depth even when the configuration asks for 40; only
        // a net gain run on its own reaches 40.
        EXPECT_NEAR(vectors.suppressionGain[200], dbToGain(-30.0f), 1e-5f);
        if (c.copied)
        {
            EXPECT_EQ(vectors.netGain, vectors.suppressionGain);
            EXPECT_EQ(netState.gain[200], 1.0f); // its own state never ran
        }
        else
            EXPECT_NEAR(vectors.netGain[200], dbToGain(-40.0f), 1e-5f);
    }
}

TEST(SuppressionConfig, ReadsTheNoiseFields)
{
    EngineSettings settings;
    // The four numbers differ from one another, so two fields swapped in the copy would show.
    settings.noiseWeight1 = 1.2f;
    settings.noiseWeight2 = 1.1f;
    settings.noiseDepthDb = 40.0f;
    settings.noiseSmoothing = 12.0f;
    settings.maskOn = 0;
    SuppressionConfig config;
    refreshSuppressionConfig(config, settings);
    EXPECT_EQ(config.noiseWeight1, 1.2f);
    EXPECT_EQ(config.noiseWeight2, 1.1f);
    EXPECT_EQ(config.noiseDepthDb, 40.0f);
    EXPECT_EQ(config.noiseSmoothing, 12.0f);
    EXPECT_FALSE(config.maskOn);
}
} // namespace
} // namespace quillane
