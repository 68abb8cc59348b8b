#include "analysis/RoomDecayEstimator.h"

#include "analysis/DecayCurve.h"
#include "DecayingNoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

namespace quillane
{
namespace
{
using namespace quillane::testing;

const float histogramStep = 3.9765615f / 59.0f; // in ln seconds

float asFloat(int i)
{
    return static_cast<float>(i);
}

float totalCounts(const RoomDecayEstimator& estimator, int band)
{
    const auto& counts = estimator.histograms[band];
    return std::accumulate(counts.begin(), counts.end(), 0.0f);
}

// Drives the estimator step by step with chosen band levels: each band's power
// sits in its first bin, held for one step, so the step level is exact.
class StepFeeder
{
public:
    StepFeeder()
    {
        estimator.prepare(testRate, testFftSize, testHopSize);
        power.assign(static_cast<std::size_t>(estimator.numBins), 0.0f);
    }

    void step(float levelDb)
    {
        for (int j = 0; j < RoomDecayEstimator::bandCount; ++j)
            power[estimator.bandEdges[j]] = levelDb <= -200.0f ? 0.0f : std::pow(10.0f, levelDb / 10.0f);
        for (int h = 0; h < estimator.stepHops; ++h)
            estimator.update(power.data());
    }

    // Levels of consecutive steps given as a function of the step index.
    void steps(int count, const std::function<float(int)>& levelOf)
    {
        for (int i = 0; i < count; ++i)
            step(levelOf(i));
    }

    RoomDecayEstimator estimator;
    std::vector<float> power;
};

// Runs a signal through the engine's spectrum stage into an estimator.
RoomDecayEstimator estimateFrom(const std::vector<float>& signal)
{
    SpectrumAnalysis analysis;
    analysis.prepare(testFftSize, testHopSize, testRate);
    RoomDecayEstimator estimator;
    estimator.prepare(testRate, testFftSize, testHopSize);
    analyseHops(signal, analysis, [&](const SpectrumAnalysis& a) { estimator.update(a.powerSpectrum().data()); });
    return estimator;
}

TEST(RoomDecayEstimator, PreparedGeometry)
{
    struct Case
    {
        double rate;
        int fftSize;
        int hopSize;
        int stepHops;
        std::array<int32_t, 8> edges;
    };
    const Case cases[] = {
        { 48000.0, 1024, 64, 8, { 2, 4, 8, 16, 30, 60, 120, 239 } },
        { 96000.0, 2048, 128, 8, { 2, 4, 8, 16, 30, 60, 120, 239 } },
        // 11.2 kHz lies above Nyquist: the top edge is clamped to the bin count.
        { 22050.0, 1024, 32, 7, { 5, 9, 17, 33, 66, 131, 261, 513 } },
    };
    for (const Case& c : cases)
    {
        RoomDecayEstimator estimator;
        estimator.prepare(c.rate, c.fftSize, c.hopSize);
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(estimator.numBins, c.fftSize / 2 + 1);
        EXPECT_EQ(estimator.stepHops, c.stepHops);
        EXPECT_NEAR(estimator.stepSeconds, c.stepHops * c.hopSize / c.rate, 1e-7);
        EXPECT_EQ(estimator.bandEdges, c.edges);
    }

    RoomDecayEstimator estimator;
    estimator.prepare(testRate, testFftSize, testHopSize);
    EXPECT_NEAR(estimator.centreSeconds.front(), 0.15f, 1e-5f);
    EXPECT_NEAR(estimator.centreSeconds.back(), 8.0f, 1e-4f);
    EXPECT_NEAR(estimator.centreSeconds[28], 0.990f, 5e-4f);
    EXPECT_EQ(estimator.nearestCentre(std::log(1.0f)), 28);
    // Half way between two centres goes to the lower one.
    EXPECT_EQ(estimator.nearestCentre(0.5f * (estimator.centreLog[10] + estimator.centreLog[11])), 10);
    for (float seconds : estimator.bandDecaySeconds)
        EXPECT_EQ(seconds, 1.0f);
}

// Multitone bursts keep their band levels steady from step to step in every
// band. Gaussian noise in the two lowest bands (2 and 4 bins wide) fluctuates
// by several dB from step to step, so nearly every fit there fails the 1.5 dB
// residual test; it is checked from the third band up.
TEST(RoomDecayEstimator, ReadsBurstDecaysInEveryBand)
{
    struct Case
    {
        float t60;
        bool multitone;
        int firstBand;
        double seconds;
        float tolerance; // in ln seconds
    };
    // 0.8 s within 10 %; 2.0 s within one histogram step (a factor of about 1.07).
    const Case cases[] = {
        { 0.8f, true, 0, 5.0, std::log(1.1f) },
        { 0.8f, false, 2, 5.0, std::log(1.1f) },
        { 2.0f, true, 0, 9.0, histogramStep },
        { 2.0f, false, 2, 9.0, histogramStep },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.t60 << (c.multitone ? " s, multitone" : " s, noise"));
        DecayingBursts bursts;
        bursts.t60Seconds = c.t60;
        bursts.multitone = c.multitone;
        const RoomDecayEstimator estimator = estimateFrom(bursts.render(c.seconds));
        for (int j = c.firstBand; j < RoomDecayEstimator::bandCount; ++j)
            EXPECT_NEAR(std::log(estimator.bandDecaySeconds[j]), std::log(c.t60), c.tolerance) << "band " << j;

        // The "t60" meter takes the decay model's refresh of the estimator.
        DecayCurve curve;
        curve.prepare(estimator.numBins, static_cast<float>(testRate / testFftSize), testHopSeconds, 30, 9);
        updateDecayCurve(curve, estimator.bandDecaySeconds, DecayCurveConfig {});
        EXPECT_NEAR(std::log(curve.t60Seconds), std::log(c.t60), c.tolerance);
    }
}

TEST(RoomDecayEstimator, RejectedSequencesAddNothing)
{
    struct Case
    {
        const char* what;
        std::function<float(int)> level; // dB at step i, after 20 steps of background at 0 dB
    };
    const Case cases[] = {
        { "silence", [](int) { return -200.0f; } },
        { "steady", [](int) { return 60.0f; } },
        { "a 4 dB rise every 10 steps", [](int i) { return 60.0f - 0.64f * asFloat(i) + (i % 10 == 9 ? 4.6f : 0.0f); } },
        { "ragged: +-1.6 dB about the line", [](int i) { return 60.0f - 0.64f * asFloat(i) + (i % 2 ? 1.6f : -1.6f); } },
        { "too fast: 0.1 s", [](int i) { return std::max(0.0f, 130.0f - 6.4f * asFloat(i)); } },
        { "starts under 20 dB above the floor", [](int i) { return std::max(0.0f, 19.9f - 0.64f * asFloat(i)); } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        StepFeeder feeder;
        feeder.steps(20, [](int) { return 0.0f; });
        feeder.steps(120, c.level);
        for (int j = 0; j < RoomDecayEstimator::bandCount; ++j)
        {
            EXPECT_EQ(totalCounts(feeder.estimator, j), 0.0f);
            EXPECT_EQ(feeder.estimator.bandDecaySeconds[j], 1.0f);
        }
    }
}

TEST(RoomDecayEstimator, FitRejectsEachFault)
{
    const float step = 512.0f / 48000.0f;
    // A clean 1 s decay (60 dB per second) from 40 dB above a floor at 0 dB.
    auto line = [step](int i) { return 40.0f - 60.0f * step * asFloat(i); };
    struct Case
    {
        const char* what;
        int length;
        std::function<float(int)> level;
        float floorDb;
        float expected; // seconds, 0 = rejected
    };
    const Case cases[] = {
        { "clean 1 s decay", 14, line, 0.0f, 1.0f },
        { "clean 1 s decay, 48 steps", 48, [step](int i) { return 50.0f - 60.0f * step * asFloat(i); }, 0.0f, 1.0f },
        { "one step rises 3.1 dB", 28, [&](int i) { return line(i) + (i >= 14 ? 3.1f + 0.64f : 0.0f); }, 0.0f, 0.0f },
        { "one step rises 2.9 dB", 28, [&](int i) { return line(i) + (i >= 14 ? 2.9f + 0.64f : 0.0f); }, 0.0f, -1.0f },
        { "drop under 6 dB", 14, [step](int i) { return 40.0f - 40.0f * step * asFloat(i); }, 0.0f, 0.0f },
        { "start 20 dB or less above the floor", 14, line, 20.0f, 0.0f },
        { "end 4 dB or less above the floor", 14, [step](int i) { return 40.0f - 200.0f * step * asFloat(i); }, 8.5f, 0.0f },
        { "end just over 4 dB above the floor", 14, [step](int i) { return 40.0f - 200.0f * step * asFloat(i); }, 8.0f, 0.3f },
        { "residual above 1.5 dB", 28, [&](int i) { return line(i) + (i % 2 ? 1.6f : -1.6f); }, 0.0f, 0.0f },
        { "shorter than 0.15 s", 14, [step](int i) { return 100.0f - 500.0f * step * asFloat(i); }, 0.0f, 0.0f },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<float> y(static_cast<std::size_t>(c.length));
        for (int i = 0; i < c.length; ++i)
            y[i] = c.level(i);
        const float seconds = RoomDecayEstimator::fitDecaySeconds(y.data(), c.length, c.floorDb, step);
        if (c.expected > 0.0f)
            EXPECT_NEAR(seconds, c.expected, 1e-3f);
        else if (c.expected == 0.0f)
            EXPECT_EQ(seconds, 0.0f);
        else
            EXPECT_GT(seconds, 0.0f);
    }
}

TEST(RoomDecayEstimator, EstimateMovesOnlyPastFiveCounts)
{
    StepFeeder feeder;
    feeder.steps(20, [](int) { return 0.0f; });
    const float perStep = 60.0f * feeder.estimator.stepSeconds; // a 1 s decay
    // Steps 14 to 18 of the decay each accept one 14-step fit: five counts.
    feeder.steps(18, [perStep](int i) { return 60.0f - perStep * asFloat(i); });
    EXPECT_NEAR(totalCounts(feeder.estimator, 0), 5.0f, 0.02f);
    EXPECT_EQ(feeder.estimator.bandDecaySeconds[0], 1.0f);

    feeder.step(60.0f - perStep * 18.0f);
    EXPECT_GT(totalCounts(feeder.estimator, 0), 5.0f);
    EXPECT_EQ(feeder.estimator.histograms[0][28], totalCounts(feeder.estimator, 0));
    const float centre = feeder.estimator.centreSeconds[28];
    EXPECT_NEAR(feeder.estimator.bandDecaySeconds[0], 1.0f + 0.05f * (centre - 1.0f), 1e-6f);

    feeder.estimator.reset(1.0f);
    EXPECT_EQ(totalCounts(feeder.estimator, 0), 0.0f);
    EXPECT_EQ(feeder.estimator.historyFill, 0);
    EXPECT_EQ(feeder.estimator.bandDecaySeconds[0], 1.0f);
}

// The band floor is a slow minimum: it drops at once and rises 1 dB per second.
// Rising from the empty -200 dB would take minutes to reach a real level, so
// the first step with signal (after a reset or after silence) sets it.
TEST(RoomDecayEstimator, FloorStartsFromTheFirstMeasuredLevel)
{
    StepFeeder feeder;
    auto& floorDb = feeder.estimator.bandFloorDb;
    EXPECT_EQ(floorDb[0], -200.0f);

    feeder.step(30.0f);
    EXPECT_FLOAT_EQ(floorDb[0], 30.0f);
    feeder.steps(94, [](int) { return 40.0f; });
    EXPECT_NEAR(floorDb[0], 30.0f + 94 * feeder.estimator.stepSeconds, 1e-3f);
    feeder.step(10.0f);
    EXPECT_FLOAT_EQ(floorDb[0], 10.0f);

    feeder.step(-200.0f);
    EXPECT_NEAR(floorDb[0], -200.0f, 1e-3f);
    feeder.step(-200.0f);
    EXPECT_NEAR(floorDb[0], -200.0f, 1e-3f);
    feeder.step(20.0f);
    EXPECT_FLOAT_EQ(floorDb[0], 20.0f);
}
} // namespace
} // namespace quillane
