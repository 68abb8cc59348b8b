/*
 * Checks the RustleRemover stage and buildBandWeights by reading and writing the stage's fields
 * directly. prepare() sizes the buffers and designs from the sample rate, frame and hop;
 * processPiece() then filters one or two channels in place, with the dry signal passed as a
 * separate pointer. Several tests set taps, flags or counters by hand between those two calls,
 * which puts the stage straight into the state under test. The others cover reset(), the high-pass
 * coefficients and the weights of single bands.
 */
#include "engine/stages/RustleRemover.h"

#include "engine/StageSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <vector>

namespace quillane
{
namespace
{
using test::sameBits;
using test::whiteNoise;

struct Geometry
{
    double rate;
    int fftSize;
    int hopSize;
    int firLength;
    int quarterSize;
    int crossfadeLength;
};

// Reads only the rate, frame and hop; the other three fields of Geometry are expected results. The
// bin count passed on is that of a real spectrum, 513 for a frame of 1024.
RustleRemover prepared(const Geometry& g)
{
    RustleRemover r;
    r.prepare(g.rate, g.fftSize, g.hopSize, g.fftSize / 2 + 1);
    return r;
}

std::complex<double> response(const BiquadCoefficients& c, double hz, double rate)
{
    // This is z to the power -1 on the unit circle. The denominator below starts at 1, so the
    // coefficients must already be divided by a0, and a1 and a2 carry the sign they have in the
    // denominator.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
    return (double(c.b0) + double(c.b1) * z1 + double(c.b2) * z1 * z1) / (1.0 + double(c.a1) * z1 + double(c.a2) * z1 * z1);
}

TEST(RustleRemover, GeometryFollowsTheFrame)
{
    // The FIR and the quarter frame are both a fourth of the frame. The crossfade lengths match
    // 0.3 ms rounded to the nearest sample: 14.4 gives 14 at 48 kHz and 28.8 gives 29 at 96 kHz.
    const Geometry rows[] = {
        { 48000.0, 1024, 64, 256, 256, 14 },
        { 44100.0, 1024, 59, 256, 256, 13 },
        { 96000.0, 2048, 128, 512, 512, 29 },
        { 192000.0, 4096, 256, 1024, 1024, 58 },
    };
    for (const Geometry& g : rows)
    {
        SCOPED_TRACE(g.rate);
        const RustleRemover r = prepared(g);
        EXPECT_EQ(r.rustleFirLength, g.firLength);
        ASSERT_TRUE(r.rustleFirPlan && r.rustleFirPlan->isValid());
        EXPECT_EQ(r.rustleFirPlan->getSize(), 2 * g.firLength);
        ASSERT_TRUE(r.quarterPlan && r.quarterPlan->isValid());
        EXPECT_EQ(r.quarterPlan->getSize(), g.quarterSize);
        EXPECT_EQ(r.quarterPower.size(), static_cast<std::size_t>(g.quarterSize / 2 + 1));
        EXPECT_EQ(r.rustleCrossfadeLength, g.crossfadeLength);
        // Room for the FIR's reach, two hops and 8 spare samples: 256 + 128 + 8 = 392 in the first
        // row.
        EXPECT_EQ(r.rustleHistory[1].size(), static_cast<std::size_t>(g.firLength + 2 * g.hopSize + 8));
        EXPECT_EQ(r.cepstrumWork.size(), static_cast<std::size_t>(4 * g.firLength));
        EXPECT_EQ(r.firIndex.size(), static_cast<std::size_t>(g.firLength + 1));

        // 32 centres from 200 Hz to 19 kHz and 24 from 400 Hz; 14 below 2 kHz,
        // 26 below 10 kHz.
        EXPECT_NEAR(r.rustleCentresFull.front(), 200.0, 0.01);
        EXPECT_NEAR(r.rustleCentresFull.back(), 19000.0, 0.1);
        EXPECT_NEAR(r.rustleCentresQuarter.front(), 400.0, 0.01);
        EXPECT_NEAR(r.rustleCentresQuarter.back(), 19000.0, 0.1);
        // With 14 centres below 2 kHz at indices 0 to 13, the high band begins at index 14. Its
        // end is exclusive.
        EXPECT_EQ(r.highBandFirst, 14);
        EXPECT_EQ(r.highBandEnd, 26);
        for (const auto* bands : { &r.rustleBandsFull, &r.rustleBandsQuarter })
            for (const BandWeights& band : *bands)
            {
                const double sum = std::accumulate(band.weights.begin(), band.weights.end(), 0.0);
                EXPECT_NEAR(sum, 1.0, 1e-5);
            }

        // Taper: 1 up to the last quarter, then a raised-cosine fall.
        const int l = g.firLength;
        // For 256 taps the fall starts at index 192, which still holds 1, passes one half at 224
        // and is nearly 0 at 255.
        EXPECT_EQ(r.rustleTaper[l - l / 4 - 1], 1.0f);
        EXPECT_EQ(r.rustleTaper[l - l / 4], 1.0f);
        EXPECT_NEAR(r.rustleTaper[l - l / 8], 0.5f, 1e-5);
        EXPECT_LT(r.rustleTaper[l - 1], 1e-3f);

        // The bins map to the surrounding pair of centres.
        const float binHz = static_cast<float>(g.rate) / static_cast<float>(g.fftSize);
        for (int k = 0; k < g.fftSize / 2 + 1; ++k)
        {
            const int j = r.centreIndex[k];
            // The upper limit is 30 because j + 1 is read as well and the last centre has index
            // 31.
            ASSERT_TRUE(j >= 0 && j <= 30);
            const float f = static_cast<float>(k) * binHz;
            // Bins outside this range have no pair around them, so only the index limits apply. A
            // bin exactly on a centre belongs to the pair below it.
            if (f > r.rustleCentresFull[1] && f <= r.rustleCentresFull[31])
            {
                ASSERT_LT(r.rustleCentresFull[j], f);
                ASSERT_LE(f, r.rustleCentresFull[j + 1]);
            }
        }
    }
}

TEST(RustleRemover, LevelPathHighPassesStayValidAtLowRates)
{
    const RustleRemover at48k = prepared({ 48000.0, 1024, 64, 256, 256, 14 });
    EXPECT_LT(std::abs(response(at48k.highPass7k, 1000.0, 48000.0)), 0.03);
    EXPECT_NEAR(std::abs(response(at48k.highPass7k, 20000.0, 48000.0)), 1.0, 0.05);
    // A second-order Butterworth high-pass is 3 dB down at its corner, a gain of about 0.707.
    EXPECT_NEAR(std::abs(response(at48k.highPass2k, 2000.0, 48000.0)), std::sqrt(0.5), 0.01);

    // At 8 kHz nothing lies above 7 kHz: that filter measures silence, and
    // the 2 kHz one is still a proper high-pass.
    const RustleRemover at8k = prepared({ 8000.0, 1024, 11, 256, 256, 2 });
    const BiquadCoefficients& off = at8k.highPass7k;
    for (float c : { off.b0, off.b1, off.b2, off.a1, off.a2 })
        EXPECT_EQ(c, 0.0f);
    EXPECT_LT(std::abs(response(at8k.highPass2k, 100.0, 8000.0)), 0.01);
    EXPECT_NEAR(std::abs(response(at8k.highPass2k, 3900.0, 8000.0)), 1.0, 0.02);
    // a2 is the product of the two poles, so a magnitude of 1 or more would mean an unstable
    // filter.
    EXPECT_LT(std::fabs(at8k.highPass2k.a2), 1.0f);
    // The peak spans above the top bin are empty, with both ends inside it.
    for (int k = 0; k < RustleRemover::spanCount; ++k)
    {
        EXPECT_LE(at8k.peakHi[k], 512);
        // Both ends are inclusive, so an empty span has its low end one above its high end.
        EXPECT_LE(at8k.peakLo[k], at8k.peakHi[k] + 1);
    }
}

TEST(RustleRemover, BypassedFilterPassesButRecordsSoTheFirstDesignFadesInFromTheSignal)
{
    const Geometry g { 48000.0, 1024, 64, 256, 256, 14 };
    RustleRemover r = prepared(g);
    const std::vector<float> input = whiteNoise(2 * g.hopSize, 0.3f, 21);
    std::vector<float> out0(input.begin(), input.begin() + g.hopSize);
    std::vector<float> out1 = out0;
    const std::vector<float> dry = out0;
    // The taps are bypassed after prepare(), so the output must equal the input bit for bit, yet
    // the piece still has to enter the history for the second call.
    r.processPiece(out0.data(), out1.data(), dry.data(), g.hopSize, 1.0f);
    EXPECT_TRUE(sameBits(out0, dry));
    EXPECT_TRUE(sameBits(out1, dry));
    EXPECT_EQ(r.rustleCrossfadePos, RustleRemover::idleCrossfadePos);

    // What the first design does: previous taps the identity, new taps a
    // two-sample delay, the crossfade restarted.
    const int l = r.rustleFirLength;
    std::fill(r.previousRustleFirTaps.begin(), r.previousRustleFirTaps.end(), 0.0f);
    // The taps run from oldest to newest sample: the last one weights the current sample, and the
    // one two places before it weights the sample two earlier.
    r.previousRustleFirTaps[l - 1] = 1.0f;
    std::fill(r.rustleFirTaps.begin(), r.rustleFirTaps.end(), 0.0f);
    r.rustleFirTaps[l - 1 - 2] = 1.0f;
    r.rustleFirBypassed = 0;
    r.rustleCrossfadePos = 0;

    std::vector<float> next(input.begin() + g.hopSize, input.end());
    const std::vector<float> nextDry = next;
    // A null second channel selects mono processing.
    r.processPiece(next.data(), nullptr, nextDry.data(), g.hopSize, 1.0f);
    for (int i = 0; i < g.hopSize; ++i)
    {
        // At i = 0 this is input[62], which belongs to the first piece, so it can only come from
        // what the bypassed call recorded.
        const float delayed = input[g.hopSize + i - 2]; // from the recorded history for i < 2
        const float now = input[g.hopSize + i];
        float expected = delayed;
        if (i < g.crossfadeLength)
        {
            // The fade counts from 1: the first sample takes 1/14 of the new taps, and the
            // fourteenth reaches exactly 1, so no step is left when the fade ends.
            const float s = static_cast<float>(i + 1) / static_cast<float>(g.crossfadeLength);
            expected = s * delayed + (1.0f - s) * now;
        }
        EXPECT_FLOAT_EQ(next[i], expected) << i;
    }
    // The position keeps counting samples past the end of the fade; it does not stop at 14.
    EXPECT_EQ(r.rustleCrossfadePos, g.hopSize);
}

TEST(RustleRemover, ResetReturnsEverythingToNeutral)
{
    RustleRemover r = prepared({ 48000.0, 1024, 64, 256, 256, 14 });
    // Each value set here differs from its neutral one, so a field that reset() forgets shows up
    // below.
    r.rustleFirBypassed = 0;
    r.rustleCrossfadePos = 3;
    r.rustleDetected = 1;
    r.hopReady = 1;
    r.rustleEnvelope = 0.7f;
    r.holdTimer = 100.0f;
    r.detectAccumulator = 30.0f;
    r.bandGainState.fill(0.2f);
    std::fill(r.rustleGainCurve.begin(), r.rustleGainCurve.end(), 0.5f);
    r.layerHistory[3][5] = 1.0f;
    r.layerPos[3] = 7;
    r.highPass2kState.z1 = 0.4f;
    r.rustleHistory[0][9] = 0.25f;
    std::vector<float> loud = whiteNoise(64, 0.8f, 2);
    std::vector<float> copy = loud;
    // Running a loud piece also dirties the filter states that are not set by hand.
    r.processPiece(copy.data(), nullptr, loud.data(), 64, 1.0f);

    r.reset();
    EXPECT_EQ(r.rustleFirBypassed, 1);
    EXPECT_EQ(r.rustleCrossfadePos, RustleRemover::idleCrossfadePos);
    EXPECT_EQ(r.rustleDetected, 0);
    EXPECT_EQ(r.hopReady, 0);
    EXPECT_EQ(r.rustleEnvelope, 0.0f);
    EXPECT_EQ(r.holdTimer, 0.0f);
    EXPECT_EQ(r.detectAccumulator, 0.0f);
    // Gains are neutral at 1, not 0, so clearing them like the histories would mute the signal.
    EXPECT_EQ(r.bandGainState[4], 1.0f);
    EXPECT_EQ(r.rustleGainCurve[100], 1.0f);
    EXPECT_EQ(r.layerHistory[3][5], 0.0f);
    EXPECT_EQ(r.layerPos[3], 0);
    EXPECT_EQ(r.highPass2kState.z1, 0.0f);
    EXPECT_EQ(r.rustleHistory[0][9], 0.0f);
    EXPECT_EQ(r.toneFilter.getEventCount(), 0u);
    for (float g : r.toneFilter.bandGains())
        EXPECT_EQ(g, 1.0f);
    for (float s : r.toneFilter.shelfStates[0].ic1)
        EXPECT_EQ(s, 0.0f);
}

TEST(RustleRemover, CrossfadePositionNeverOverflows)
{
    RustleRemover r = prepared({ 48000.0, 1024, 64, 256, 256, 14 });
    r.rustleFirBypassed = 0;
    // Ten samples short of the idle value, a 64-sample piece would overshoot by 54, so the
    // position has to saturate there.
    r.rustleCrossfadePos = RustleRemover::idleCrossfadePos - 10;
    std::vector<float> x(64, 0.0f);
    for (int piece = 0; piece < 100; ++piece)
    {
        r.processPiece(x.data(), nullptr, x.data(), 64, 1.0f);
        ASSERT_LE(r.rustleCrossfadePos, RustleRemover::idleCrossfadePos);
    }
    EXPECT_EQ(r.rustleCrossfadePos, RustleRemover::idleCrossfadePos);
}

TEST(RustleRemover, HopReadyIsConsumedByEachPiece)
{
    RustleRemover r = prepared({ 48000.0, 1024, 64, 256, 256, 14 });
    r.hopReady = 1;
    std::vector<float> x(32, 0.0f);
    // Half a hop is enough to clear the flag: it lasts for one piece, whatever the length.
    r.processPiece(x.data(), nullptr, x.data(), 32, 1.0f);
    EXPECT_EQ(r.hopReady, 0);
}

TEST(BandWeights, EdgeBandsAndEmptyBands)
{
    // First centre below the lower edge: the band starts at the edge, still
    // sums to 1. A band whose neighbours leave no bin between them is empty.
    std::vector<BandWeights> bands;
    // 65 bins of 25 Hz reach 1600 Hz, and the lower edge of 100 Hz falls on bin 4.
    buildBandWeights(bands, { 50.0f, 300.0f, 600.0f }, 65, 25.0f, 100.0f);
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_EQ(bands[0].firstBin, 4); // 100 Hz
    for (const BandWeights& b : bands)
        EXPECT_NEAR(std::accumulate(b.weights.begin(), b.weights.end(), 0.0), 1.0, 1e-6);
    // The neighbour at 300 Hz sits on bin 12, which is excluded, so the band starts at 325 Hz.
    EXPECT_EQ(bands[2].firstBin, 13); // above 300 Hz
    EXPECT_EQ(bands[2].firstBin + static_cast<int>(bands[2].weights.size()) - 1, 64); // flat to the top

    // The bins nearest to these centres lie at 1000 and 1025 Hz, so none falls between 1001 and
    // 1003 Hz.
    buildBandWeights(bands, { 1001.0f, 1002.0f, 1003.0f }, 65, 25.0f, 100.0f);
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_EQ(bands[1].firstBin, 0);
    // An empty band keeps one zero weight at bin 0, so a loop over its weights still has a valid
    // bin and adds nothing.
    ASSERT_EQ(bands[1].weights.size(), 1u);
    EXPECT_EQ(bands[1].weights[0], 0.0f);
}
} // namespace
} // namespace quillane
