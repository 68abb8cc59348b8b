/*
 * Drives a VoiceMaskStage with networks whose outputs are known in advance, so that each stage of
 * the mask's post-processing can be checked against hand-computed decibels. The fixture binds
 * constant models to the three networks, and step() runs one model step on the shared features,
 * band powers and guard inputs. Results are read from the stage's public state and from binMask.
 * State such as release levels and howl timers carries over from step to step, so the order of the
 * steps within a test matters.
 */
#include "analysis/VoiceMaskStage.h"

#include "mask/MaskTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
constexpr int hidden = 32;
// One model step covers 128 samples, about 2.67 ms; all the times below are counted in these
// steps.
constexpr float stepSeconds = 2.0f * 64.0f / 48000.0f;

float dbOf(float g)
{
    return 20.0f * std::log10(g);
}

// A model whose 96 outputs are fixed: every weight 0, the output biases the
// logits of the wanted gains.
std::unique_ptr<masktest::LocalModel> constantModel(const std::array<float, maskOutputCount>& gains)
{
    maskgen::MaskTensorSet tensors(hidden);
    for (int k = 0; k < maskOutputCount; ++k)
    {
        // The bias is the logit, the inverse of the sigmoid: a gain of 0.1 (-20 dB) needs log(0.1
        // / 0.9), about -2.197. At exactly 0 or 1 the logit would be infinite, hence the clamp,
        // which makes a wanted 0 dB come out a hair below it.
        const double g = std::clamp<double>(gains[static_cast<std::size_t>(k)], 1e-6, 1.0 - 1e-6);
        tensors.at(MaskTensor::outputBias, static_cast<std::size_t>(k)) = static_cast<float>(std::log(g / (1.0 - g)));
    }
    auto model = std::make_unique<masktest::LocalModel>(tensors);
    EXPECT_TRUE(model->model.ensureLoaded());
    return model;
}

std::array<float, maskOutputCount> allAt(float db)
{
    std::array<float, maskOutputCount> g {};
    g.fill(std::pow(10.0f, db / 20.0f));
    return g;
}

// The post-processing switched off, so the outputs are those of the network.
VoiceMaskConfig rawConfig()
{
    // Tests of the refinement set this back to 0. The noise weights stay at 1 because that value
    // leaves the first output group unchanged.
    VoiceMaskConfig c;
    c.maskBBlendLowDb = -1.0f;
    c.maskReleaseMs = 0.0f;
    c.bandReleaseFloorDb = 0.0f;
    c.noiseWeight1 = 1.0f;
    c.noiseWeight2 = 1.0f;
    return c;
}

struct VoiceMask : ::testing::Test
{
    VoiceMask()
    {
        grid.prepare(48000.0, 1024);
        stage.prepare(grid, 6, 107, stepSeconds);
        // A bin has to be cut by more than 1 dB to count as howling; the tests use 3 dB.
        guardConfig.howlLevelDb = 1.0f;
        setMain(allAt(0.0f));
        setRefine(allAt(0.0f));
    }

    void setMain(const std::array<float, maskOutputCount>& gains)
    {
        // Replacing the model destroys the former one, so both networks are bound again before
        // another step can run.
        mainModel = constantModel(gains);
        EXPECT_TRUE(live.bind(mainModel->model));
        EXPECT_TRUE(ensemble.bind(mainModel->model));
    }

    void setRefine(const std::array<float, maskOutputCount>& gains)
    {
        refineModel = constantModel(gains);
        EXPECT_TRUE(refine.bind(refineModel->model));
    }

    // Runs one model step with the fixture's current inputs. A test changes features,
    // lastBandPower or guardInputs beforehand and reads the stage afterwards.
    void step(const VoiceMaskConfig& config, int linkedMics = 0)
    {
        stage.runModelStep(config, guardConfig, { live, ensemble, refine }, features, lastBandPower, guardInputs,
                           linkedMics, binMask);
    }

    BandGrid grid;
    VoiceMaskStage stage;
    MaskGuardConfig guardConfig;
    MaskGuardInputs guardInputs;
    MaskNetwork live, ensemble, refine;
    std::unique_ptr<masktest::LocalModel> mainModel, refineModel;
    MaskFeatures features {};
    std::array<float, BandGrid::numBands> lastBandPower {};
    // 513 bins belong to the 1024-point transform the grid is prepared for (1024 / 2 + 1).
    std::vector<float> binMask = std::vector<float>(513, 1.0f);
    std::vector<float> howlDepth = std::vector<float>(513, 0.0f);
};

// A step uses up the cache of each network it runs, so a refinement cache that is still valid
// afterwards shows that the refinement was skipped. With an interval of 2 it runs on steps 0, 2
// and 4, while the live network runs on all of them.
TEST_F(VoiceMask, RefinementRunsOnEverySecondStepAndPrecomputeFillsBothCaches)
{
    VoiceMaskConfig config = rawConfig();
    config.maskBBlendLowDb = 0.0f;
    config.maskBInterval = 2;
    std::vector<bool> ran;
    for (int s = 0; s < 5; ++s)
    {
        stage.runOffHop(config, { live, ensemble, refine });
        EXPECT_TRUE(live.cacheValid());
        EXPECT_TRUE(refine.cacheValid()) << "precomputed even before a step it will not run on";
        step(config);
        EXPECT_FALSE(live.cacheValid());
        ran.push_back(! refine.cacheValid());
    }
    EXPECT_EQ(ran, (std::vector<bool> { true, false, true, false, true }));

    // With the precompute off, the off hop must leave the cache empty.
    config.idlePrecomputeOn = 0;
    stage.runOffHop(config, { live, ensemble, refine });
    EXPECT_FALSE(live.cacheValid());
}

TEST_F(VoiceMask, ASwitchOfAlgorithmResetsTheIncomingNetwork)
{
    // Networks with memory: random weights.
    masktest::LocalModel model(masktest::randomTensors(hidden, 7));
    ASSERT_TRUE(model.model.ensureLoaded());
    // Both networks get the same weights, so the memory gathered over the steps is the only thing
    // that can make their outputs differ.
    ASSERT_TRUE(live.bind(model.model));
    ASSERT_TRUE(ensemble.bind(model.model));
    std::mt19937 random(3);
    VoiceMaskConfig config = rawConfig();
    config.useEnsembleModel = 1;
    for (int s = 0; s < 4; ++s)
    {
        features = masktest::randomFeatures(random);
        step(config);
    }
    config.useEnsembleModel = 0;
    for (int s = 0; s < 3; ++s)
    {
        features = masktest::randomFeatures(random);
        step(config);
    }
    EXPECT_EQ(stage.ensembleActive, 0);

    // Back to Ensemble: its old state is dropped, so the step equals that of
    // a fresh network.
    features = masktest::randomFeatures(random);
    MaskNetwork fresh;
    ASSERT_TRUE(fresh.bind(model.model));
    MaskGains expected {};
    // The fresh network sees just this one frame. If the Ensemble network kept anything from its
    // first four steps, the gains would differ from these.
    fresh.forward(features, expected);
    config.useEnsembleModel = 1;
    step(config);
    EXPECT_EQ(stage.ensembleActive, 1);
    for (int k = 0; k < maskOutputCount; ++k)
        EXPECT_FLOAT_EQ(stage.maskGains[static_cast<std::size_t>(k)], expected[static_cast<std::size_t>(k)]) << k;
}

// The weights act in decibels: each adds its excess over 1 times the level of its group. With
// groups at -6, -10 and -20 dB and both weights at 1.2, the band gets -6 + 0.2 * -10 + 0.2 * -20 =
// -12 dB.
TEST_F(VoiceMask, CombinationWeighsTheReverberationAndNoiseGroups)
{
    std::array<float, maskOutputCount> gains = allAt(0.0f);
    for (int k = 0; k < 32; ++k)
    {
        gains[static_cast<std::size_t>(k)] = std::pow(10.0f, -6.0f / 20.0f);
        gains[static_cast<std::size_t>(32 + k)] = std::pow(10.0f, -10.0f / 20.0f);
        gains[static_cast<std::size_t>(64 + k)] = std::pow(10.0f, -20.0f / 20.0f);
    }
    setMain(gains);
    VoiceMaskConfig config = rawConfig();
    step(config);
    EXPECT_NEAR(dbOf(stage.bandMask[10]), -6.0f, 0.01f) << "weights 1: the voice group alone";
    config.noiseWeight1 = 1.2f;
    config.noiseWeight2 = 1.2f;
    step(config);
    EXPECT_NEAR(dbOf(stage.bandMask[10]), -6.0f - 2.0f - 4.0f, 0.01f);
    EXPECT_NEAR(binMask[200], stage.bandMask[10] /* flat mask: every bin the same */, 1e-5f);
    // The mean still reads -6 dB with the weights at 1.2, so it is taken from the first group
    // before the combination.
    EXPECT_NEAR(stage.maskMidMeanDb, -6.0f, 0.01f);
}

TEST_F(VoiceMask, ReleaseRisesAtOnceFallsSlowlyAndHowlBandsFallAtTheirRate)
{
    VoiceMaskConfig config = rawConfig();
    config.maskReleaseMs = 250.0f;
    config.maskHowlFallRate = 300.0f;
    // Settles the release at 0 dB, the starting point of the fall computed below.
    step(config);
    setMain(allAt(-30.0f));
    step(config);
    // One step keeps exp(-0.01067), about 0.989, of the old level, so the first step towards -30
    // dB reaches only about -0.32 dB.
    const float c = std::exp(-stepSeconds / 0.25f);
    EXPECT_NEAR(stage.maskReleaseDb[3], (1.0f - c) * -30.0f, 1e-3f) << "a fall follows the 250 ms release";

    // A howl in band 12 (a bin of it cut deeper than 1 dB): bands 11..13 fall
    // unsmoothed but at most 300 dB per second.
    guardInputs.howlDepth = std::span<const float>(howlDepth);
    // The span views the fixture's vector, so this later write reaches the guards without
    // attaching it again. The first bin of band 12 is enough to flag the band.
    howlDepth[static_cast<std::size_t>(grid.edges()[12])] = 3.0f;
    const float before = stage.maskReleaseDb[12];
    step(config);
    // The limit allows 300 dB/s * 2.67 ms = 0.8 dB per step. The next check reads band 13 of the
    // second group, as the howl flags act on all the output groups alike.
    EXPECT_NEAR(stage.maskReleaseDb[12], before - 300.0f * stepSeconds, 1e-3f);
    EXPECT_NEAR(stage.maskReleaseDb[32 + 13], before - 300.0f * stepSeconds, 1e-3f);
    // Band 14 is outside the spread and keeps the slow release: it falls by about 0.31 dB, less
    // than the 0.8 dB of its neighbour.
    EXPECT_GT(stage.maskReleaseDb[14], before - 300.0f * stepSeconds - 1e-3f);
    EXPECT_FLOAT_EQ(stage.guards.bandHowlTimer[11], guardConfig.bandHowlHoldSec);
    EXPECT_EQ(stage.guards.bandHowlTimer[14], 0.0f);

    // Two live linked mics: no rate limit, the howl band follows at once.
    step(config, 2);
    EXPECT_NEAR(stage.maskReleaseDb[12], -30.0f, 1e-3f);
    // A rise is taken at once.
    setMain(allAt(0.0f));
    step(config);
    EXPECT_NEAR(stage.maskReleaseDb[3], 0.0f, 1e-3f);
}

TEST_F(VoiceMask, RefinementOnlyDeepensAndOnlyWhereHowlOrQuietAllowsIt)
{
    VoiceMaskConfig config = rawConfig();
    config.maskBBlendLowDb = 0.0f;
    config.maskBInterval = 1;
    // Without smoothing and with an interval of 1, the refined value shows in the same step.
    config.maskBSmoothMs = 0.0f;
    setMain(allAt(-10.0f));
    setRefine(allAt(-20.0f));
    step(config);
    EXPECT_NEAR(dbOf(stage.maskGains[5]), -10.0f, 1e-3f) << "no howl timer, not quiet: no refinement";

    guardInputs.howlDepth = std::span<const float>(howlDepth);
    // A howl in band 5 opens bands 4 to 6 to the refinement in each group, which is why band 4 of
    // the third group is checked too. Band 9 stays at the main output.
    howlDepth[static_cast<std::size_t>(grid.edges()[5])] = 3.0f;
    step(config);
    EXPECT_NEAR(dbOf(stage.maskGains[5]), -20.0f, 1e-3f);
    EXPECT_NEAR(dbOf(stage.maskGains[64 + 4]), -20.0f, 1e-3f);
    EXPECT_NEAR(dbOf(stage.maskGains[9]), -10.0f, 1e-3f);

    setRefine(allAt(-5.0f));
    step(config);
    EXPECT_NEAR(dbOf(stage.maskGains[5]), -10.0f, 1e-3f) << "a refinement above the main output changes nothing";
}

// The onset detector compares each band's power with a slow floor. A band that rises far enough
// above it is lifted to -3 dB in all three groups for a fixed time, while its neighbours keep the
// mask of the network.
TEST_F(VoiceMask, EnsembleOnsetHoldsTheBandAtMinusThreeDecibels)
{
    VoiceMaskConfig config = rawConfig();
    config.bandReleaseFloorDb = 6.0f;
    // A mask this low would soon count as quiet, where the floor does not act.
    guardConfig.maskQuietDb = 0.0f;
    setMain(allAt(-20.0f));
    lastBandPower.fill(1.0f);
    // Long enough for the floor follower (80 ms rise from -200 dB) to settle.
    for (int s = 0; s < 300; ++s)
        step(config);
    EXPECT_NEAR(dbOf(stage.maskGains[10]), -20.0f, 1e-3f);
    // The jump of 10 dB exceeds the 6 dB set in bandReleaseFloorDb. The 300 steps before it last
    // 0.8 s, ten times the follower's rise time.
    lastBandPower[10] = 10.0f; // +10 dB over its floor
    step(config);
    for (int group = 0; group < 3; ++group)
        EXPECT_NEAR(dbOf(stage.maskGains[static_cast<std::size_t>(32 * group + 10)]), -3.0f, 1e-3f) << group;
    EXPECT_NEAR(dbOf(stage.maskGains[11]), -20.0f, 1e-3f);
    // Held for 40 ms, then released.
    lastBandPower[10] = 1.0f;
    // Starts at 1 because the onset step above already applied the hold. 40 ms are 15 steps; a
    // hold that never ended would count to 41 and fail the check below.
    int held = 1;
    for (int s = 0; s < 40; ++s)
    {
        step(config);
        // -10 dB lies between the held -3 dB and the network's -20 dB, so crossing it marks the
        // release.
        if (dbOf(stage.maskGains[10]) < -10.0f)
            break;
        ++held;
    }
    EXPECT_NEAR(static_cast<float>(held) * stepSeconds, 0.04f, stepSeconds + 1e-4f);
}

// Adds nothing to the fixture; the separate type gives the guard tests a suite of their own. They
// call guards.update directly, so no network takes part.
struct MaskQuiet : VoiceMask
{
};

TEST_F(MaskQuiet, EnsembleQuietAfterExactly250Milliseconds)
{
    MaskGuardConfig config;
    config.maskQuietDb = 8.0f;
    config.maskQuietMs = 250.0f;
    MaskGuards& guards = stage.guards;
    const MaskGains zero = allAt(0.0f);
    guards.update(config, zero, guardInputs);
    EXPECT_FALSE(guards.maskQuiet) << "0 dB never reaches the threshold";
    const MaskGains low = allAt(-12.0f);
    // 250 ms are 93.75 steps, so the flag must rise on step 94 and not on step 93, at 248 ms. The
    // small offset keeps rounding from adding a step when the quotient is a whole number.
    const int steps = static_cast<int>(std::ceil(0.25f / stepSeconds - 1e-4f));
    for (int s = 1; s <= steps; ++s)
    {
        guards.update(config, low, guardInputs);
        EXPECT_EQ(guards.maskQuiet, s == steps) << s;
    }
    // A single update at 0 dB clears the flag; there is no hold on the way out.
    guards.update(config, zero, guardInputs);
    EXPECT_FALSE(guards.maskQuiet);
}

TEST_F(MaskQuiet, HowlFlagsSpreadToOneNeighbourAndBroadbandFlagsAll)
{
    MaskGuardConfig config;
    MaskGuards& guards = stage.guards;
    const MaskGains zero = allAt(0.0f);
    guardInputs.howlDepth = std::span<const float>(howlDepth);
    // The outermost bands test the ends of the spread: band 31 may flag only 30 and 31, and band 0
    // only 0 and 1, with no wrap from one end to the other.
    howlDepth[static_cast<std::size_t>(grid.edges()[31])] = 2.0f;
    howlDepth[static_cast<std::size_t>(grid.edges()[0])] = 2.0f;
    guards.update(config, zero, guardInputs);
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(guards.bandHowlTimer[static_cast<std::size_t>(k)] > 0.0f, k <= 1 || k >= 30) << k;

    std::fill(howlDepth.begin(), howlDepth.end(), 0.0f);
    // With all the bin depths at zero, a broadband cut of 1.5 dB alone must restart every band's
    // timer at its full hold.
    guardInputs.broadbandGain = std::pow(10.0f, -1.5f / 20.0f);
    guards.update(config, zero, guardInputs);
    for (float t : guards.bandHowlTimer)
        EXPECT_EQ(t, config.bandHowlHoldSec);
}
} // namespace
} // namespace quillane
