/*
 * Checks the notch design against reference coefficients and against its computed frequency
 * response, then checks that an analyser with no open slot leaves audio untouched. The design test
 * evaluates the returned biquads through gainDb, so a limited input frequency shows up as a cut at
 * the limited centre. The application test analyses one buffer and filters a copy, which keeps the
 * original for a bit comparison.
 */
#include "LoopNotchFixtures.h"

#include "feedback/LoopNotchAnalyser.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstring>

namespace quillane
{
namespace
{
double gainDb(const LoopNotchCoefficients& c, double hz, double sampleRate)
{
    // z is the unit delay z^-1, hence the negative angle.
    const std::complex<double> z = std::polar(1.0, -2.0 * testing::pi * hz / sampleRate);
    return 20.0 * std::log10(std::abs((c.b0 + c.b1 * z + c.b2 * z * z) / (1.0 + c.a1 * z + c.a2 * z * z)));
}

TEST(LoopNotchDesign, CookbookPeakingCutAtTheLine)
{
    const LoopNotchCoefficients c = designLoopNotch(400.0, 6.0, 12.0, 48000.0);
    EXPECT_NEAR(c.b0, 0.999447480, 1e-9);
    EXPECT_NEAR(c.b1, -1.995046767, 1e-9);
    EXPECT_NEAR(c.b2, 0.998337181, 1e-9);
    EXPECT_EQ(c.a1, c.b1);
    EXPECT_NEAR(c.a2, 0.997784661, 1e-9);

    struct Case
    {
        double freqHz, depthDb, bandwidthHz, sampleRate, centreHz;
    };
    const Case cases[] = {
        { 400.0, 6.0, 12.0, 48000.0, 400.0 },
        { 200.0, 4.0, 16.0, 48000.0, 200.0 },   // the second analyser's shallow notch, Q 12.5
        { 300.0, 9.0, 1.0, 44100.0, 300.0 },    // bandwidth below 2 Hz is taken as 2
        { 30000.0, 6.0, 12.0, 48000.0, 21600.0 }, // above 0.45 fs: designed at 0.45 fs
        { 10.0, 6.0, 12.0, 48000.0, 20.0 },     // below 20 Hz: designed at 20 Hz
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.freqHz);
        const LoopNotchCoefficients d = designLoopNotch(k.freqHz, k.depthDb, k.bandwidthHz, k.sampleRate);
        EXPECT_NEAR(gainDb(d, k.centreHz, k.sampleRate), -k.depthDb, 1e-6);
        // The far point must lie outside the cut and below Nyquist. The 20 Hz notch has Q 10/12,
        // too wide to be flat at half its centre, so it is probed at 400 Hz; the 21600 Hz one is
        // probed at 10800 Hz.
        const double farHz = k.centreHz < 100.0 ? 20.0 * k.centreHz : 0.5 * k.centreHz;
        EXPECT_NEAR(gainDb(d, farHz, k.sampleRate), 0.0, 0.2);
    }

    // Q follows the unclamped line frequency: 400 Hz over 12 Hz.
    const double halfBandHz = 6.0;
    // A peaking filter's bandwidth spans the points of half its dB depth, so this edge sits near
    // -3 dB.
    const double edge = gainDb(c, 400.0 + halfBandHz, 48000.0);
    EXPECT_GT(edge, -6.0);
    EXPECT_LT(edge, -2.0);
}

TEST(LoopNotchApplication, AllSlotsFreePassesTheSignalBitForBit)
{
    LoopNotchAnalyser a { firstLoopNotchConfig() };
    a.prepare(48000.0);
    const std::vector<float> voice = testing::makeVowel(48000.0, 2.0, 180.0, 5.0, 0.02, 7);
    std::vector<float> out = voice;
    for (std::size_t done = 0; done < out.size(); done += 480)
    {
        const int32_t n = static_cast<int32_t>(std::min<std::size_t>(480, out.size() - done));
        a.analyse(voice.data() + done, n, 0.0f);
        a.applyNotches(out.data() + done, nullptr, n);
    }
    ASSERT_FALSE(a.hasNotches());
    EXPECT_EQ(std::memcmp(out.data(), voice.data(), voice.size() * sizeof(float)), 0);

    // A count of 0 touches nothing.
    float sample = 0.25f;
    a.applyNotches(&sample, &sample, 0);
    EXPECT_EQ(sample, 0.25f);
}
} // namespace
} // namespace quillane
