#include "analysis/BandGate.h"

#include "engine/SettingsBuilder.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
constexpr double rate = 48000.0;
constexpr int fftSize = 1024;
constexpr float binHz = static_cast<float>(rate / fftSize);
constexpr float hop = 64.0f / 48000.0f;

EngineSettings liveSettings(float clean, float ensemble = 0.0f)
{
    EngineSettings s = defaultEngineSettings;
    ParameterValues p;
    p.amount = clean;
    p.group = ensemble;
    buildEngineSettings(s, p, 0);
    return s;
}

float db(float gain)
{
    return 20.0f * std::log10(gain);
}

// A band gate at 48 kHz with a flat power spectrum of `level` per bin.
struct GateBench
{
    BandGrid grid;
    BandGate gate;
    BandGateConfig config;
    std::vector<float> power;

    explicit GateBench(float clean = 100.0f)
    {
        grid.prepare(rate, fftSize);
        gate.prepare(grid.numBins());
        refreshBandGateConfig(config, liveSettings(clean));
        power.assign(static_cast<std::size_t>(grid.numBins()), 1e-6f);
    }

    void run(int hops, float maskMeanDb, float feedback = 0.0f)
    {
        for (int h = 0; h < hops; ++h)
            gate.update(config, power, grid, maskMeanDb, binHz, hop, feedback);
    }

    float centreHz(int band) const
    {
        return 0.5f * static_cast<float>(grid.edges()[band] + grid.edges()[band + 1]) * binHz;
    }
};

int hopsFor(float seconds)
{
    return static_cast<int>(std::lround(seconds / hop));
}
} // namespace

TEST(BandGate, RunsOnlyInLiveWithAValidMask)
{
    struct Case
    {
        float clean, ensemble;
        bool maskValid, runs;
    };
    for (const Case c : { Case { 100, 0, true, true }, Case { 100, 0, false, false }, Case { 0, 0, true, false },
                          Case { 100, 1, true, false } })
        EXPECT_EQ(bandGateRuns(liveSettings(c.clean, c.ensemble), c.maskValid), c.runs)
            << "Clean " << c.clean << " Ensemble " << c.ensemble;
    EXPECT_FLOAT_EQ(liveSettings(100).trackerAmount, 12.0f);
}

TEST(BandGate, SteadyNoiseClosesTheHighBandsWithTheClosingTimeAndNeverTouchesTheVoiceBands)
{
    GateBench bench;
    // Voice absent long enough to learn the noise and pass the warm-up.
    bench.run(hopsFor(1.0f), -30.0f);

    // Steady noise during absence: every band's peak stands at its learned
    // threshold, well under the 3 dB of a fully closed band.
    bool sawFade = false;
    for (int j = 0; j < BandGate::numBands; ++j)
    {
        const float hz = bench.centreHz(j);
        if (hz <= 5000.0f)
        {
            ASSERT_EQ(bench.gate.bandGateGains[j], 1.0f) << "band " << j << " at " << hz << " Hz";
        }
        else if (hz >= 6500.0f)
        {
            EXPECT_LT(bench.gate.bandGateDb[j], -11.0f) << "band " << j;
            EXPECT_GE(bench.gate.bandGateDb[j], -12.0f) << "band " << j;
        }
        else
        {
            // Between 5 and 6.5 kHz the depth fades in with the centre frequency.
            const float share = (hz - 5000.0f) / 1500.0f;
            EXPECT_NEAR(bench.gate.bandGateDb[j], -12.0f * share, 1.0f) << "band " << j;
            sawFade = true;
        }
    }
    EXPECT_TRUE(sawFade);
    // Bins up to the centre of the highest ungated band are exactly 1.0 too.
    int lastUngated = 0;
    while (bench.centreHz(lastUngated + 1) <= 5000.0f)
        ++lastUngated;
    const auto lastBin = static_cast<int>(bench.grid.centres()[static_cast<std::size_t>(lastUngated)]);
    for (int k = 0; k <= lastBin; ++k)
        ASSERT_EQ(bench.gate.curve()[static_cast<std::size_t>(k)], 1.0f) << "bin " << k;

    // The output never falls below -18 dB, the smoothed gain never below -12 dB.
    for (int j = 0; j < BandGate::numBands; ++j)
    {
        EXPECT_GE(db(bench.gate.bandGateGains[j]), -18.0f - 1e-3f);
        EXPECT_GE(bench.gate.bandGateDb[j], -12.0f - 1e-4f);
    }
}

TEST(BandGate, ClosesWithTheClosingTimeConstant)
{
    GateBench bench;
    bench.run(1, -30.0f);
    // Learning settles the threshold first; then track one high band's fall.
    const int band = 28;
    std::vector<float> trace;
    for (int h = 0; h < hopsFor(0.6f); ++h)
    {
        bench.run(1, -30.0f);
        trace.push_back(bench.gate.bandGateDb[band]);
    }
    // Once the warm-up is over the target is -12 dB: after a further 150 ms
    // the distance to it has shrunk by e.
    const int start = hopsFor(0.3f), later = start + hopsFor(0.15f);
    const float ratio = (trace[static_cast<std::size_t>(later)] + 12.0f) / (trace[static_cast<std::size_t>(start)] + 12.0f);
    EXPECT_NEAR(ratio, std::exp(-1.0f), 0.03f);
}

TEST(BandGate, ARiseOfTwentyDecibelsOpensEveryBandInTheSameHop)
{
    GateBench bench;
    bench.run(hopsFor(1.5f), -30.0f);
    ASSERT_LT(bench.gate.bandGateDb[28], -11.0f);
    // The talker starts: 20 dB over the learned noise is past the fast-open mark.
    for (float& p : bench.power)
        p *= 100.0f;
    bench.run(1, -2.0f);
    for (int j = 0; j < BandGate::numBands; ++j)
        EXPECT_EQ(bench.gate.bandGateGains[j], 1.0f) << "band " << j;
}

// The mask reports a voice onset some hops late: those hops must not become the
// gate's noise, or the quiet but present highs of the voice that follows are
// gated. A real rise of the noise during absence is still learned.
TEST(BandGate, AVoiceOnsetTheMaskReportsLateIsNotLearnedAsNoise)
{
    GateBench bench;
    bench.run(hopsFor(1.0f), -30.0f);
    const std::array<float, BandGate::numBands> learned = bench.gate.bandGateNoise;

    const std::vector<float> noise = bench.power;
    for (float& p : bench.power)
        p *= 1000.0f; // the onset, 30 dB over the noise, still "absent" for 40 ms
    bench.run(hopsFor(0.04f), -30.0f);
    for (int j = 0; j < BandGate::numBands; ++j)
    {
        if (bench.centreHz(j) > 5000.0f)
        {
            EXPECT_LT(10.0f * std::log10(bench.gate.bandGateNoise[j] / learned[j]), 1.0f) << "band " << j;
        }
    }

    // The voice goes on 14 dB over the noise, now reported: every band opens.
    for (std::size_t k = 0; k < noise.size(); ++k)
        bench.power[k] = 25.0f * noise[k];
    bench.run(hopsFor(0.3f), -2.0f);
    for (int j = 0; j < BandGate::numBands; ++j)
        EXPECT_GT(db(bench.gate.bandGateGains[j]), -0.1f) << "band " << j;

    // Noise 20 dB louder for good, during absence: learned, the gate closes again.
    for (std::size_t k = 0; k < noise.size(); ++k)
        bench.power[k] = 100.0f * noise[k];
    bench.run(hopsFor(4.0f), -30.0f);
    EXPECT_LT(bench.gate.bandGateDb[28], -11.0f);
}

TEST(BandGate, ContinuousVoiceNeverGates)
{
    GateBench bench;
    bench.run(hopsFor(3.0f), -2.0f);
    EXPECT_EQ(bench.gate.voiceAbsentTime, 0.0f);
    for (int j = 0; j < BandGate::numBands; ++j)
        EXPECT_EQ(bench.gate.bandGateGains[j], 1.0f) << "band " << j;
}

TEST(BandGate, FeedbackActivityRelaxesTheGateAndItReturnsSlowly)
{
    GateBench bench;
    bench.run(hopsFor(1.5f), -30.0f);
    ASSERT_LT(db(bench.gate.bandGateGains[28]), -10.0f);

    // A proven howl: activity rises with 20 ms, the gains return to 1.0.
    bench.run(hopsFor(0.2f), -30.0f, 1.0f);
    EXPECT_GT(bench.gate.gateActivity, 0.99f);
    EXPECT_GT(db(bench.gate.bandGateGains[28]), -0.2f);

    // Released: the activity decays with 2 s, so after 2 s about e^-1 remains.
    bench.run(hopsFor(2.0f), -30.0f, 0.0f);
    EXPECT_NEAR(bench.gate.gateActivity, std::exp(-1.0f), 0.03f);

    // A non-finite activity does not stick.
    bench.gate.gateActivity = std::nanf("");
    bench.run(1, -30.0f, 0.0f);
    EXPECT_EQ(bench.gate.gateActivity, 0.0f);
}

TEST(BandGate, HopsAllocateNothingAndSurviveNonFinitePower)
{
    GateBench bench;
    bench.power[300] = std::numeric_limits<float>::infinity();
    {
        AllocationProbe probe;
        bench.run(hopsFor(0.5f), -30.0f);
        EXPECT_EQ(probe.allocations(), 0);
    }
    bench.power[300] = 1e-6f;
    bench.run(hopsFor(1.5f), -30.0f);
    for (float g : bench.gate.curve())
        ASSERT_TRUE(std::isfinite(g));
    EXPECT_LT(bench.gate.bandGateDb[25], -11.0f);
}

TEST(BandGate, BandPowersAreThePlainSumsBitForBit)
{
    // Powers over many decades with zeros, a subnormal, NaN and infinity, on
    // the grids of several rates (bands of unequal widths, some past the top
    // of a short spectrum), from every first band.
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> exponent(-14.0f, 2.0f);
    for (double r : { 22050.0, 48000.0, 96000.0 })
    {
        BandGrid grid;
        grid.prepare(r, fftSize);
        std::vector<float> p(static_cast<std::size_t>(grid.numBins()));
        for (float& x : p)
            x = std::pow(10.0f, exponent(generator));
        p[400] = 0.0f;
        p[401] = 1e-40f;
        const std::vector<float> finite(p);
        p[450] = std::numeric_limits<float>::quiet_NaN();
        p[460] = std::numeric_limits<float>::infinity();
        for (const std::vector<float>* spectrum : { &finite, static_cast<const std::vector<float>*>(&p) })
            for (std::size_t cut : { spectrum->size(), std::size_t { 200 } })
                for (int first : { 0, 7, 19, 31, 32 })
                {
                    SCOPED_TRACE(testing::Message() << r << " Hz, " << cut << " bins, from band " << first);
                    const std::span<const float> power(spectrum->data(), cut);
                    const auto sums = sumBandPowers(power, grid.edges(), first);
                    const auto& e = grid.edges();
                    for (int j = 0; j < BandGrid::numBands; ++j)
                    {
                        double sum = 0.0;
                        for (int k = std::max(0, e[j]); k < std::min(static_cast<int>(cut), e[j + 1]); ++k)
                            sum += power[static_cast<std::size_t>(k)];
                        const float expected = j < first ? 0.0f : static_cast<float>(sum);
                        if (std::isnan(expected))
                            EXPECT_TRUE(std::isnan(sums[j])) << j;
                        else
                            EXPECT_EQ(sums[j], expected) << j;
                    }
                }
    }
}
} // namespace quillane
