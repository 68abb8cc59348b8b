/*
 * Checks the features that the stage forms from per-bin powers, estimates, gains and decay times.
 * Each test fills the fixture's vectors, often one band at a time, and passes them in through
 * inputs(). The stage adds up two hops and forms its features on the second, so step() makes two
 * calls and the tests then read the flat feature array. Pending sums and the previous band levels
 * carry over between calls, so the order of hops within a test matters.
 */
#include "analysis/MaskFeatureStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quillane
{
namespace
{
// 1024 / 2 + 1 bins, to match the FFT size given to the grid below.
constexpr int numBins = 513;

struct MaskFeatures : ::testing::Test
{
    MaskFeatures()
    {
        grid.prepare(48000.0, 1024);
        stage.prepare(grid, 48000.0, 64);
    }

    MaskFeatureInputs inputs()
    {
        // Matched by position: floor comes before noise, and since both are float vectors a swap
        // would compile and only show in the feature values.
        return { power, reverbA, reverbB, floor, noise, suppression, ringScore, decay };
    }

    // Two hops of the same vectors: one model step.
    void step()
    {
        // Has to start with no hop pending; after a lone addHop the two expected results would be
        // the other way round.
        EXPECT_FALSE(stage.addHop(inputs()));
        EXPECT_TRUE(stage.addHop(inputs()));
    }

    void fillBand(std::vector<float>& v, int band, float value)
    {
        // The upper edge belongs to the next band, so fills of neighbouring bands do not overlap.
        for (int i = grid.edges()[band]; i < grid.edges()[band + 1]; ++i)
            v[static_cast<std::size_t>(i)] = value;
    }

    // An index is the start of a block from maskFeature plus the band or decay entry, as in
    // levelChange + 5.
    float feature(int index) const { return stage.features[static_cast<std::size_t>(index)]; }

    BandGrid grid;
    MaskFeatureStage stage;
    std::vector<float> power = std::vector<float>(numBins, 0.0f);
    std::vector<float> reverbA = std::vector<float>(numBins, 0.0f);
    std::vector<float> reverbB = std::vector<float>(numBins, 0.0f);
    std::vector<float> floor = std::vector<float>(numBins, 0.0f);
    std::vector<float> noise = std::vector<float>(numBins, 0.0f);
    std::vector<float> suppression = std::vector<float>(numBins, 1.0f);
    std::vector<float> ringScore = std::vector<float>(numBins, 0.0f);
    std::array<float, 7> decay { 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f };
};

TEST_F(MaskFeatures, FormedOnlyOnEverySecondHopFromTheSumsOfBoth)
{
    std::fill(power.begin(), power.end(), 1.0f);
    step();
    const auto first = stage.features;
    // An off hop keeps the features, whatever it adds.
    std::fill(power.begin(), power.end(), 100.0f);
    EXPECT_FALSE(stage.addHop(inputs()));
    EXPECT_EQ(stage.features, first);
    // The step's sums hold both hops: 1 + 100 per bin in each band.
    std::fill(power.begin(), power.end(), 1.0f);
    // The 100 of the off hop is still pending; this hop adds its 1 and closes the step.
    EXPECT_TRUE(stage.addHop(inputs()));
    const float band5 = static_cast<float>(grid.edges()[6] - grid.edges()[5]);
    EXPECT_FLOAT_EQ(stage.lastBandPower[5], 101.0f * band5);
    // The step before held 1 + 1 per bin, so the band width cancels and the change is 10
    // log10(50.5), about 17 dB, which the 30 dB clamp does not touch.
    EXPECT_NEAR(feature(maskFeature::levelChange + 5), 10.0f * std::log10(101.0f / 2.0f), 1e-3f);
}

TEST_F(MaskFeatures, SilenceGivesNeutralFeatures)
{
    std::fill(suppression.begin(), suppression.end(), 1.0f);
    for (int s = 0; s < 3; ++s)
        step();
    for (int k = 0; k < 32; ++k)
    {
        EXPECT_EQ(feature(maskFeature::bandLevel + k), 0.0f);
        EXPECT_EQ(feature(maskFeature::againstReverbA + k), 0.0f);
        EXPECT_EQ(feature(maskFeature::againstNoiseEstimate + k), 0.0f);
        EXPECT_EQ(feature(maskFeature::againstNoiseFloor + k), 0.0f);
        EXPECT_EQ(feature(maskFeature::againstReverbB + k), 0.0f);
        EXPECT_NEAR(feature(maskFeature::suppressionLevel + k), 0.0f, 1e-5f);
        EXPECT_NEAR(feature(maskFeature::flatness + k), 0.0f, 1e-3f);
        EXPECT_EQ(feature(maskFeature::ringScore + k), 0.0f);
    }
    // The peak started at -100 dB and falls 6 dB per second toward -200.
    EXPECT_NEAR(feature(maskFeature::totalAgainstPeak), -80.0f, 1e-4f);
    // Silence is the case where logs and ratios of zero sums could turn into infinities or NaNs.
    for (float f : stage.features)
        EXPECT_TRUE(std::isfinite(f));
}

// The clamps of the layout, one case per row.
TEST_F(MaskFeatures, ClampsOfTheLayout)
{
    // Band 3 sits 90 dB under the rest; band 7 under its reverberation and
    // noise by far; band 9 far above them.
    std::fill(power.begin(), power.end(), 1.0f);
    fillBand(power, 3, 1e-9f);
    // A power of 1 against 1e6 is -60 dB, past the lower limit of -20 dB; the 1e-9 used for band 9
    // gives +90 dB, past the upper limit of 50 dB.
    fillBand(reverbA, 7, 1e6f);
    fillBand(reverbB, 7, 1e6f);
    fillBand(noise, 7, 1e6f);
    fillBand(floor, 7, 1e6f);
    fillBand(reverbA, 9, 1e-9f);
    fillBand(reverbB, 9, 1e-9f);
    fillBand(noise, 9, 1e-9f);
    fillBand(floor, 9, 1e-9f);
    // As an amplitude gain 1e-4 is -80 dB, which goes past the -50 dB limit.
    fillBand(suppression, 11, 1e-4f);
    fillBand(ringScore, 12, 3.0f);
    // The feature is the natural log of the time, floored at 0.05 s: the entries 0, 0.01, 0.05 and
    // -1 all give ln(0.05) = -2.9957, and 1 s gives 0.
    decay = { 0.0f, 0.01f, 0.05f, 1.0f, 2.0f, 0.3f, -1.0f };
    step();

    struct Case
    {
        const char* what;
        int index;
        float expected;
    } cases[] = {
        { "a band 80 dB or more under the total", maskFeature::bandLevel + 3, -80.0f },
        { "level against reverberation A, low clamp", maskFeature::againstReverbA + 7, -20.0f },
        { "level against the noise estimate, low clamp", maskFeature::againstNoiseEstimate + 7, -20.0f },
        { "level against the noise floor, low clamp", maskFeature::againstNoiseFloor + 7, -20.0f },
        { "level against reverberation B, low clamp", maskFeature::againstReverbB + 7, -20.0f },
        { "level against reverberation A, high clamp", maskFeature::againstReverbA + 9, 50.0f },
        { "level against reverberation B, high clamp", maskFeature::againstReverbB + 9, 50.0f },
        { "suppression level, low clamp", maskFeature::suppressionLevel + 11, -50.0f },
        { "first level change against -100 dB", maskFeature::levelChange + 9, 30.0f },
        { "decay time 0", maskFeature::decayTime + 0, -2.9957323f },
        { "decay time under 0.05 s", maskFeature::decayTime + 1, -2.9957323f },
        { "decay time 0.05 s", maskFeature::decayTime + 2, -2.9957323f },
        { "decay time 1 s", maskFeature::decayTime + 3, 0.0f },
        { "negative decay time", maskFeature::decayTime + 6, -2.9957323f },
        { "ring score", maskFeature::ringScore + 12, std::log(4.0f) },
    };
    for (const auto& c : cases)
        EXPECT_NEAR(feature(c.index), c.expected, 1e-4f) << c.what;

    // A jump of more than 30 dB between steps, and a fall of more than 30 dB.
    fillBand(power, 3, 1e6f);
    fillBand(power, 9, 1e-9f);
    step();
    // Band 3 rises from 1e-9 to 1e6 per bin, +150 dB, and band 9 drops from 1 to 1e-9, -90 dB.
    // Both end on the limit itself, so the comparison can be exact.
    EXPECT_EQ(feature(maskFeature::levelChange + 3), 30.0f);
    EXPECT_EQ(feature(maskFeature::levelChange + 9), -30.0f);
}

TEST_F(MaskFeatures, FlatnessIsZeroForAFlatBandAndNegativeForOneLine)
{
    std::fill(power.begin(), power.end(), 1.0f);
    fillBand(power, 20, 1e-6f);
    // The first bin of band 20 now stands 60 dB above the rest of its band, while band 19 next to
    // it stays flat.
    power[static_cast<std::size_t>(grid.edges()[20])] = 1.0f;
    step();
    EXPECT_NEAR(feature(maskFeature::flatness + 19), 0.0f, 1e-4f);
    EXPECT_LT(feature(maskFeature::flatness + 20), -20.0f);
    EXPECT_GE(feature(maskFeature::flatness + 20), -30.0f);
}

TEST_F(MaskFeatures, ResetStartsAStepAfresh)
{
    std::fill(power.begin(), power.end(), 1.0f);
    EXPECT_FALSE(stage.addHop(inputs()));
    // Drops the half-finished step; had the first hop survived, the next addHop would complete a
    // step and return true.
    stage.reset();
    EXPECT_FALSE(stage.addHop(inputs()));
    EXPECT_TRUE(stage.addHop(inputs()));
    // The first step after a reset is compared with -100 dB, so a band of ones rises by over 100
    // dB and is cut to 30.
    EXPECT_EQ(feature(maskFeature::levelChange + 4), 30.0f);
}
} // namespace
} // namespace quillane
