#include "engine/stages/RustleNetworkLayout.h"
#include "engine/stages/RustleRemover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

// The per-hop half of the Riz Ivazov stage with test tables whose outputs are
// set by their biases alone, so the detection, the envelope, the band gains and
// the filter design can be checked against known answers.

namespace quillane
{
namespace
{
namespace layout = rustle_layout;

constexpr int cutFirst = 14; // the bands from 2 kHz to below 10 kHz
constexpr int cutEnd = 26;

// Zero weights; the band logits and the rustle logit are the output biases.
std::vector<float> biasTable(float rustleLogit, float cutLogit, float keepLogit)
{
    std::vector<float> table(layout::used + 7, 0.0f);
    for (std::size_t i = 0; i < layout::features; ++i)
        table[layout::deviations + i] = 1.0f;
    for (int b = 0; b < 32; ++b)
        table[layout::outputBiases + static_cast<std::size_t>(b)] = b >= cutFirst && b < cutEnd ? cutLogit : keepLogit;
    table[layout::outputBiases + 32] = rustleLogit;
    return table;
}

struct Stage
{
    // The stage reads the table where it lies, so the fixture keeps it.
    Stage(double rate, std::vector<float> networkTable) : table(std::move(networkTable))
    {
        const int fft = rate > 100000.0 ? 4096 : rate > 50000.0 ? 2048 : 1024;
        const int hop = std::max(1, static_cast<int>(std::lround(64.0 * rate / 48000.0)));
        rustle.prepare(rate, fft, hop, fft / 2 + 1, table);
        power.assign(static_cast<std::size_t>(fft / 2 + 1), 0.0f);
        history.assign(static_cast<std::size_t>(fft), 0.0f);
    }

    void hops(int count, float amount = 1.0f)
    {
        for (int i = 0; i < count; ++i)
            rustle.analyseHop(power.data(), history.data(), amount);
    }

    std::vector<float> table;
    RustleRemover rustle;
    std::vector<float> power;
    std::vector<float> history;
};

// Magnitude of the reversed taps' response at hz.
double responseDb(const RustleRemover& r, double hz, double rate)
{
    std::complex<double> sum;
    const int l = r.rustleFirLength;
    for (int j = 0; j < l; ++j)
        sum += static_cast<double>(r.rustleFirTaps[static_cast<std::size_t>(l - 1 - j)])
            * std::polar(1.0, -2.0 * std::numbers::pi * hz * j / rate);
    return 20.0 * std::log10(std::abs(sum) + 1e-30);
}

TEST(RustleHop, ForcedDetectionFollowsTheEnvelopeTimesAndCutsItsBands)
{
    Stage s(48000.0, biasTable(20.0f, -20.0f, 20.0f));
    RustleRemover& r = s.rustle;

    // 40 ms of confident hops (30 of 1.33 ms) switch the detector on.
    s.hops(29);
    EXPECT_EQ(r.rustleDetected, 0);
    EXPECT_EQ(r.rustleEnvelope, 0.0f);
    EXPECT_EQ(r.rustleFirBypassed, 1);
    s.hops(2);
    EXPECT_EQ(r.rustleDetected, 1);
    // The envelope rises over 4 ms (3 hops); the first design fades in from a
    // pass-through.
    EXPECT_GT(r.rustleEnvelope, 0.0f);
    EXPECT_EQ(r.rustleFirBypassed, 0);
    EXPECT_EQ(r.rustleCrossfadePos, 0);
    s.hops(3);
    EXPECT_EQ(r.rustleEnvelope, 1.0f);

    // At Clean 100 % the cut bands fall to the floor (-60 dB) within a few hops;
    // the others keep 1. Half the Clean amount halves the cut.
    s.hops(10);
    for (int b = 0; b < 32; ++b)
        EXPECT_NEAR(r.rustleBandGain[static_cast<std::size_t>(b)], b >= cutFirst && b < cutEnd ? 0.001f : 1.0f, 1e-5f) << b;
    EXPECT_NEAR(responseDb(r, 500.0, 48000.0), 0.0, 0.5);
    EXPECT_LT(responseDb(r, 5000.0, 48000.0), -40.0);
    EXPECT_NEAR(responseDb(r, 16000.0, 48000.0), 0.0, 0.5);
    EXPECT_EQ(r.rustleGainCurve[5], 1.0f); // flat below the first centre
    EXPECT_NEAR(r.rustleGainCurve[107], 0.001f, 1e-5f); // 5 kHz
    s.hops(1, 0.5f);
    EXPECT_NEAR(r.rustleBandGain[20], 1.0f - 0.5f * (1.0f - 0.001f), 1e-5f);
    EXPECT_EQ(r.rustleBandGain[5], 1.0f);
    EXPECT_NEAR(r.bandKeepValue[0], 6.0f / 7.0f, 1e-6f); // 900 .. 2200 Hz: six bands keep, one is cut
    EXPECT_LT(r.bandKeepValue[1], 1e-6f);
    EXPECT_EQ(r.bandKeepValue[3], 1.0f);

    // Confidence gone: the accumulator runs down, then the 15 s hold keeps the
    // envelope up, then it falls over 300 ms.
    s.table[layout::outputBiases + 32] = -20.0f;
    const int holdHops = static_cast<int>(15000.0f / r.hopMs);
    s.hops(holdHops);
    EXPECT_EQ(r.rustleEnvelope, 1.0f);
    EXPECT_EQ(r.rustleDetected, 1);
    s.hops(30 + 112);
    EXPECT_EQ(r.rustleDetected, 0);
    EXPECT_GT(r.rustleEnvelope, 0.3f);
    EXPECT_LT(r.rustleEnvelope, 0.7f);
    s.hops(120);
    EXPECT_EQ(r.rustleEnvelope, 0.0f);
    // Back at rest: the curve is flat and the filter bypassed again.
    EXPECT_EQ(r.rustleFirBypassed, 1);
    EXPECT_EQ(r.rustleGainCurve[107], 1.0f);
}

TEST(RustleHop, AFlatGainDesignsTheIdentityFilter)
{
    const std::vector<float> table = biasTable(20.0f, 20.0f, 20.0f);
    for (double rate : { 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        Stage s(rate, table);
        RustleRemover& r = s.rustle;
        s.hops(40);
        ASSERT_EQ(r.rustleFirBypassed, 0);
        const int l = r.rustleFirLength;
        for (int j = 0; j < l; ++j)
        {
            EXPECT_NEAR(r.rustleFirTaps[static_cast<std::size_t>(j)], j == l - 1 ? 1.0f : 0.0f, 1e-5f) << j;
            EXPECT_NEAR(r.previousRustleFirTaps[static_cast<std::size_t>(j)], j == l - 1 ? 1.0f : 0.0f, 1e-5f) << j;
        }
    }
}

TEST(RustleHop, NonFiniteOutputsKeepEveryBandAndClearTheRings)
{
    Stage s(48000.0, biasTable(20.0f, -20.0f, 20.0f));
    RustleRemover& r = s.rustle;
    s.hops(60);
    ASSERT_EQ(r.rustleDetected, 1);
    ASSERT_LT(r.rustleBandGain[20], 0.01f);

    s.table[layout::outputBiases + 3] = std::numeric_limits<float>::quiet_NaN();
    r.layerHistory[5][17] = 0.25f;
    s.hops(1);
    EXPECT_LT(r.rustleProbability, 1e-8f);
    EXPECT_EQ(r.layerHistory[5][17], 0.0f);
    for (float g : r.rustleBandGain)
        EXPECT_EQ(g, 1.0f);
    for (float k : r.bandKeepValue)
        EXPECT_EQ(k, 1.0f);
    // Held, the envelope stays up, but nothing is cut.
    EXPECT_EQ(r.rustleEnvelope, 1.0f);
}

TEST(RustleHop, SwitchedOffTheStageResetsOnceAndThenRests)
{
    Stage s(48000.0, biasTable(20.0f, -20.0f, 20.0f));
    RustleRemover& r = s.rustle;
    s.hops(60);
    ASSERT_EQ(r.rustleFirBypassed, 0);
    ASSERT_LT(r.rustleGainCurve[107], 0.01f);

    s.hops(1, 0.0f);
    EXPECT_EQ(r.rustleOff, 1);
    EXPECT_EQ(r.rustleDetected, 0);
    EXPECT_EQ(r.rustleFirBypassed, 1);
    EXPECT_EQ(r.rustleCrossfadePos, RustleRemover::idleCrossfadePos);
    for (float g : r.rustleGainCurve)
        ASSERT_EQ(g, 1.0f);
    // While off nothing runs, even with a table that would detect at once.
    r.detectAccumulator = 5.0f;
    s.hops(100, 0.0f);
    EXPECT_EQ(r.detectAccumulator, 5.0f);
    EXPECT_EQ(r.layerPos[0], 0);
    EXPECT_EQ(r.rustleFirBypassed, 1);
    // Back on, it starts from the reset state: the filter waits for 40 ms of
    // detection again.
    r.detectAccumulator = 0.0f;
    s.hops(1, 1.0f);
    EXPECT_EQ(r.rustleOff, 0);
    EXPECT_EQ(r.rustleFirBypassed, 1);
}

TEST(RustleHop, ConfidenceOnEveryOtherHopNeverSwitchesTheDetectorOn)
{
    Stage s(48000.0, biasTable(-20.0f, 20.0f, 20.0f));
    RustleRemover& r = s.rustle;
    const float confident = std::log(0.95f / 0.05f);
    for (int i = 0; i < 2000; ++i)
    {
        r.rustleOutputs[32] = i % 2 == 0 ? confident : 0.0f;
        r.updateEnvelope();
        ASSERT_EQ(r.rustleDetected, 0) << i;
        ASSERT_EQ(r.rustleEnvelope, 0.0f) << i;
    }
}

// The tonal grid reads 46.875 Hz steps from 140.6 Hz on: directly at 48 and
// 96 kHz, interpolated elsewhere, and never past the top bin.
TEST(RustleHop, TheTonalGridStaysInsideThePowerSpectrum)
{
    const std::vector<float> table = biasTable(-20.0f, 20.0f, 20.0f);
    for (double rate : { 8000.0, 4000.0, 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        Stage s(rate, table);
        const int top = static_cast<int>(s.power.size()) - 1;
        for (int k = 0; k <= top; ++k)
            s.power[static_cast<std::size_t>(k)] = static_cast<float>(k + 1);
        s.rustle.measureFeatures(s.power.data(), s.history.data());
        const double step = (top * 2) * 46.875 / rate;
        for (int k = 0; k < 64; ++k)
        {
            const double x = std::min(step * (k + 3), static_cast<double>(top));
            const double expected = std::log10(1e-11 + s.rustle.fullPowerScale * (x + 1.0));
            ASSERT_NEAR(s.rustle.rustleFeatures[static_cast<std::size_t>(k)], expected, 1e-4) << k;
        }
    }
}
} // namespace
} // namespace quillane
