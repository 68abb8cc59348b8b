/*
 * Feeds hops of samples to a SpectrumAnalysis and checks the stages it exposes: the window, the
 * shifted history, the transform, the bin powers and their smoothed average. processHop moves the
 * history along by one hop, windows and transforms it, and updates the average from the state the
 * previous hop left, so a test that needs that state copies it before the call. prepare must come
 * first, and reset returns the history to zeros and the average to its seed. The last tests cover
 * samples beyond the burst limit, which enter cut and freeze the average until they leave the
 * window.
 */
#include "analysis/SpectrumAnalysis.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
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

// The engine's geometry at the lowest rate it accepts, at the two standard
// rates and at 96 kHz.
constexpr Geometry geometries[] = {
    { 8000.0, 1024, 11 },
    { 44100.0, 1024, 59 },
    { 48000.0, 1024, 64 },
    { 96000.0, 2048, 128 },
};

TEST(SpectrumAnalysis, WindowRisesOverTheHistoryAndFallsOverTheNewestHop)
{
    for (const auto& g : geometries)
    {
        SCOPED_TRACE(g.rate);
        SpectrumAnalysis analysis;
        analysis.prepare(g.fftSize, g.hopSize, g.rate);
        const auto w = analysis.analysisWindow();
        // First sample of the newest hop, 960 for 1024 and 64: the window climbs up to here and
        // comes down over the hop that follows.
        const int peak = g.fftSize - g.hopSize;
        ASSERT_EQ(w.size(), static_cast<std::size_t>(g.fftSize));
        EXPECT_EQ(w[0], 0.0f);
        EXPECT_NEAR(w[peak], 1.0f, 1e-7f);
        for (int i = 1; i <= peak; ++i)
            ASSERT_GT(w[i], w[i - 1]) << i;
        for (int i = peak + 1; i < g.fftSize; ++i)
            ASSERT_LT(w[i], w[i - 1]) << i;
        // Just above 0 at the newest sample: sin(pi / (2H)).
        EXPECT_NEAR(w[g.fftSize - 1], std::sin(std::numbers::pi / (2.0 * g.hopSize)), 1e-6);
    }
}

// The spectrum of the windowed history by the definition, in double precision.
std::vector<double> naivePower(std::span<const float> history, std::span<const float> window)
{
    const auto n = static_cast<int>(history.size());
    std::vector<double> power(static_cast<std::size_t>(n / 2 + 1));
    for (int k = 0; k <= n / 2; ++k)
    {
        double re = 0.0, im = 0.0;
        for (int t = 0; t < n; ++t)
        {
            const double x = static_cast<double>(history[t]) * window[t];
            // Taking k * t modulo n keeps the angle within one turn, so sine and cosine lose no
            // precision for high bins late in the frame.
            const double phase = 2.0 * std::numbers::pi * static_cast<double>((static_cast<long long>(k) * t) % n) / n;
            re += x * std::cos(phase);
            im -= x * std::sin(phase);
        }
        power[k] = re * re + im * im;
    }
    return power;
}

TEST(SpectrumAnalysis, HopsBuildTheWindowedSpectrumOfTheNewestSamples)
{
    for (const auto& g : geometries)
    {
        SCOPED_TRACE(g.rate);
        SpectrumAnalysis analysis;
        analysis.prepare(g.fftSize, g.hopSize, g.rate);
        const float a = analysis.smoothingCoefficient();
        // A time constant of 8 ms: 64 samples at 48 kHz give exp(-1.333 / 8), about 0.846.
        EXPECT_NEAR(a, std::exp(-(static_cast<double>(g.hopSize) / g.rate) / 0.008), 1e-6);

        std::mt19937 generator(7);
        std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
        // More than a whole window, so the history has moved through every place.
        const int hops = g.fftSize / g.hopSize + 3;
        std::vector<float> input(static_cast<std::size_t>(hops * g.hopSize));
        for (auto& x : input)
            x = sample(generator);

        std::vector<float> previousSmoothed(analysis.smoothedPower().begin(), analysis.smoothedPower().end());
        for (int hop = 0; hop < hops; ++hop)
        {
            const std::span<const float> samples(input.data() + hop * g.hopSize, static_cast<std::size_t>(g.hopSize));
            // Copied before the hop and before the probe starts, so the copy is not counted as an
            // allocation and, after the loop, holds the state the last hop started from.
            previousSmoothed.assign(analysis.smoothedPower().begin(), analysis.smoothedPower().end());
            AllocationProbe probe;
            analysis.processHop(samples);
            ASSERT_EQ(probe.allocations(), 0);
        }

        const auto history = analysis.analysisHistory();
        for (int i = 0; i < g.fftSize; ++i)
            ASSERT_EQ(history[i], input[input.size() - static_cast<std::size_t>(g.fftSize) + i]) << i;

        const auto spectrum = analysis.spectrum();
        const auto power = analysis.powerSpectrum();
        const auto smoothed = analysis.smoothedPower();
        ASSERT_EQ(spectrum.size(), static_cast<std::size_t>(2 * g.fftSize));
        // The imaginary parts at 0 Hz and at half the rate are zero for real input, and the places
        // above the top bin must be cleared too.
        EXPECT_EQ(spectrum[1], 0.0f);
        EXPECT_EQ(spectrum[g.fftSize + 1], 0.0f);
        for (int i = g.fftSize + 2; i < 2 * g.fftSize; ++i)
            ASSERT_EQ(spectrum[i], 0.0f) << i;

        const auto expected = naivePower(history, analysis.analysisWindow());
        double peak = 0.0;
        for (double p : expected)
            peak = std::max(peak, p);
        for (int k = 0; k < analysis.numBins(); ++k)
        {
            // The tolerance scales with the strongest bin, because single-precision rounding in
            // the transform spreads from strong bins into weak ones.
            ASSERT_NEAR(power[k], expected[k], 1e-4 * peak) << "bin " << k;
            ASSERT_FLOAT_EQ(power[k], spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1]);
            ASSERT_FLOAT_EQ(smoothed[k], (1.0f - a) * power[k] + a * previousSmoothed[k]) << "bin " << k;
        }
    }
}

TEST(SpectrumAnalysis, ResetClearsTheHistoryAndSeedsTheSmoothedPower)
{
    SpectrumAnalysis analysis;
    analysis.prepare(1024, 64, 48000.0);
    for (float s : analysis.smoothedPower())
        ASSERT_EQ(s, 1e-10f);

    std::vector<float> hop(64, 0.5f);
    analysis.processHop(hop);
    analysis.reset();
    for (float x : analysis.analysisHistory())
        ASSERT_EQ(x, 0.0f);
    for (float s : analysis.smoothedPower())
        ASSERT_EQ(s, 1e-10f);

    // The first hop after it sees only its own samples through the window's tail.
    analysis.processHop(hop);
    // Only the last 64 places hold the new hop; the 960 before them must still be the zeros that
    // reset wrote.
    const auto history = analysis.analysisHistory();
    for (int i = 0; i < 960; ++i)
        ASSERT_EQ(history[i], 0.0f);
    for (int i = 960; i < 1024; ++i)
        ASSERT_EQ(history[i], 0.5f);
}

struct PeakCase
{
    unsigned bin;
    float expectedPower; // the strongest of the bins looked at
};

TEST(SpectrumAnalysis, PeakLevelLooksAtABinAndItsNeighbours)
{
    // Powers rising with the bin, with a large DC value that only bin 0 may see.
    std::vector<float> power = { 100.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 9.0f, 7.0f };
    // Bins 1 and 2 skip the neighbour below them, so neither a large value at 0 Hz nor the bin
    // beside it raises a low peak. Bins past the top read only what exists.
    const PeakCase cases[] = {
        { 0, 100.0f }, // bins 0 and 1
        { 1, 2.0f },   // bins 1 and 2, not 0
        { 2, 3.0f },   // bins 2 and 3, not 1
        { 3, 4.0f },   // bins 2 to 4
        { 7, 9.0f },   // the top bin: 6 and 7
        { 8, 7.0f },   // one past the top: only its lower neighbour
        { 9, 0.0f },   // further out: nothing
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(peakLevelDb(power, c.bin), 10.0f * std::log10(c.expectedPower + 1e-20f)) << "bin " << c.bin;

    // Negative powers never count above zero power.
    const std::vector<float> negative = { -1.0f, -1.0f, -1.0f, -1.0f, -1.0f };
    // The search starts from zero power, and 10 x log10(1e-20) is -200 dB.
    EXPECT_FLOAT_EQ(peakLevelDb(negative, 3), -200.0f);
}
} // namespace
} // namespace quillane

namespace quillane
{
TEST(SpectrumAnalysis, SamplesBeyondTheLimitEnterCutAndHoldTheEstimatesWhileInTheWindow)
{
    constexpr int n = 1024, h = 64;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const float burst : { 1e5f, -1e30f, inf, nan })
    {
        SCOPED_TRACE(burst);
        SpectrumAnalysis analysis;
        analysis.prepare(n, h, 48000.0);
        std::vector<float> hop(h, 0.1f);
        analysis.processHop(hop);
        const std::vector<float> before(analysis.smoothedPower().begin(), analysis.smoothedPower().end());
        EXPECT_FALSE(analysis.holdsEstimates());

        hop[10] = burst;
        analysis.processHop(hop);
        // NaN has no usable sign and enters as 0; the other values beyond the limit enter as the
        // limit with their own sign.
        const float cut = std::isnan(burst) ? 0.0f : std::copysign(SpectrumAnalysis::burstSampleLimit, burst);
        EXPECT_EQ(analysis.analysisHistory()[n - h + 10], cut);
        EXPECT_TRUE(analysis.hopPowersFinite());

        // Held while the sample is inside the window: 16 hops, this one included.
        hop[10] = 0.1f;
        // The hop with the burst counts as the first. The cap of 100 ends the loop if the hold
        // does not let go.
        int held = 1;
        while (analysis.holdsEstimates() && held < 100)
        {
            EXPECT_TRUE(std::equal(before.begin(), before.end(), analysis.smoothedPower().begin()));
            analysis.processHop(hop);
            held += analysis.holdsEstimates() ? 1 : 0;
        }
        EXPECT_EQ(held, n / h);
        // Once the sample has left the window, the average must move again.
        EXPECT_NE(analysis.smoothedPower()[0], before[0]);
    }
}

TEST(SpectrumAnalysis, SamplesAtTheLimitAreAnalysedAsTheyAre)
{
    SpectrumAnalysis analysis;
    analysis.prepare(1024, 64, 48000.0);
    std::vector<float> hop(64, SpectrumAnalysis::burstSampleLimit);
    // The limit itself, with either sign, still counts as ordinary input: only larger magnitudes
    // start the hold.
    hop[3] = -SpectrumAnalysis::burstSampleLimit;
    analysis.processHop(hop);
    EXPECT_FALSE(analysis.holdsEstimates());
    EXPECT_EQ(analysis.analysisHistory()[1024 - 64 + 3], -SpectrumAnalysis::burstSampleLimit);
}
} // namespace quillane
