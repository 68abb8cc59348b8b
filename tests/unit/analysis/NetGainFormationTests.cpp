/*
 * Drives the net gain formation hop by hop with flat, hand-made spectra and checks the gain of
 * single bins, mostly in dB. The fixture prepares the stage and ties its vectors to the inputs, so
 * a test changes a spectrum in place and the next run sees it. The blend, the smoothed cuts and
 * the slow mask level carry from hop to hop, so tests run hundreds of hops to settle them before
 * they measure a change, and loops over cases reset the stage first.
 */
#include "analysis/NetGainFormation.h"

#include "dsp/EngineSettings.h"
#include "engine/SettingsBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quillane
{
namespace
{
constexpr int numBins = 513;
constexpr float hopSeconds = 64.0f / 48000.0f;

float dbOf(float g)
{
    return 20.0f * std::log10(g);
}

NetGainFormationConfig configFor(bool ensemble)
{
    EngineSettings settings;
    ParameterValues parameters;
    parameters.amount = 100.0f;
    parameters.group = ensemble ? 1.0f : 0.0f;
    buildEngineSettings(settings, parameters, 0);
    NetGainFormationConfig config;
    refreshNetGainFormationConfig(config, settings);
    return config;
}

struct Formation : ::testing::Test
{
    // The vectors are declared after the inputs but are already built when this body runs. Growing
    // one later could leave its input pointing at freed storage.
    Formation()
    {
        stage.prepare(numBins, hopSeconds, 48000.0, 1024);
        inputs.binMask = binMask;
        inputs.smoothedPower = power;
        inputs.reverbEstimateA = reverbA;
        inputs.reverbEstimateB = reverbB;
        inputs.noiseEstimate = noise;
        inputs.noiseFloor = floor;
    }

    void run(const NetGainFormationConfig& config, int hops = 1)
    {
        for (int h = 0; h < hops; ++h)
            stage.form(config, inputs, true, netGain);
    }

    NetGainFormation stage;
    NetGainInputs inputs;
    std::vector<float> binMask = std::vector<float>(numBins, 1.0f);
    std::vector<float> power = std::vector<float>(numBins, 1.0f);
    std::vector<float> reverbA = std::vector<float>(numBins, 0.0f);
    std::vector<float> reverbB = std::vector<float>(numBins, 0.0f);
    std::vector<float> noise = std::vector<float>(numBins, 0.0f);
    std::vector<float> floor = std::vector<float>(numBins, 0.0f);
    // Starts at 0.5, neither full pass nor floor, so a hop that leaves the gain alone can be told
    // from one that writes it.
    std::vector<float> netGain = std::vector<float>(numBins, 0.5f);
};

TEST_F(Formation, AFullMaskOnAFlatCleanSpectrumPassesAndAnEmptyOneMeetsTheFloor)
{
    const auto config = configFor(false);
    run(config, 200);
    for (float g : netGain)
        EXPECT_FLOAT_EQ(g, 1.0f);
    std::fill(binMask.begin(), binMask.end(), 0.0f);
    std::fill(noise.begin(), noise.end(), 10.0f); // every bin dominated by noise: the deepest detail cut
    run(config, 400);
    for (float g : netGain)
        EXPECT_NEAR(dbOf(g), -40.0f, 1e-3f);
}

TEST_F(Formation, TheMaskIsNotUsedBeforeItIsValid)
{
    stage.form(configFor(false), inputs, false, netGain);
    EXPECT_EQ(netGain[100], 0.5f) << "the seed stays";
    EXPECT_FLOAT_EQ(stage.netBlend, 0.01f);
}

// A bin 20 dB under a peak 3 bins away, where interference dominates, with
// the feedback stages fully engaged (netBlend 1).
struct ValleyCase
{
    const char* what;
    bool ensemble;
    int valleyBin;
    float expectedDb;
};

TEST_F(Formation, DetailCutInTheValleys)
{
    const ValleyCase cases[] = {
        { "Live", false, 100, -10.0f },
        { "Ensemble", true, 100, -9.0f },
        { "at or above 16 kHz nothing is cut", false, 400, 0.0f },
    };
    for (const auto& c : cases)
    {
        stage.reset();
        std::fill(power.begin(), power.end(), 1.0f);
        std::fill(noise.begin(), noise.end(), 0.01f);
        const auto config = configFor(c.ensemble);
        inputs.armTimer = 1.0f;
        run(config, 2000);
        EXPECT_NEAR(stage.netBlend, 1.0f, 1e-3f) << c.what;
        const auto v = static_cast<std::size_t>(c.valleyBin);
        // The noise estimate is 0.01 as well, so this bin holds nothing above its interference.
        // Bin 100 lies at 4.7 kHz, bin 400 at 18.75 kHz.
        power[v] = 0.01f;
        power[v + 3] = 1.0f;
        run(config);
        // One hop is 1.33 ms, so f = exp(-0.0222) = 0.978 and the first hop makes 2.2 % of the
        // final cut: -0.22 dB of -10 dB in Live.
        const float f = std::exp(-hopSeconds / 0.06f);
        EXPECT_NEAR(dbOf(netGain[v]), (1.0f - f) * c.expectedDb, 0.05f) << c.what << ": the 60 ms approach";
        run(config, 1000);
        EXPECT_NEAR(dbOf(netGain[v]), c.expectedDb, 0.02f) << c.what;
        // The cut deepens slowly but goes at once: with the valley filled, a single hop must bring
        // back 0 dB.
        power[v] = 1.0f;
        run(config);
        EXPECT_NEAR(dbOf(netGain[v]), 0.0f, 0.05f) << c.what << ": released at once";
    }
}

// Every bin at its interference (the Wiener term alone would cut 1.5 dB), in
// Live with no feedback activity: the term acts where the mask itself cuts a
// dB or more, or while the mask reports no voice, and fades out where the
// mask passes a voice. The mask's own level goes through the base knee.
struct WienerCase
{
    const char* what;
    float maskDb;
    bool quiet;
    float expectedDb;
};

TEST_F(Formation, TheWienerTermSparesWhatTheMaskPassesAsVoice)
{
    // Power and noise are equal, so power / (power + noise) is 0.5 and the term is -1.5 dB, a gain
    // of 0.84.
    const float wienerDb = 5.0f * std::log10(0.5f);
    // In these rows the knee turns a mask level of -x dB into -x * x / 10 dB: 1 dB gives 0.1 dB, 6
    // dB gives 3.6 dB. The Wiener weight grows with the mask's cut, half at 0.5 dB and full from 1
    // dB.
    const WienerCase cases[] = {
        { "mask passes, voice present", 0.0f, false, 0.0f },
        { "mask passes, quiet state", 0.0f, true, wienerDb },
        { "mask cuts half a dB", -0.5f, false, -0.025f + 0.5f * wienerDb },
        { "mask cuts 1 dB", -1.0f, false, -0.1f + wienerDb },
        { "mask cuts 6 dB", -6.0f, false, -3.6f + wienerDb },
    };
    const auto config = configFor(false);
    for (const auto& c : cases)
    {
        stage.reset();
        std::fill(noise.begin(), noise.end(), 1.0f);
        std::fill(binMask.begin(), binMask.end(), std::pow(10.0f, c.maskDb / 20.0f));
        inputs.maskQuiet = c.quiet;
        // Long enough for the slow mask level to reach the new mask; a dip still measured against
        // the old level would be expanded and cut deeper.
        run(config, 2000);
        EXPECT_NEAR(dbOf(netGain[100]), c.expectedDb, 0.02f) << c.what;
    }
}

TEST_F(Formation, BlendFollowsFeedbackAloneAndHoldsWithLinkedMics)
{
    const auto config = configFor(false);
    run(config, 10);
    EXPECT_FLOAT_EQ(stage.netBlend, 0.01f);
    inputs.allowFactor = 1.0f;
    run(config, 2000);
    EXPECT_NEAR(stage.netBlend, 1.0f, 1e-3f);
    inputs.liveLinkedMics = 2;
    run(config);
    EXPECT_FLOAT_EQ(stage.netBlend, 0.7f);
}

TEST_F(Formation, LowBinsAreNotExpandedHigherDipsAre)
{
    const auto config = configFor(false);
    run(config, 500);
    const std::size_t low = 3;   // 141 Hz
    const std::size_t high = 50; // 2.3 kHz
    binMask[low] = 0.1f;
    binMask[high] = 0.1f;
    run(config);
    EXPECT_NEAR(dbOf(netGain[low]), -20.0f, 0.01f);
    EXPECT_NEAR(dbOf(netGain[high]), -40.0f, 0.01f) << "a sudden 20 dB dip is expanded to the floor";
}

TEST_F(Formation, DigitalSilenceGivesAFiniteGain)
{
    // Power and all estimates are zero, where a plain ratio would be 0 / 0 and a logarithm minus
    // infinity; the gain must still keep to the -40 dB floor.
    std::fill(power.begin(), power.end(), 0.0f);
    run(configFor(false), 10);
    for (float g : netGain)
    {
        EXPECT_TRUE(std::isfinite(g));
        EXPECT_GE(g, 0.01f);
    }
}
} // namespace
} // namespace quillane
