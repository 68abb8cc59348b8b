/*
 * Checks the training dump from the gain formula up to the bytes written. An engine with default
 * settings turns a clean and a degraded signal into steps, each holding features and one target
 * gain per band. Signals with a known relation, such as equal, doubled or with a tone added, make
 * the expected targets computable by hand. The file test needs no engine: it marks single values
 * in empty steps and looks for them at computed offsets.
 */
#include "engine/SettingsBuilder.h"
#include "tools/featuredump/MaskTrainingDump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>

namespace quillane::featuredump
{
namespace
{
std::unique_ptr<VoiceEngine> defaultEngine()
{
    auto engine = std::make_unique<VoiceEngine>();
    ParameterValues values;
    EngineSettings built;
    buildEngineSettings(built, values, 0);
    pushEngineSettings(*engine, built);
    engine->prepare(48000.0);
    return engine;
}

std::vector<float> noise(std::size_t length, float level)
{
    // The fixed seed makes every run, and every call with the same arguments, give the same
    // samples.
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, level);
    std::vector<float> out(length);
    for (float& x : out)
        x = normal(random);
    return out;
}

std::size_t bandOf(double hz)
{
    std::size_t k = 0;
    // A frequency exactly on an edge belongs to the band above it. Anything below the second edge
    // lands in band 0, and anything beyond the last band's lower edge stays in that band.
    while (k + 1 < BandGrid::numBands && BandGrid::edgeHz[k + 1] <= hz)
        ++k;
    return k;
}
} // namespace

TEST(FeatureDump, IdealBandGainIsTheAmplitudeRatioClampedToUnity)
{
    struct Case
    {
        double clean, degraded;
        float gain;
    };
    // The inputs are energies, so 1 against 4 gives sqrt(1/4) = 0.5. More clean than degraded
    // energy is capped at 1, and a degraded energy of zero gives 1 even when the clean one is zero
    // too.
    for (const Case& c : { Case { 1, 1, 1 }, Case { 1, 4, 0.5f }, Case { 4, 1, 1 }, Case { 0, 3, 0 },
                           Case { 2, 0, 1 }, Case { 0, 0, 1 } })
        EXPECT_FLOAT_EQ(idealBandGain(c.clean, c.degraded), c.gain) << c.clean << " / " << c.degraded;
}

TEST(FeatureDump, OneStepPerTwoHopsWithTargetsFromTheCleanSignal)
{
    auto engine = defaultEngine();
    const std::size_t hop = static_cast<std::size_t>(engine->hopSize);
    // 151 whole hops and a part hop: 75 steps, the odd hop and the part left out.
    const auto clean = noise(151 * hop + 10, 0.05f);

    const auto same = dumpPair(*engine, clean, clean);
    ASSERT_EQ(same.size(), 75u);
    for (const auto& step : same)
        for (float target : step.targets)
            EXPECT_FLOAT_EQ(target, 1.0f);

    std::vector<float> louder(clean);
    for (float& x : louder)
        x *= 2.0f;
    // Twice the amplitude is four times the energy in every band, so each target is sqrt(1/4) =
    // 0.5.
    for (const auto& step : dumpPair(*engine, clean, louder))
        for (float target : step.targets)
            EXPECT_NEAR(target, 0.5f, 1e-5f);

    // A loud tone in one band: only that band is to be cut.
    std::vector<float> hummed(clean);
    // The tone's power is 0.5 against 0.0025 for the whole noise, so its band's target falls close
    // to zero while distant bands keep nearly the same energy in both signals.
    for (std::size_t i = 0; i < hummed.size(); ++i)
        hummed[i] += static_cast<float>(std::sin(2.0 * M_PI * 1500.0 * static_cast<double>(i) / 48000.0));
    const auto steps = dumpPair(*engine, clean, hummed);
    const auto& late = steps.back();
    EXPECT_LT(late.targets[bandOf(1500.0)], 0.1f);
    EXPECT_GT(late.targets[bandOf(6000.0)], 0.9f);
    EXPECT_GT(late.targets[bandOf(12000.0)], 0.9f);
}

TEST(FeatureDump, FileHoldsHeaderThenCountedSteps)
{
    std::vector<MaskTrainingStep> steps(3);
    // One feature in step 1 and one target in step 2 are marked, so a wrong stride or targets
    // placed before features would show.
    steps[1].features[295] = 2.5f;
    steps[2].targets[31] = 0.25f;
    std::ostringstream out;
    writeDumpHeader(out);
    writeDumpSequence(out, steps);
    const std::string bytes = out.str();
    const std::size_t stepFloats = maskFeatureCount + BandGrid::numBands;
    // A 16-byte header and a 4-byte step count come before the floats, which is why floatAt starts
    // at byte 20.
    ASSERT_EQ(bytes.size(), 16 + 4 + 3 * stepFloats * sizeof(float));
    EXPECT_EQ(bytes.substr(0, 4), "QMFD");
    auto floatAt = [&](std::size_t step, std::size_t index) {
        float value;
        // Copying the bytes avoids reading a float through a char buffer's pointer, which
        // alignment and aliasing rules do not allow in general.
        std::memcpy(&value, bytes.data() + 20 + (step * stepFloats + index) * sizeof(float), sizeof(float));
        return value;
    };
    EXPECT_EQ(floatAt(1, 295), 2.5f);
    EXPECT_EQ(floatAt(2, maskFeatureCount + 31), 0.25f);
    std::uint32_t count;
    std::memcpy(&count, bytes.data() + 16, sizeof(count));
    EXPECT_EQ(count, 3u);
}
} // namespace quillane::featuredump
