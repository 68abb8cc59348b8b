/*
 * Checks how seven band decay times in seconds become decay factors for every bin. Each curve is
 * prepared with 513 bins and delays of 30 and 9 hops, then updated from band times and a config,
 * after which the tests read the seconds per bin, the factors per hop and the summary times. The
 * hop duration links the parts: the first test derives both delays from it, and the expected
 * exponentials use it again.
 */
#include "analysis/DecayCurve.h"

#include "analysis/InterferenceTiming.h"
#include "dsp/EngineSettings.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace quillane
{
namespace
{
constexpr float binHz = 46.875f;
constexpr float hopSeconds = 64.0f / 48000.0f;
constexpr int numBins = 513;

DecayCurve preparedCurve()
{
    DecayCurve curve;
    curve.prepare(numBins, binHz, hopSeconds, 30, 9);
    return curve;
}

TEST(DecayCurve, DelaysAndWindowsFollowTheHop)
{
    struct Case
    {
        double rate;
        int hop;
        int late, early, subWindow;
    };
    const Case cases[] = { { 48000.0, 64, 30, 9, 140 }, { 96000.0, 128, 30, 9, 140 }, { 48000.0, 960, 2, 1, 9 } };
    for (const Case& c : cases)
    {
        // 128 samples at 96 kHz last 1.333 ms, as 64 do at 48 kHz, so both rows expect the same
        // counts. At a 20 ms hop the late delay of 2 hops spans 40 ms, and the early delay is
        // still one hop, not zero.
        const auto hop = static_cast<float>(c.hop / c.rate);
        const int32_t late = lateDelayHopsFor(hop);
        EXPECT_EQ(late, c.late);
        EXPECT_EQ(earlyDelayHopsFor(hop, late), c.early);
        EXPECT_EQ(subWindowHopsFor(hop), c.subWindow);
    }
}

TEST(DecayCurve, OneSecondRoomGivesOneFactorEverywhere)
{
    DecayCurve curve = preparedCurve();
    const std::array<float, 7> bands { 1, 1, 1, 1, 1, 1, 1 };
    updateDecayCurve(curve, bands, DecayCurveConfig {});

    // 13.815511 is 6 ln 10, a power drop of 60 dB in one decay time. For 1 s and this hop, a is
    // about 0.9818, its 30th power 0.575 and its 9th 0.847.
    const float a = std::exp(-13.815511f * hopSeconds);
    for (int k = 0; k < numBins; ++k)
    {
        ASSERT_FLOAT_EQ(curve.decayTimeBins[k], 1.0f);
        ASSERT_FLOAT_EQ(curve.reverbDecayPerHop[k], a);
        ASSERT_NEAR(curve.reverbDecayA[k], std::pow(static_cast<double>(a), 30), 1e-5);
        ASSERT_NEAR(curve.reverbDecayB[k], std::pow(static_cast<double>(a), 9), 1e-6);
    }
    EXPECT_FLOAT_EQ(curve.t60Seconds, 1.0f);
    for (float seconds : curve.bandDecayTimes)
        EXPECT_FLOAT_EQ(seconds, 1.0f);
}

TEST(DecayCurve, InterpolatesInLogFrequencyAndClamps)
{
    const std::array<float, 7> bands { 0.4f, 0.5f, 0.7f, 0.8f, 1.2f, 1.6f, 2.0f };
    struct Case
    {
        int bin;
        float seconds;
    };
    // The subtracted constants are base-2 logs of about 502, 997 and 1980 Hz. Bin 20 is at 937.5
    // Hz, 0.91 of the way from the first to the second, which gives about 0.791 s.
    const Case cases[] = {
        { 0, 0.4f }, // floored at 20 Hz, below the first centre
        { 2, 0.4f }, // 93.75 Hz
        { 20, 0.7f + 0.1f * (std::log2(937.5f) - 8.9716749f) / (9.9614429f - 8.9716749f) },
        { 32, 0.8f + 0.4f * (std::log2(1500.0f) - 9.9614429f) / (10.951211f - 9.9614429f) },
        { 169, 2.0f }, // 7921.9 Hz, above the last centre
        { 512, 2.0f },
    };
    DecayCurve curve = preparedCurve();
    updateDecayCurve(curve, bands, DecayCurveConfig {});
    for (const Case& c : cases)
        EXPECT_NEAR(curve.decayTimeBins[c.bin], c.seconds, 1e-5f) << "bin " << c.bin;
    for (int k = 1; k < numBins; ++k)
        ASSERT_GE(curve.decayTimeBins[k], curve.decayTimeBins[k - 1]);
    // This equals the mean of the fourth and fifth times, 0.8 and 1.2; all seven would average
    // about 1.03.
    EXPECT_FLOAT_EQ(curve.t60Seconds, 1.0f);

    // Times beyond 0.1 .. 10 s are clamped before the exponential; the
    // scale multiplies the model, the band times and the meter alike.
    const std::array<float, 7> extremes { 0.01f, 0.01f, 0.01f, 40.0f, 40.0f, 40.0f, 40.0f };
    DecayCurveConfig scaled;
    scaled.strengthCurveScale = 2.0f;
    updateDecayCurve(curve, extremes, scaled);
    EXPECT_FLOAT_EQ(curve.reverbDecayPerHop[0], std::exp(-13.815511f * hopSeconds / 0.1f));
    EXPECT_FLOAT_EQ(curve.reverbDecayPerHop[512], std::exp(-13.815511f * hopSeconds / 10.0f));
    EXPECT_FLOAT_EQ(curve.bandDecayTimes[0], 0.02f);
    EXPECT_FLOAT_EQ(curve.t60Seconds, 80.0f);
}

TEST(DecayCurve, FixedProfileReplacesTheMeasuredTimes)
{
    EngineSettings settings;
    settings.strengthAmount = 0.6f;
    settings.strengthCurveScale = 1.5f;
    DecayCurveConfig config;
    refreshDecayCurveConfig(config, settings);
    EXPECT_EQ(config.strengthAmount, 0.6f);
    EXPECT_EQ(config.strengthCurveScale, 1.5f);

    DecayCurve curve = preparedCurve();
    const std::array<float, 7> measured { 0.4f, 0.5f, 0.7f, 0.8f, 1.2f, 1.6f, 2.0f };
    updateDecayCurve(curve, measured, config);
    // The bins keep the unscaled 0.6 s, while the band times and t60Seconds carry the scale: 0.6 *
    // 1.5 = 0.9.
    for (int k = 0; k < numBins; ++k)
        ASSERT_FLOAT_EQ(curve.decayTimeBins[k], 0.6f);
    for (float seconds : curve.bandDecayTimes)
        EXPECT_FLOAT_EQ(seconds, 0.9f);
    EXPECT_FLOAT_EQ(curve.t60Seconds, 0.9f);
}
} // namespace
} // namespace quillane
