/*
 * Feeds a FeedbackReducer hop by hop with silence, synthetic lines and sampled sines, and reads
 * its public state to check the spectral front end and what depends on it. Every test starts from
 * preparedReducer, then passes one spectrum with its power to processHop for each hop; synthetic
 * input must be advanced with next() first. The last two arguments of processHop are the strength,
 * which scales the cuts into the gain, and the arm level. State builds up over hops, so tests that
 * need a cut run 40 of them before they look.
 */
#include "FeedbackReducerColumns.h"
#include "HopAnalyser.h"
#include "SyntheticSpectrum.h"

#include "feedback/FeedbackReducer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace quillane
{
namespace
{
constexpr float rate = 48000.0f;
constexpr int fftSize = 1024;
constexpr int hopSize = 64;

// The configuration is assigned before prepare, so prepare already sees it when it sizes the
// state.
FeedbackReducer preparedReducer(const FeedbackReducerConfig& config = test::liveColumn())
{
    FeedbackReducer reducer;
    reducer.config = config;
    reducer.prepare(rate, fftSize, hopSize);
    return reducer;
}

float newestDeviation(const FeedbackReducer& reducer, int bin)
{
    const auto& f = reducer.frontEnd;
    // deviationPos is the row written next, so the newest row is the one before it. Adding the row
    // count before the modulo makes position 0 wrap to the last row instead of giving -1.
    const int row = (f.deviationPos - 1 + FeedbackReducer::deviationRowCount) % FeedbackReducer::deviationRowCount;
    return f.deviationRing[static_cast<std::size_t>(row) * reducer.numBins + bin];
}

// Compares exactly, so a single NaN makes it false. An empty vector gives true.
bool allEqual(const std::vector<float>& values, float expected)
{
    return std::all_of(values.begin(), values.end(), [&](float v) { return v == expected; });
}

TEST(FeedbackReducerFrontEnd, SilenceReadsTheEmptyFloorAndHasNoPeaks)
{
    FeedbackReducer reducer = preparedReducer();
    // Two floats for each of the 513 bins: 1024 + 2 = 2 x 513.
    std::vector<float> spectrum(fftSize + 2, 0.0f);
    std::vector<float> power(reducer.numBins, 0.0f);
    for (int hop = 0; hop < 40; ++hop)
        reducer.processHop(spectrum.data(), power.data(), 0.0f, 0.0f, nullptr, 1.0f, 1.0f);

    EXPECT_TRUE(allEqual(reducer.frontEnd.levelDb, -200.0f));
    EXPECT_EQ(reducer.frontEnd.totalLevelDb, -200.0f);
    EXPECT_TRUE(std::none_of(reducer.frontEnd.isPeak.begin(), reducer.frontEnd.isPeak.end(), [](int p) { return p != 0; }));
    // Strength and arm level are both 1 here, so a gain of 1 means that silence triggers no cut.
    EXPECT_TRUE(allEqual(reducer.gain, 1.0f));
    EXPECT_EQ(reducer.duckDb, 0.0f);
}

TEST(FeedbackReducerFrontEnd, AnalysedRangeAndJitterFramesFollowTheConfiguration)
{
    struct Case
    {
        float lowHz, highHz;
        int jitterFrames;
        int kLo, kHi, frames;
    };
    // Bins are 46.875 Hz wide: 1000 Hz is bin 21.33 and reads 21, 16000 Hz is 341.33 and reads
    // 341, and 12000 Hz is exactly 256. Jitter frames pass through at 16 but are limited to 64
    // from above and to 4 from below.
    const Case cases[] = {
        { 150.0f, 16000.0f, 16, 9, 341, 16 },  // trunc(150 / 46.875) = 3, raised to 9
        { 1000.0f, 12000.0f, 100, 21, 256, 64 },
        { 150.0f, 1e9f, 2, 9, 503, 4 },        // kHi capped at numBins - 10
    };
    for (const auto& c : cases)
    {
        FeedbackReducerConfig config = test::liveColumn();
        config.lowHz = c.lowHz;
        config.highHz = c.highHz;
        config.jitterFrames = c.jitterFrames;
        FeedbackReducer reducer = preparedReducer(config);
        test::SyntheticSpectrum input(fftSize, hopSize, -60.0f);
        input.next();
        reducer.processHop(input.spectrum(), input.power(), 0.0f, 0.0f, nullptr, 1.0f, 0.0f);
        EXPECT_EQ(reducer.frontEnd.kLo, c.kLo);
        EXPECT_EQ(reducer.frontEnd.kHi, c.kHi);
        EXPECT_EQ(reducer.frontEnd.frames, c.frames);
    }
}

TEST(FeedbackReducerFrontEnd, ToneDeviationReadsItsOffsetFromTheBinCentre)
{
    // Real windowed tones through the engine's analysis: at a bin centre, a
    // quarter bin above, and a third of a bin below.
    const float binHz = rate / fftSize;
    // In hertz the offsets are 0, 11.72 and -15.47, so both signs are covered.
    const struct
    {
        int bin;
        float offsetBins;
    } cases[] = { { 40, 0.0f }, { 40, 0.25f }, { 100, -0.33f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.offsetBins);
        FeedbackReducer reducer = preparedReducer();
        test::HopAnalyser analyser(rate, 10, hopSize);
        const double hz = (static_cast<double>(c.bin) + c.offsetBins) * binHz;
        std::vector<float> samples(hopSize);
        // The phase runs on across hops. Restarting it for each hop would put a jump into the tone
        // and spoil the frequency read from it.
        double phase = 0.0;
        // 30 hops are 1920 samples, more than one 1024-sample frame, so the silence before the
        // tone has left the frame by the last hop.
        for (int hop = 0; hop < 30; ++hop)
        {
            for (auto& s : samples)
            {
                s = 0.1f * static_cast<float>(std::sin(phase));
                phase += 2.0 * std::numbers::pi * hz / rate;
            }
            analyser.analyse(samples.data());
            reducer.processHop(analyser.spectrum(), analyser.power(), 0.0f, 0.0f, nullptr, 1.0f, 0.0f);
        }
        EXPECT_NEAR(newestDeviation(reducer, c.bin), c.offsetBins * binHz, 0.02f);
        EXPECT_EQ(reducer.frontEnd.isPeak[c.bin], 1);
    }
}

TEST(FeedbackReducerFrontEnd, InfinitePowerResetsTheWholeReducer)
{
    FeedbackReducer reducer = preparedReducer();
    test::SyntheticSpectrum input(fftSize, hopSize, -60.0f);
    input.addLine(50, -40.0f);
    for (int hop = 0; hop < 40; ++hop)
    {
        input.next();
        reducer.processHop(input.spectrum(), input.power(), 0.0f, 0.0f, nullptr, 1.0f, 1.0f);
    }
    // Without a real cut in place, the checks for a reset below would pass on a reducer that had
    // never acted.
    ASSERT_GT(reducer.ruleCuts.cutDepthDb[50], 10.0f);
    ASSERT_LT(reducer.gain[50], 0.5f);

    for (float broken : { std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN() })
    {
        input.next();
        // One bad bin far from the line at bin 50 is enough to reset everything. The NaN pass
        // follows with no finite hop between, so it starts from the state the infinity left.
        input.mutablePower()[200] = broken;
        reducer.processHop(input.spectrum(), input.power(), 0.0f, 0.0f, nullptr, 1.0f, 0.6f);
        EXPECT_TRUE(allEqual(reducer.gain, 1.0f));
        EXPECT_TRUE(allEqual(reducer.ruleCuts.cutDepthDb, 0.0f));
        EXPECT_TRUE(allEqual(reducer.frontEnd.recentRows, -200.0f));
        EXPECT_EQ(reducer.frontEnd.deviationFill, 0);
        // The rejected hop is not counted either.
        EXPECT_EQ(reducer.hopCount, 0);
        EXPECT_EQ(reducer.duckDb, 0.0f);
        EXPECT_EQ(reducer.armLevel, 0.6f); // this hop's arm level stays
    }

    // The next finite hop starts from the reset state.
    input.next();
    reducer.processHop(input.spectrum(), input.power(), 0.0f, 0.0f, nullptr, 1.0f, 1.0f);
    EXPECT_EQ(reducer.frontEnd.deviationFill, 1);
    // One hop reaches the line's level exactly, with no gradual rise from the -200 floor.
    EXPECT_EQ(reducer.frontEnd.levelDb[50], -40.0f);
    EXPECT_TRUE(std::all_of(reducer.frontEnd.levelDb.begin(), reducer.frontEnd.levelDb.end(),
                            [](float v) { return std::isfinite(v); }));
}

TEST(FeedbackReducerFrontEnd, ResetStrengthZeroAndArmLevel)
{
    FeedbackReducer reducer = preparedReducer();
    EXPECT_TRUE(allEqual(reducer.gain, 1.0f));
    EXPECT_EQ(reducer.testBin, -1);
    EXPECT_EQ(reducer.backoff, 1.0f);
    EXPECT_TRUE(allEqual(reducer.networkCuts.testBackoff, 0.5f));
    // -1 marks a band that was never evaluated.
    EXPECT_TRUE(std::all_of(reducer.bands.bandLastTime.begin(), reducer.bands.bandLastTime.end(),
                            [](double t) { return t == -1.0; }));
    EXPECT_EQ(static_cast<int>(reducer.bands.bandEvidence.size()), reducer.numBins / 3 + 2);

    test::SyntheticSpectrum input(fftSize, hopSize, -60.0f);
    input.addLine(50, -40.0f);

    // The call made while the stage is off: neutral outputs, full arm level.
    input.next();
    reducer.processHop(input.spectrum(), input.power(), 0.0f, 0.0f, nullptr, 0.0f, 1.0f);
    EXPECT_EQ(reducer.armLevel, 1.0f);
    EXPECT_TRUE(allEqual(reducer.gain, 1.0f));
    EXPECT_EQ(reducer.frontEnd.deviationFill, 0); // nothing was analysed

    // The arm level is limited to 0..1, and NaN becomes 0. A plain std::clamp would let the NaN
    // through.
    const struct
    {
        float allow, armLevel;
    } arming[] = { { 1.7f, 1.0f }, { -0.2f, 0.0f }, { 0.25f, 0.25f }, { std::numeric_limits<float>::quiet_NaN(), 0.0f } };
    for (const auto& a : arming)
    {
        input.next();
        reducer.processHop(input.spectrum(), input.power(), 0.0f, 0.0f, nullptr, 1.0f, a.allow);
        EXPECT_EQ(reducer.armLevel, a.armLevel);
    }

    // Cuts made at strength 1 vanish from the gain at strength 0 and come back at once.
    for (int hop = 0; hop < 40; ++hop)
    {
        input.next();
        reducer.processHop(input.spectrum(), input.power(), 0.0f, 0.0f, nullptr, 1.0f, 1.0f);
    }
    const float cutGain = reducer.gain[50];
    ASSERT_LT(cutGain, 0.5f);
    input.next();
    reducer.processHop(input.spectrum(), input.power(), 0.0f, 0.0f, nullptr, 0.0f, 1.0f);
    EXPECT_TRUE(allEqual(reducer.gain, 1.0f));
    // Strength 0 hides the cut from the gain but leaves its depth stored, which is why a single
    // hop at strength 1 brings the gain back.
    EXPECT_GT(reducer.ruleCuts.cutDepthDb[50], 10.0f);
    input.next();
    reducer.processHop(input.spectrum(), input.power(), 0.0f, 0.0f, nullptr, 1.0f, 1.0f);
    EXPECT_NEAR(reducer.gain[50], cutGain, 1e-4f);

    // Reset keeps configuration and geometry.
    reducer.reset();
    EXPECT_TRUE(reducer.config == test::liveColumn());
    EXPECT_EQ(reducer.numBins, fftSize / 2 + 1);
    EXPECT_TRUE(allEqual(reducer.gain, 1.0f));
}
} // namespace
} // namespace quillane
