#include "dsp/ConstantTables.h"
#include "dsp/EngineSettings.h"
#include "feedback/SceneAdaptation.h"
#include "feedback/SceneClassifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quillane::test
{
namespace
{
constexpr float hop = 64.0f / 48000.0f;

EngineSettings ensembleScene()
{
    EngineSettings s;
    s.resetToDefaults();
    s.engineActive = 0.5f;
    s.sceneAdaptOn = 1;
    return s;
}

struct Scene
{
    float blend = 0.0f;
    float trigger = 0.0f;
    float warmup = 0.0f;

    bool step(float probability, float armTimer, const EngineSettings& s)
    {
        return advanceSceneAdaptation({ blend, trigger, warmup }, probability, armTimer, s, hop);
    }
};

int hopsFor(float seconds)
{
    return static_cast<int>(std::lround(seconds / hop));
}

// Weights that make the classifier's state readable: the update gate shut
// (the cell takes its candidate), candidate 0 = tanh of the plain mean of the
// first output, candidate 1 = tanh of the level-weighted mean of the first
// output, probability = sigmoid(cell 0 - cell 1).
struct ReadableWeights
{
    std::vector<float> wi = std::vector<float>(72 * 32, 0.0f);
    std::vector<float> wh = std::vector<float>(72 * 24, 0.0f);
    std::vector<float> bi = std::vector<float>(72, 0.0f);
    std::vector<float> bh = std::vector<float>(72, 0.0f);
    std::vector<float> wo = std::vector<float>(24, 0.0f);
    std::vector<float> bo = std::vector<float>(1, 0.0f);

    ReadableWeights()
    {
        for (int c = 0; c < 24; ++c)
            bi[24 + c] = -40.0f;
        wi[48 * 32 + 0] = 1.0f;
        wi[49 * 32 + 16] = 1.0f;
        wo[0] = 1.0f;
        wo[1] = -1.0f;
    }

    SceneClassifier classifier() const { return SceneClassifier({ wi, wh, bi, bh, wo, bo }); }
};
} // namespace

TEST(SceneAdaptation, TheTriggerRaisesTheBlendQuicklyAndItFallsSlowlyAfterTheHold)
{
    const auto s = ensembleScene();
    Scene scene;
    // Warm-up: a high probability is not heard for 2.5 s.
    for (int i = 0; i < hopsFor(2.4f); ++i)
        scene.step(0.99f, 0.0f, s);
    EXPECT_EQ(scene.blend, 0.0f);
    EXPECT_EQ(scene.trigger, 0.0f);
    while (scene.warmup < 2.5f)
        scene.step(0.0f, 0.0f, s);

    int hops = 0, passedHalf = -1;
    while (scene.blend < 1.0f && hops < 10000)
    {
        scene.step(0.99f, 0.0f, s);
        ++hops;
        if (passedHalf < 0 && scene.blend > 0.5f)
            passedHalf = hops;
    }
    EXPECT_EQ(scene.trigger, 60.0f);
    EXPECT_NEAR(passedHalf * hop, 0.15f * std::log(2.0f), 1.5f * hop);
    // Snapped to 1 once within 0.001: 0.15 ln 1000 = 1.04 s.
    EXPECT_NEAR(hops * hop, 0.15f * std::log(1000.0f), 2.0f * hop);

    // 60 s of hold after the last triggering hop, then 2.0 ln 2 = 1.39 s to one half.
    int held = 0;
    while (scene.blend == 1.0f && held < hopsFor(100.0f))
    {
        scene.step(0.95f, 0.0f, s); // exactly the threshold does not trigger
        ++held;
    }
    EXPECT_NEAR(held * hop, 60.0f, 0.1f); // a single-precision count-down
    int falling = 0;
    while (scene.blend > 0.5f)
    {
        scene.step(0.0f, 0.0f, s);
        ++falling;
    }
    EXPECT_NEAR(falling * hop, 2.0f * std::log(2.0f), 2.0f * hop);
}

TEST(SceneAdaptation, TheArmTimerTriggersAtOnceAndAnInactiveEngineAimsAtZero)
{
    auto s = ensembleScene();
    Scene armed;
    armed.step(0.0f, 1.0f, s);
    EXPECT_EQ(armed.trigger, 60.0f);
    EXPECT_GT(armed.blend, 0.0f);

    s.engineActive = 0.0f;
    Scene off;
    off.trigger = 30.0f;
    off.blend = 1.0f;
    EXPECT_TRUE(off.step(0.0f, 1.0f, s));
    EXPECT_LT(off.blend, 1.0f);
    EXPECT_FLOAT_EQ(off.trigger, 30.0f - hop);

    s = ensembleScene();
    s.sceneAdaptOn = 0;
    Scene live;
    live.warmup = 1.0f;
    live.blend = 0.3f;
    EXPECT_FALSE(live.step(1.0f, 1.0f, s));
    EXPECT_EQ(live.warmup, 0.0f);
    EXPECT_EQ(live.blend, 0.3f);

    // A blend that is not a number is replaced, and reported as a change.
    s = ensembleScene();
    Scene broken;
    broken.blend = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(broken.step(0.0f, 0.0f, s));
    EXPECT_EQ(broken.blend, 0.0f);
}

TEST(SceneClassifier, StepsOnMeansOfTheEmbeddingSumsAndClearsThem)
{
    const ReadableWeights weights;
    const auto classifier = weights.classifier();
    ASSERT_TRUE(classifier.hasWeights());
    FeedbackReducer::SceneBlock scene;
    scene.embedSum[0] = 6.0f;
    scene.embedCount = 4;
    scene.embedLevelSum[0] = 0.1f;
    scene.embedLevelWeight = 0.5f;
    classifier.step(scene);
    EXPECT_NEAR(scene.recurrentState[0], std::tanh(1.5f), 1e-5f);
    EXPECT_NEAR(scene.recurrentState[1], std::tanh(0.2f), 1e-5f);
    EXPECT_NEAR(scene.sceneProbability, 1.0f / (1.0f + std::exp(-(std::tanh(1.5f) - std::tanh(0.2f)))), 1e-5f);
    EXPECT_EQ(scene.embedSum[0], 0.0f);
    EXPECT_EQ(scene.embedLevelSum[0], 0.0f);
    EXPECT_EQ(scene.embedCount, 0);
    EXPECT_EQ(scene.embedLevelWeight, 0.0f);

    // Empty sums divide by the floors, not by 0.
    classifier.step(scene);
    EXPECT_NEAR(scene.sceneProbability, 0.5f, 1e-5f);

    // An output that is not a number clears the state.
    scene.recurrentState[5] = 0.7f;
    scene.embedSum[0] = std::numeric_limits<float>::quiet_NaN();
    classifier.step(scene);
    EXPECT_EQ(scene.sceneProbability, 0.0f);
    for (const float h : scene.recurrentState)
        EXPECT_EQ(h, 0.0f);
}

TEST(SceneClassifier, RunsEveryThirtySecondReducerHop)
{
    FeedbackReducer reducer;
    reducer.prepare(48000.0f, 1024, 64);
    const ReadableWeights weights;
    const auto classifier = weights.classifier();
    int steps = 0;
    for (int hopIndex = 1; hopIndex <= 96; ++hopIndex)
    {
        reducer.scene.embedCount = 1;
        runSceneStatistics(reducer, classifier, nullptr);
        if (reducer.scene.embedCount == 0)
        {
            ++steps;
            EXPECT_EQ(hopIndex % 32, 0) << hopIndex;
        }
    }
    EXPECT_EQ(steps, 3);
    // The scene rows advance on the same beat.
    EXPECT_EQ(reducer.scene.sceneRowPos, 3);
}

TEST(SceneClassifier, TheShippedWeightsGiveAProbabilityBelowTheTrigger)
{
    const auto classifier = SceneClassifier::fromTables(constantTables());
    ASSERT_TRUE(classifier.hasWeights());
    FeedbackReducer::SceneBlock scene;
    for (int i = 0; i < 16; ++i)
    {
        scene.embedSum[static_cast<std::size_t>(i)] = 0.9f;
        scene.embedLevelSum[static_cast<std::size_t>(i)] = 0.9f;
    }
    scene.embedCount = 1;
    scene.embedLevelWeight = 1.0f;
    classifier.step(scene);
    EXPECT_GE(scene.sceneProbability, 0.0f);
    EXPECT_LT(scene.sceneProbability, 0.95f);
}
} // namespace quillane::test
