#include "analysis/MinimumPhaseDesigner.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace quillane
{
namespace
{
// The impulse response in time order from the reversed taps.
std::vector<double> impulseResponse(const std::vector<float>& taps)
{
    return { taps.rbegin(), taps.rend() };
}

// |H| in dB of a response at the analysis bins k = 0 .. N/2 (frequency k/N of
// the rate), by the definition in double precision.
std::vector<double> magnitudeDb(const std::vector<double>& h, int fftSize)
{
    std::vector<double> db(static_cast<std::size_t>(fftSize / 2 + 1));
    for (int k = 0; k <= fftSize / 2; ++k)
    {
        std::complex<double> sum = 0.0;
        for (std::size_t j = 0; j < h.size(); ++j)
            sum += h[j] * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) * static_cast<double>(j) / fftSize);
        db[k] = 20.0 * std::log10(std::abs(sum));
    }
    return db;
}

// The linear-phase filter of the same magnitude on the analysis grid: the
// zero-phase response of the curve, delayed by N/2 samples.
std::vector<double> linearPhaseResponse(const std::vector<float>& gain, int fftSize)
{
    std::vector<double> h(static_cast<std::size_t>(fftSize), 0.0);
    for (int t = 0; t < fftSize; ++t)
    {
        double sum = 0.0;
        for (int k = 0; k < fftSize; ++k)
        {
            const int bin = k <= fftSize / 2 ? k : fftSize - k;
            sum += gain[bin] * std::cos(2.0 * std::numbers::pi * k * (t - fftSize / 2) / fftSize);
        }
        h[t] = sum / fftSize;
    }
    return h;
}

// Share of the energy in the first n samples, for every n.
std::vector<double> energyShares(const std::vector<double>& h)
{
    double total = 0.0;
    for (double v : h)
        total += v * v;
    std::vector<double> shares(h.size());
    double running = 0.0;
    for (std::size_t n = 0; n < h.size(); ++n)
    {
        running += h[n] * h[n];
        shares[n] = running / total;
    }
    return shares;
}

class DesignerFixture : public ::testing::Test
{
protected:
    void prepare(int fftSize)
    {
        designer.prepare(fftSize);
        taps.assign(static_cast<std::size_t>(fftSize), -7.0f);
    }

    MinimumPhaseDesigner designer;
    std::vector<float> taps;
};

struct FlatCase
{
    float gain;
    float expectedTap;
};

TEST_F(DesignerFixture, FlatCurvesGiveASingleTap)
{
    // 1.0 is the filter at rest; gains of 0 or below are floored at -100 dB;
    // gains above 1 are used as they are.
    const FlatCase cases[] = { { 1.0f, 1.0f }, { 0.5f, 0.5f }, { 2.0f, 2.0f }, { 0.0f, 1e-5f }, { -3.0f, 1e-5f } };
    for (int fftSize : { 1024, 2048, 4096 })
    {
        prepare(fftSize);
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "N " << fftSize << " gain " << c.gain);
            const std::vector<float> curve(static_cast<std::size_t>(fftSize / 2 + 1), c.gain);
            designer.design(curve, taps);
            EXPECT_NEAR(taps.back(), c.expectedTap, 1e-6f * std::max(1.0f, c.expectedTap));
            float largestOther = 0.0f;
            for (std::size_t i = 0; i + 1 < taps.size(); ++i)
                largestOther = std::max(largestOther, std::abs(taps[i]));
            EXPECT_LT(largestOther, 1e-6f);
        }
    }
}

TEST_F(DesignerFixture, TaperFadesTheLastEighth)
{
    prepare(1024);
    const auto taper = designer.firTaper();
    ASSERT_EQ(taper.size(), 1024u);
    for (int i = 0; i <= 896; ++i)
        ASSERT_EQ(taper[i], 1.0f) << i;
    for (int i = 897; i < 1024; ++i)
        ASSERT_LT(taper[i], taper[i - 1]) << i;
    EXPECT_GT(taper[1023], 0.0f);
    EXPECT_NEAR(taper[960], 0.5f, 1e-6f);
}

struct CurveCase
{
    std::string name;
    int fftSize;
    std::function<float(int bin, int numBins)> curve;
    double toleranceDb; // largest deviation of |H| from the curve over all bins
    double earlyShare;  // energy share reached within the first N/16 taps
};

// A smooth random curve: a few low cosines over the band in dB.
std::function<float(int, int)> smoothRandom(unsigned seed, double spanDb)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> amplitude(-1.0, 1.0), phase(0.0, 2.0 * std::numbers::pi);
    std::vector<std::array<double, 3>> terms;
    for (int order = 1; order <= 6; ++order)
        terms.push_back({ amplitude(generator) * spanDb / 6.0, static_cast<double>(order), phase(generator) });
    return [terms](int bin, int numBins) {
        const double x = static_cast<double>(bin) / (numBins - 1);
        double db = 0.0;
        for (const auto& [a, order, p] : terms)
            db += a * std::cos(std::numbers::pi * order * x + p);
        return static_cast<float>(std::pow(10.0, db / 20.0));
    };
}

TEST_F(DesignerFixture, MagnitudeFollowsTheCurveWithEnergyAtTheFront)
{
    const CurveCase cases[] = {
        { "random A (+-12 dB)", 1024, smoothRandom(11, 12.0), 0.01, 0.9999 },
        { "random B (+-12 dB)", 1024, smoothRandom(12, 12.0), 0.01, 0.9999 },
        { "random C (+-24 dB)", 1024, smoothRandom(13, 24.0), 0.01, 0.9999 },
        { "random D at 2048", 2048, smoothRandom(14, 12.0), 0.01, 0.9999 },
        { "tilt 0 to -18 dB", 1024,
          [](int bin, int numBins) { return static_cast<float>(std::pow(10.0, -18.0 * bin / (numBins - 1) / 20.0)); }, 0.01, 0.9999 },
        { "wide bell -30 dB", 1024,
          [](int bin, int) {
              const double x = (bin - 120.0) / 25.0;
              return static_cast<float>(std::pow(10.0, -30.0 * std::exp(-x * x) / 20.0));
          },
          0.05, 0.9999 },
        { "low shelf -20 dB", 1024,
          [](int bin, int) { return static_cast<float>(std::pow(10.0, -10.0 * (1.0 - std::tanh((bin - 60.0) / 15.0)) / 20.0)); }, 0.05, 0.9999 },
        // The frame's own high-band roll-off: flat to 19 kHz, -12 dB from 21 kHz.
        { "roll-off -12 dB above 19 kHz", 1024,
          [](int bin, int) {
              const double share = std::clamp((bin - 405) * 46.875 / 2000.0, 0.0, 1.0);
              return static_cast<float>(std::pow(10.0, -12.0 * share / 20.0));
          },
          0.01, 0.9999 },
        // A narrow ring cut, three bins at -20 dB: its response is longer than
        // the N taps kept, so the deepest bins come out up to about 4 dB short.
        { "narrow notch -20 dB", 1024,
          [](int bin, int) { return std::abs(bin - 200) <= 1 ? 0.1f : 1.0f; }, 4.5, 0.99 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        prepare(c.fftSize);
        const int bins = c.fftSize / 2 + 1;
        std::vector<float> curve(static_cast<std::size_t>(bins));
        for (int k = 0; k < bins; ++k)
            curve[k] = c.curve(k, bins);
        designer.design(curve, taps);

        const auto h = impulseResponse(taps);
        const auto response = magnitudeDb(h, c.fftSize);
        double worst = 0.0;
        for (int k = 0; k < bins; ++k)
            worst = std::max(worst, std::abs(response[k] - 20.0 * std::log10(curve[k])));
        EXPECT_LT(worst, c.toleranceDb);

        // Minimum phase: at every length the response holds at least the share
        // of its energy that the linear-phase filter of the same curve holds.
        const auto shares = energyShares(h);
        const auto linearShares = energyShares(linearPhaseResponse(curve, c.fftSize));
        for (std::size_t n = 0; n < shares.size(); ++n)
            ASSERT_GE(shares[n], linearShares[n] - 1e-4) << "sample " << n;
        EXPECT_GE(shares[static_cast<std::size_t>(c.fftSize / 16)], c.earlyShare);
    }
}

TEST_F(DesignerFixture, ZeroBinGivesFiniteTaps)
{
    prepare(1024);
    for (int zeroBin : { 0, 1, 100, 511, 512 })
    {
        SCOPED_TRACE(zeroBin);
        std::vector<float> curve(513, 1.0f);
        curve[zeroBin] = 0.0f;
        std::fill(taps.begin(), taps.end(), -7.0f);
        designer.design(curve, taps);
        for (float tap : taps)
            ASSERT_TRUE(std::isfinite(tap));
        // The dip is one bin of the curve; the rest of the response stays near 0 dB.
        EXPECT_NEAR(taps.back(), 1.0f, 0.1f);
    }
}

// The design through three full transforms of L points in double precision
// (log spectrum to cepstrum, folded cepstrum to log spectrum, spectrum to
// response), as a slow plain reference: a faster structure of the transforms
// (the even cepstrum's) must keep the taps within rounding of it.
std::vector<float> fullTransformDesign(const std::vector<float>& gain, int fftSize)
{
    const int n = fftSize;
    const int length = 2 * n;
    const int bins = n / 2 + 1;
    std::vector<double> logGain(static_cast<std::size_t>(length));
    for (int i = 0; i <= n; ++i)
    {
        const int j = i / 2;
        const float v = (i % 2 == 1 && j + 1 < bins) ? 0.5f * (gain[j] + gain[j + 1]) : gain[std::min(j, bins - 1)];
        logGain[static_cast<std::size_t>(i)] = std::log(std::max(static_cast<double>(MinimumPhaseDesigner::gainFloor), static_cast<double>(v)));
    }
    for (int i = n + 1; i < length; ++i)
        logGain[static_cast<std::size_t>(i)] = logGain[static_cast<std::size_t>(length - i)];
    auto transform = [length](const std::vector<std::complex<double>>& x, double sign) {
        std::vector<std::complex<double>> y(x.size());
        for (int k = 0; k < length; ++k)
            for (int j = 0; j < length; ++j)
                y[static_cast<std::size_t>(k)] += x[static_cast<std::size_t>(j)]
                                                * std::polar(1.0, sign * 2.0 * std::numbers::pi * ((static_cast<long>(k) * j) % length) / length);
        return y;
    };
    std::vector<std::complex<double>> x(logGain.begin(), logGain.end());
    auto c = transform(x, 1.0);
    std::vector<std::complex<double>> folded(static_cast<std::size_t>(length));
    folded[0] = c[0] / static_cast<double>(length);
    for (int i = 1; i < n; ++i)
        folded[static_cast<std::size_t>(i)] = 2.0 * c[static_cast<std::size_t>(i)] / static_cast<double>(length);
    folded[static_cast<std::size_t>(n)] = c[static_cast<std::size_t>(n)] / static_cast<double>(length);
    auto spectrum = transform(folded, -1.0);
    for (auto& v : spectrum)
        v = std::exp(v);
    const auto h = transform(spectrum, 1.0);
    MinimumPhaseDesigner taper;
    taper.prepare(fftSize);
    std::vector<float> taps(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j)
        taps[static_cast<std::size_t>(n - 1 - j)] = static_cast<float>(h[static_cast<std::size_t>(j)].real() / length * taper.firTaper()[static_cast<std::size_t>(j)]);
    return taps;
}

TEST_F(DesignerFixture, TapsStayWithinRoundingOfTheDesignInDoublePrecision)
{
    std::mt19937 generator(17);
    std::uniform_real_distribution<float> logGain(-9.0f, 0.3f);
    for (int fftSize : { 8, 64, 256, 1024 })
    {
        SCOPED_TRACE(fftSize);
        prepare(fftSize);
        const int bins = fftSize / 2 + 1;
        // A rough curve with deep cuts, a boost and a zero bin.
        std::vector<float> gain(static_cast<std::size_t>(bins));
        for (float& g : gain)
            g = std::exp(logGain(generator));
        gain[3] = 0.0f;
        gain[static_cast<std::size_t>(bins / 2)] = 1.4f;
        designer.design(gain, taps);
        const auto expected = fullTransformDesign(gain, fftSize);
        double largest = 0.0, worst = 0.0;
        for (std::size_t i = 0; i < taps.size(); ++i)
        {
            largest = std::max(largest, std::abs(static_cast<double>(expected[i])));
            worst = std::max(worst, std::abs(static_cast<double>(taps[i]) - expected[i]));
        }
        EXPECT_LT(worst, 2e-6 * largest);
    }
}

TEST(GainFir, ResetIsTheIdentityAndADesignSwapsTheTaps)
{
    MinimumPhaseDesigner designer;
    designer.prepare(1024);
    std::vector<float> firTaps(1024, 0.3f), previousFirTaps(1024, 0.3f);
    int firCrossfadePos = 5;

    resetGainFir(firTaps, previousFirTaps, firCrossfadePos, 64);
    EXPECT_EQ(firCrossfadePos, 64);
    for (const auto* taps : { &firTaps, &previousFirTaps })
    {
        EXPECT_EQ(taps->back(), 1.0f);
        EXPECT_EQ(std::count(taps->begin(), taps->end(), 0.0f), 1023);
    }

    std::mt19937 generator(5);
    std::uniform_real_distribution<float> gain(0.2f, 1.0f);
    std::vector<float> curve(513);
    std::vector<float> before;
    for (int call = 0; call < 3; ++call)
    {
        for (auto& g : curve)
            g = gain(generator);
        before = firTaps;
        const float* const previousStorage = previousFirTaps.data();
        {
            AllocationProbe probe;
            designGainFir(designer, curve, firTaps, previousFirTaps, firCrossfadePos);
            EXPECT_EQ(probe.allocations(), 0);
        }
        EXPECT_EQ(previousFirTaps, before) << "call " << call;
        EXPECT_EQ(firTaps.data(), previousStorage) << "the vectors swap storage";
        EXPECT_EQ(firCrossfadePos, 0);
        std::vector<float> direct(1024);
        designer.design(curve, direct);
        EXPECT_EQ(firTaps, direct);
    }
}
} // namespace
} // namespace quillane
