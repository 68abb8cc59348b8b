#include "analysis/ReverbEstimator.h"

#include "analysis/DecayCurve.h"
#include "InterferenceVectors.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace quillane
{
namespace
{
using testing::InterferenceVectors;

constexpr int numBins = 513;
constexpr float hopSeconds = 64.0f / 48000.0f;

struct ReverbFixture : ::testing::Test
{
    ReverbFixture()
    {
        estimator.prepare(numBins, hopSeconds);
        curve.prepare(numBins, 46.875f, hopSeconds, estimator.getLateDelayHops(), estimator.getEarlyDelayHops());
        const std::array<float, 7> oneSecond { 1, 1, 1, 1, 1, 1, 1 };
        updateDecayCurve(curve, oneSecond, DecayCurveConfig {});
    }

    // One hop with the suppression passing everything.
    void hop()
    {
        estimator.estimate(vectors.view(), curve);
        estimator.learnDecayRatio(vectors.view(), vectors.suppressionGain);
    }

    ReverbEstimator estimator;
    DecayCurve curve;
    InterferenceVectors vectors { numBins };
};

TEST_F(ReverbFixture, ImpulseArrivesAfterTheDelaysWithTheModelFactors)
{
    ASSERT_EQ(estimator.getLateDelayHops(), 30);
    ASSERT_EQ(estimator.getEarlyDelayHops(), 9);
    const int bin = 40;
    const float a = curve.reverbDecayPerHop[bin];
    const float impulse = 1000.0f;

    std::array<float, 40> late {};
    std::array<float, 40> early {};
    for (int n = 0; n < 40; ++n)
    {
        vectors.powerSpectrum[bin] = n == 0 ? impulse : 0.0f;
        hop();
        late[n] = vectors.reverbEstimateA[bin];
        early[n] = vectors.reverbEstimateB[bin];
    }

    // Hop 0 stores the impulse; the early estimate takes it D + 1 = 10 hops
    // later, the late one L + 1 = 31 hops later, then both decay by a per hop.
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(early[n], 0.0f) << n;
    for (int n = 0; n < 31; ++n)
        EXPECT_EQ(late[n], 0.0f) << n;
    EXPECT_NEAR(early[10], (1.0f - a) * std::pow(a, 9.0f) * impulse, 1e-4f);
    EXPECT_NEAR(late[31], (1.0f - a) * std::pow(a, 30.0f) * impulse, 1e-4f);
    EXPECT_NEAR(early[11], a * early[10], 1e-5f);
    EXPECT_NEAR(late[39], std::pow(a, 8.0f) * late[31], 1e-5f);
}

TEST_F(ReverbFixture, SteadyInputSettlesAtTheDelayedDecay)
{
    const float power = 50.0f;
    std::fill(vectors.powerSpectrum.begin(), vectors.powerSpectrum.end(), power);
    for (int n = 0; n < 3000; ++n)
        hop();
    // Nothing is cut, so the decay ratio stays 1 and the estimates hold the
    // part of a hop L (or D) hops back that the model keeps: a^L and a^D.
    for (int k = 0; k < numBins; k += 64)
    {
        const float a = curve.reverbDecayPerHop[k];
        EXPECT_NEAR(vectors.reverbEstimateA[k] / power, std::pow(a, 30.0f), 1e-4f);
        EXPECT_NEAR(vectors.reverbEstimateB[k] / power, std::pow(a, 9.0f), 1e-4f);
        EXPECT_EQ(estimator.getDecayRatio()[k], 1.0f);
    }
    EXPECT_NEAR(10.0f * std::log10(vectors.reverbEstimateA[64] / power), -2.40f, 0.01f);
}

TEST_F(ReverbFixture, NoiseEstimateFollowsOnlyExplainedPower)
{
    // Bin 10: power within 3 dB of the floor, followed with 0.6 s.
    // Bin 20: power 20 dB over everything: the estimate only creeps up from
    // the floor, by 0.5 dB per second.
    const float floor = 1.0f;
    std::fill(vectors.noiseFloor.begin(), vectors.noiseFloor.end(), floor);
    vectors.smoothedPower[10] = 1.5f * floor;
    vectors.smoothedPower[20] = 100.0f * floor;
    const int hopsPerSecond = 750;
    for (int n = 0; n < 4 * hopsPerSecond; ++n)
    {
        estimator.estimate(vectors.view(), curve);
        ASSERT_GE(vectors.noiseEstimate[10], floor);
        ASSERT_GE(vectors.noiseEstimate[20], floor);
    }
    // The growth acts on every hop, tracking or not, so the tracked estimate
    // settles about 0.3 dB over the power: g (1 - beta) / (1 - g beta).
    EXPECT_NEAR(10.0f * std::log10(vectors.noiseEstimate[10] / 1.5f), 0.31f, 0.03f);
    EXPECT_NEAR(10.0f * std::log10(vectors.noiseEstimate[20] / floor), 2.0f, 0.01f);
}

TEST_F(ReverbFixture, FastPowerAndItsSpread)
{
    vectors.powerSpectrum[0] = 12.0f;
    vectors.powerSpectrum[100] = 12.0f;
    estimator.estimate(vectors.view(), curve);
    const float phi = std::exp(-hopSeconds / 0.006f);
    const float fast = phi * 1e-10f + (1.0f - phi) * 12.0f;
    EXPECT_FLOAT_EQ(vectors.fastPower[100], fast);
    // 1/12, 1/4, 1/3, 1/4, 1/12 across bins; at the edge the clamped taps fold in.
    const std::array<float, 5> weights { 1.0f / 12, 0.25f, 1.0f / 3, 0.25f, 1.0f / 12 };
    for (int d = -2; d <= 2; ++d)
        EXPECT_NEAR(vectors.fastPowerSpread[100 + d], weights[d + 2] * fast, 1e-5f);
    EXPECT_NEAR(vectors.fastPowerSpread[0], (2.0f / 3.0f) * fast, 1e-5f);
    EXPECT_NEAR(vectors.fastPowerSpread[2], (1.0f / 12.0f) * fast, 1e-5f);
}

TEST_F(ReverbFixture, DecayRatioLearnsOnlyFromCutDecayingBinsAndStaysInRange)
{
    struct Bin
    {
        int bin;
        float gain;
        float lastSmoothed; // smoothed power of the hop before
        float power;
        float reverb;
        float expectedLogRatio; // after one hop
    };
    // smoothedPower 10 and noiseFloor 1 in every bin: the observed ratio is
    // (10 - 1) / reverb.
    const Bin bins[] = {
        { 100, 0.1f, 20.0f, 10.0f, 0.9f, 0.002f * std::log(10.0f) }, // a candidate
        { 101, 0.1f, 20.0f, 10.0f, 9e6f, 0.002f * std::log(0.001f) }, // ratio clamped to 0.001
        { 102, 0.5f, 20.0f, 10.0f, 0.9f, 0.0f },                    // cut only 6 dB
        { 103, 0.1f, 5.0f, 10.0f, 0.9f, 0.0f },                     // rising
        { 104, 0.1f, 20.0f, 4.0f, 0.9f, 0.0f },                     // power not above 4 x floor
    };
    std::fill(vectors.smoothedPower.begin(), vectors.smoothedPower.end(), 20.0f);
    estimator.learnDecayRatio(vectors.view(), vectors.suppressionGain); // sets the previous smoothed power
    for (const Bin& b : bins)
        vectors.smoothedPower[b.bin] = b.lastSmoothed;
    estimator.learnDecayRatio(vectors.view(), vectors.suppressionGain);

    std::fill(vectors.smoothedPower.begin(), vectors.smoothedPower.end(), 10.0f);
    std::fill(vectors.noiseFloor.begin(), vectors.noiseFloor.end(), 1.0f);
    for (const Bin& b : bins)
    {
        vectors.suppressionGain[b.bin] = b.gain;
        vectors.powerSpectrum[b.bin] = b.power;
        vectors.reverbEstimateA[b.bin] = b.reverb;
    }
    estimator.learnDecayRatio(vectors.view(), vectors.suppressionGain);
    for (const Bin& b : bins)
        EXPECT_NEAR(std::log(estimator.getDecayRatio()[b.bin]), b.expectedLogRatio, 1e-5f) << b.bin;
    EXPECT_EQ(estimator.getDecayRatio()[200], 1.0f);

    // Held in a decay for long, the ratio stops at 10 and at 10^-1.5.
    for (int n = 0; n < 3000; ++n)
    {
        std::fill(vectors.smoothedPower.begin(), vectors.smoothedPower.end(), 20.0f);
        estimator.learnDecayRatio(vectors.view(), vectors.suppressionGain);
        std::fill(vectors.smoothedPower.begin(), vectors.smoothedPower.end(), 10.0f);
        estimator.learnDecayRatio(vectors.view(), vectors.suppressionGain);
    }
    EXPECT_NEAR(estimator.getDecayRatio()[100], 10.0f, 1e-4f);
    EXPECT_NEAR(estimator.getDecayRatio()[101], std::pow(10.0f, -1.5f), 1e-6f);
    EXPECT_EQ(estimator.getDecayRatio()[102], 1.0f);

    estimator.reset();
    EXPECT_EQ(estimator.getDecayRatio()[100], 1.0f);
}

TEST_F(ReverbFixture, ResetViewSetsTheEngineVectors)
{
    std::fill(vectors.reverbEstimateA.begin(), vectors.reverbEstimateA.end(), 3.0f);
    std::fill(vectors.noiseEstimate.begin(), vectors.noiseEstimate.end(), 3.0f);
    ReverbEstimator::resetView(vectors.view());
    EXPECT_EQ(vectors.reverbEstimateA[7], 0.0f);
    EXPECT_EQ(vectors.reverbEstimateB[7], 0.0f);
    EXPECT_EQ(vectors.noiseEstimate[7], 1e-10f);
    EXPECT_EQ(vectors.noiseFloor[7], 1e-10f);
    EXPECT_EQ(vectors.fastPower[7], 1e-10f);
}
} // namespace
} // namespace quillane
