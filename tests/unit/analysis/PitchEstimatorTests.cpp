/*
 * Feeds the pitch estimator spectra whose answer is known and checks the pitch, the clarity, the
 * candidate grid and the hop cadence. The voiced spectra come from a synthetic harmonic sum run
 * hop by hop through SpectrumAnalysis, so the estimator sees the scaling that analysis gives; the
 * others are flat, silent or spoiled by hand. Estimates are made directly with estimatePitch or
 * through advanceHop, which adds the cadence. The last test runs the hop counter by itself across
 * its wrap.
 */
#include "analysis/PitchEstimator.h"

#include "analysis/HopCounter.h"
#include "analysis/SpectrumAnalysis.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace quillane
{
namespace
{
struct Geometry
{
    double rate;
    int fftSize;
    int hopSize;
};

int engineFftSize(double rate)
{
    // Keeps the bin width at 46.875 Hz for 48, 96 and 192 kHz (48000 / 1024, 96000 / 2048, 192000
    // / 4096); 44.1 kHz gets about 43.07 Hz and 8 kHz, still at 1024, gets 7.8125 Hz.
    return rate > 100000.0 ? 4096 : rate > 50000.0 ? 2048 : 1024;
}

Geometry engineGeometry(double rate)
{
    // Holds the hop near 1.33 ms: 64 samples at 48 kHz, 59 at 44.1 kHz (58.8 rounded), 11 at 8
    // kHz.
    return { rate, engineFftSize(rate), static_cast<int>(std::lround(64.0 * rate / 48000.0)) };
}

// The power spectrum the analysis gives for a steady harmonic complex (1/h
// amplitudes up to 4 kHz, fixed phases) once a whole window of it has passed.
std::vector<float> harmonicPower(const Geometry& g, double f0)
{
    SpectrumAnalysis analysis;
    analysis.prepare(g.fftSize, g.hopSize, g.rate);
    std::vector<float> hop(static_cast<std::size_t>(g.hopSize));
    long long t = 0;
    // The two extra hops make up for the division rounding down: 1024 / 59 is 17, so 19 hops give
    // 1121 samples, more than the window's 1024. t runs on between hops, which keeps the phase
    // continuous.
    for (int n = 0; n < g.fftSize / g.hopSize + 2; ++n)
    {
        for (auto& x : hop)
        {
            double sum = 0.0;
            // At 8 kHz the limit becomes 0.45 * 8000 = 3600 Hz, below half the sample rate, so no
            // harmonic folds back.
            for (int h = 1; h * f0 < std::min(4000.0, 0.45 * g.rate); ++h)
                sum += std::sin(2.0 * std::numbers::pi * h * f0 * static_cast<double>(t) / g.rate + 0.7 * h) / h;
            x = static_cast<float>(0.1 * sum);
            ++t;
        }
        analysis.processHop(hop);
    }
    return { analysis.powerSpectrum().begin(), analysis.powerSpectrum().end() };
}

struct PitchCase
{
    double rate;
    double f0;
};

TEST(PitchEstimator, HarmonicComplexGivesItsPitchWithinOneCandidateStep)
{
    const PitchCase cases[] = {
        { 48000.0, 150.0 }, { 44100.0, 150.0 }, { 96000.0, 150.0 }, { 8000.0, 150.0 },
        { 48000.0, 410.0 }, { 44100.0, 650.0 }, { 48000.0, 100.0 }, { 48000.0, 220.0 },
        { 44100.0, 120.0 }, { 96000.0, 110.0 },  { 48000.0, 300.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, f0 " << c.f0);
        const auto g = engineGeometry(c.rate);
        PitchEstimator pitch;
        pitch.prepare(g.fftSize, g.rate);
        const auto power = harmonicPower(g, c.f0);
        {
            // The probe's scope holds the estimate alone: building the power allocates and has to
            // stay outside it.
            AllocationProbe probe;
            pitch.estimatePitch(power);
            EXPECT_EQ(probe.allocations(), 0);
        }
        const double ratio = pitch.pitchHz() / c.f0;
        EXPECT_GE(ratio, 1.0 / PitchEstimator::candidateRatio);
        EXPECT_LE(ratio, PitchEstimator::candidateRatio);
        // Low voices line up less well with the candidate grid over many harmonics.
        EXPECT_GT(pitch.pitchClarity(), c.f0 < 140.0 ? 0.1f : 0.3f);
        EXPECT_LE(pitch.pitchClarity(), 1.0f);
    }
}

TEST(PitchEstimator, SilenceAndBrokenPowerGiveNoPitch)
{
    PitchEstimator pitch;
    pitch.prepare(1024, 48000.0);
    const std::vector<float> silence(513, 0.0f);
    pitch.estimatePitch(silence);
    EXPECT_EQ(pitch.pitchHz(), 0.0f);
    EXPECT_EQ(pitch.pitchClarity(), 0.0f);

    // A power that is not a number or infinite never makes a candidate win
    // on a score that is not a number.
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        std::vector<float> power(513, 1.0f);
        // Bins 0, 7, 14 up to 511: 74 of the 513 powers are bad, the lowest bin among them.
        for (int k = 0; k < 513; k += 7)
            power[k] = bad;
        pitch.estimatePitch(power);
        EXPECT_TRUE(std::isfinite(pitch.pitchHz()));
        EXPECT_GE(pitch.pitchClarity(), 0.0f);
        EXPECT_LE(pitch.pitchClarity(), 1.0f);
    }
}

TEST(PitchEstimator, CombCoversEightyCandidatesAndTheBinsBelowItsLimit)
{
    PitchEstimator pitch;
    pitch.prepare(1024, 48000.0);
    const auto candidates = pitch.candidates();
    ASSERT_EQ(candidates.size(), 80u);
    EXPECT_EQ(candidates.front(), 70.0f);
    EXPECT_LE(candidates.back(), 700.0f);
    // One more step would pass 700 Hz, so the grid does not stop short of its upper end.
    EXPECT_GT(candidates.back() * PitchEstimator::candidateRatio, 700.0f);

    struct LimitCase
    {
        double rate;
        int expectedCount;
    };
    // trunc((350 + fmax) / binHz) + 4; the same 96 wherever binHz is 46.875.
    for (const auto& c : { LimitCase { 48000.0, 96 }, LimitCase { 44100.0, 105 }, LimitCase { 96000.0, 96 },
                           LimitCase { 192000.0, 96 }, LimitCase { 8000.0, 509 } })
    {
        // The same object is prepared again for each rate, so the count must follow the latest
        // geometry. With 4000 Hz as fmax at 48 kHz, 4350 / 46.875 is 92.8, giving 92 + 4 = 96;
        // with 3600 Hz at 8 kHz, 3950 / 7.8125 is 505.6, giving 509.
        pitch.prepare(engineFftSize(c.rate), c.rate);
        EXPECT_EQ(pitch.logPowerCount(), c.expectedCount) << c.rate;
    }
}

TEST(PitchEstimator, EstimatesOnEveryFourthHopAndHoldsBetween)
{
    const auto g = engineGeometry(48000.0);
    PitchEstimator pitch;
    pitch.prepare(g.fftSize, g.rate);
    const auto power = harmonicPower(g, 150.0);
    const std::vector<float> silence(513, 0.0f);

    for (int hop = 1; hop <= 3; ++hop)
    {
        pitch.advanceHop(power);
        EXPECT_EQ(pitch.pitchHz(), 0.0f) << "hop " << hop;
    }
    pitch.advanceHop(power);
    const float found = pitch.pitchHz();
    EXPECT_GT(found, 0.0f);
    // Silence on hops 5 to 7 must not disturb the pitch found on hop 4; the eighth hop is the next
    // to look at the spectrum.
    for (int hop = 5; hop <= 7; ++hop)
    {
        pitch.advanceHop(silence);
        EXPECT_EQ(pitch.pitchHz(), found) << "hop " << hop;
    }
    pitch.advanceHop(silence);
    EXPECT_EQ(pitch.pitchHz(), 0.0f);

    // One hop is counted before the reset. Were that count kept, the third hop after it would be
    // the fourth and would already give a pitch.
    pitch.advanceHop(power);
    pitch.reset();
    EXPECT_EQ(pitch.pitchHz(), 0.0f);
    EXPECT_EQ(pitch.pitchClarity(), 0.0f);
    for (int hop = 1; hop <= 3; ++hop)
        pitch.advanceHop(power);
    EXPECT_EQ(pitch.pitchHz(), 0.0f) << "the cadence restarts at a reset";
    pitch.advanceHop(power);
    EXPECT_EQ(pitch.pitchHz(), found);
}

TEST(HopCounter, WrapsWithoutOverflowAndKeepsEveryCadence)
{
    // Months of hops compressed: run the counter across its wrap point and
    // check that multiples of 4 and 16 keep coming every 4 and 16 hops.
    int count = hopCounterWrap - 40;
    // -1 means no multiple seen yet, so the first one has nothing to be measured from. As the
    // count goes on from 1 after the wrap, the spacing holds only if the wrap value is itself a
    // multiple of 16.
    int lastMultipleOf4 = -1, lastMultipleOf16 = -1;
    for (int hop = 0; hop < 100; ++hop)
    {
        count = advanceHopCounter(count);
        ASSERT_GT(count, 0);
        ASSERT_LE(count, hopCounterWrap);
        if (count % 4 == 0)
        {
            if (lastMultipleOf4 >= 0)
            {
                ASSERT_EQ(hop - lastMultipleOf4, 4);
            }
            lastMultipleOf4 = hop;
        }
        if (count % 16 == 0)
        {
            if (lastMultipleOf16 >= 0)
            {
                ASSERT_EQ(hop - lastMultipleOf16, 16);
            }
            lastMultipleOf16 = hop;
        }
    }
    // 40 advances reach the wrap value and the other 60 count up from 1, so the count ends at 60.
    EXPECT_LT(count, 100) << "the counter has wrapped";
    static_assert(advanceHopCounter(0) == 1 && advanceHopCounter(hopCounterWrap) == 1);
}
} // namespace
} // namespace quillane
