/*
 * Checks what an analyser derives from its sample rate, its search range and the engine settings.
 * Preparation sets the decimation, low-pass and bin figures; a range refresh then moves the first
 * and last bin when its key changes. The settings refresh copies values into the public config and
 * updates the range on the way. Order matters for the second analyser, which gets its peer and has
 * its range forgotten before its first refresh.
 */
#include "LoopNotchFixtures.h"

#include "engine/SettingsBuilder.h"
#include "feedback/LoopNotchAnalyser.h"
#include "feedback/LoopNotchSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>

namespace quillane
{
namespace
{
// At 48 kHz the figures follow from 48000 / 8 = 6000 Hz: a bin is 6000 / 1024 = 5.859375 Hz wide,
// and a hop of 64 decimated samples gives 93.75 frames per second, rounded to 94. The low and high
// bins apply to both analysers, while the first and last bins depend on each one's own range.
struct PreparationCase
{
    double sampleRate;
    int decimation;
    double decimatedRate;
    float frameBinHz;
    int framesPerSecond;
    int lowBin;
    int highBin;
    int firstBins[2]; // first and second analyser
    int lastBins[2];
    double cutoffHz;
};

// Gain of the two low-pass sections at one frequency.
double lowPassGainDb(const LoopNotchAnalyser& a, double hz)
{
    // The low-pass is evaluated at the full rate, not the decimated one.
    const std::complex<double> z = std::polar(1.0, -2.0 * testing::pi * hz / a.getFullRate()); // z^-1
    std::complex<double> h = 1.0;
    for (int s = 0; s < 2; ++s)
    {
        // Indices 0 to 2 are the numerator and 3 to 4 the denominator, whose leading coefficient
        // is an implied 1. The sections run in series, so their responses multiply.
        const std::complex<double> num = a.getLowPassCoefficient(s, 0) + a.getLowPassCoefficient(s, 1) * z + a.getLowPassCoefficient(s, 2) * z * z;
        const std::complex<double> den = 1.0 + a.getLowPassCoefficient(s, 3) * z + a.getLowPassCoefficient(s, 4) * z * z;
        h *= num / den;
    }
    return 20.0 * std::log10(std::abs(h));
}

TEST(LoopNotchPreparation, FiguresForEachRate)
{
    const PreparationCase cases[] = {
        { 48000.0, 8, 6000.0, 5.859375f, 94, 17, 256, { 25, 17 }, { 120, 52 }, 1500.0 },
        { 44100.0, 7, 6300.0, 6.1523438f, 98, 16, 243, { 24, 16 }, { 114, 49 }, 1500.0 },
        { 96000.0, 16, 6000.0, 5.859375f, 94, 17, 256, { 25, 17 }, { 120, 52 }, 1500.0 },
        { 8000.0, 1, 8000.0, 7.8125f, 125, 12, 192, { 19, 12 }, { 90, 39 }, 1500.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sampleRate);
        LoopNotchAnalyser analysers[2] = { LoopNotchAnalyser { firstLoopNotchConfig() }, LoopNotchAnalyser { secondLoopNotchConfig() } };
        for (int i = 0; i < 2; ++i)
        {
            LoopNotchAnalyser& a = analysers[i];
            a.prepare(c.sampleRate);
            EXPECT_EQ(a.getDecimation(), c.decimation);
            EXPECT_DOUBLE_EQ(a.getDecimatedRate(), c.decimatedRate);
            EXPECT_FLOAT_EQ(a.getFrameBinHz(), c.frameBinHz);
            EXPECT_EQ(a.getFramesPerSecond(), c.framesPerSecond);
            EXPECT_EQ(a.getLowBin(), c.lowBin);
            EXPECT_EQ(a.getHighBin(), c.highBin);
            EXPECT_EQ(a.getFirstBin(), c.firstBins[i]);
            EXPECT_EQ(a.getLastBin(), c.lastBins[i]);
            // Fourth-order Butterworth: -3 dB at the cut-off, flat below.
            EXPECT_NEAR(lowPassGainDb(a, c.cutoffHz), -3.0103, 0.01);
            EXPECT_NEAR(lowPassGainDb(a, 200.0), 0.0, 0.01);
        }
    }
}

TEST(LoopNotchPreparation, ResetLeavesIdentitySlotsAndKeepsWhatItShould)
{
    LoopNotchAnalyser a { firstLoopNotchConfig() };
    a.prepare(48000.0);
    a.refreshRange(150.0f, 700.0f);
    // The key stands for the range last taken; reset must keep it together with the range, while
    // slots and frame count start over.
    const int64_t key = a.getRangeKey();
    a.reset();
    EXPECT_EQ(a.getRangeKey(), key);
    EXPECT_FALSE(a.hasNotches());
    EXPECT_EQ(a.getFrameCount(), 0);
    for (int i = 0; i < LoopNotchAnalyser::slotCount; ++i)
    {
        const LoopNotch& s = a.getSlot(i);
        EXPECT_EQ(s.active, 0);
        // With b0 at 1 and the other coefficients at 0 the section returns its input unchanged.
        EXPECT_EQ(s.b0, 1.0);
        EXPECT_EQ(s.b1, 0.0);
        EXPECT_EQ(s.b2, 0.0);
        EXPECT_EQ(s.a1, 0.0);
        EXPECT_EQ(s.a2, 0.0);
    }
    // A full hop is due again after a reset: 64 decimated samples at a decimation of 8 are 512
    // input samples.
    EXPECT_EQ(a.samplesToNextFrame(), 8 * 64);
}

TEST(LoopNotchRange, KeyedInSinglePrecisionAndWideEnoughForAnyFrequency)
{
    LoopNotchAnalyser a { firstLoopNotchConfig() };
    a.prepare(48000.0);

    a.refreshRange(150.0f, 700.0f);
    // The keys here fit maximum times 100000 plus minimum times 10 in float. Floats near 70
    // million are 8 apart, so 70001500 is a tie that rounds to 70001504.
    EXPECT_EQ(a.getRangeKey(), 70001504);
    EXPECT_EQ(a.getFirstBin(), 25);
    EXPECT_EQ(a.getLastBin(), 120);

    // Below the key's resolution: nothing moves.
    a.refreshRange(150.4f, 700.0f);
    EXPECT_EQ(a.getRangeKey(), 70001504);
    // 150.4 Hz gives 70001504 as well, and an unchanged key leaves the config unwritten.
    EXPECT_EQ(a.config.minHz, 150.0f);

    // 151 Hz gives 70001510, which rounds to 70001512, so this range is taken.
    a.refreshRange(151.0f, 700.0f);
    EXPECT_EQ(a.getRangeKey(), 70001512);
    EXPECT_EQ(a.config.minHz, 151.0f);

    a.refreshRange(200.0f, 400.0f);
    // The range widens outwards to whole bins: 200 / 5.859375 = 34.1 goes down to 34, and 400 /
    // 5.859375 = 68.3 goes up to 69.
    EXPECT_EQ(a.getFirstBin(), 34);
    EXPECT_EQ(a.getLastBin(), 69);

    // Above ~21.5 kHz the key passes 2^31; two such ranges still differ and
    // each is taken.
    a.refreshRange(150.0f, 22000.0f);
    EXPECT_GT(a.getRangeKey(), int64_t { 2147483647 });
    // 22000 Hz would be bin 3755, far past the spectrum of the decimated signal, so the last bin
    // is held at 482.
    EXPECT_EQ(a.getLastBin(), 482);
    a.refreshRange(300.0f, 23000.0f);
    EXPECT_EQ(a.config.minHz, 300.0f);
    EXPECT_EQ(a.getFirstBin(), 51);
    a.refreshRange(150.0f, 700.0f);
    EXPECT_EQ(a.getFirstBin(), 25);
    EXPECT_EQ(a.getLastBin(), 120);

    a.forgetRange();
    // A range of non-negative frequencies cannot produce -1, so the next refresh is taken whatever
    // it asks for.
    EXPECT_EQ(a.getRangeKey(), -1);
}

TEST(LoopNotchSettings, RefreshCopiesSourcesAndKeepsFixedValues)
{
    EngineSettings live {};
    buildEngineSettings(live, ParameterValues {}, 0);
    ASSERT_EQ(live.loopNotchOn, 1);
    ASSERT_EQ(live.loopNotch2On, 1);

    // Starting records from the engine constructor equal what the copy from
    // the builder's settings gives, field by field.
    LoopNotchAnalyser first { firstLoopNotchConfig() };
    LoopNotchAnalyser second { secondLoopNotchConfig() };
    first.prepare(48000.0);
    second.prepare(48000.0);
    second.setPeer(&first);
    second.forgetRange();
    refreshLoopNotchConfig(first, live);
    refreshLoopNotch2Config(second, live);
    // Fresh records serve as the reference, since the analysers' own configs have just been
    // written by the refresh.
    const LoopNotchConfig expected[2] = { firstLoopNotchConfig(), secondLoopNotchConfig() };
    const LoopNotchConfig* got[2] = { &first.config, &second.config };
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        const auto* e = reinterpret_cast<const unsigned char*>(&expected[i]);
        const auto* g = reinterpret_cast<const unsigned char*>(got[i]);
        // Walking in steps of 4 bytes turns a mismatch into an offset that points to the differing
        // field.
        for (std::size_t byte = 0; byte < sizeof(LoopNotchConfig); byte += 4)
            EXPECT_EQ(std::memcmp(e + byte, g + byte, 4), 0) << "field at byte " << byte;
    }
    EXPECT_EQ(second.getFirstBin(), 17);
    EXPECT_EQ(second.getLastBin(), 52);

    // Switches pass as "above 0.5", the slot count truncated; the second
    // analyser's fixed fields are written whatever the settings say.
    EngineSettings changed = live;
    // 0.6 turns a switch on, while exactly 0.5 leaves it off; 4.9 slots become 4, not 5.
    changed.loopTrialMode = 0.6f;
    changed.loopOnsetOn = 0.5f;
    changed.loopMaxSlots = 4.9f;
    changed.loopMinHz = 200.0f;
    changed.loopChangeScoreDb = 3.0f;
    refreshLoopNotchConfig(first, changed);
    EXPECT_EQ(first.config.trialMode, 1);
    EXPECT_EQ(first.config.onsetOn, 0);
    EXPECT_EQ(first.config.maxSlots, 4);
    EXPECT_EQ(first.config.changeScoreDb, 3.0f);
    // The new 200 Hz minimum reaches the bins through the settings refresh, without a separate
    // refreshRange call.
    EXPECT_EQ(first.getFirstBin(), 34);
    EXPECT_EQ(first.config.rampUpDbPerSec, 40.0f); // fixed for the first analyser

    // Both fields are first set to other values, so the expectations below hold only if the
    // refresh writes them again.
    second.config.onsetOn = 1;
    second.config.firstDepthDb = 6.0f;
    refreshLoopNotch2Config(second, changed);
    EXPECT_EQ(second.config.onsetOn, 0);
    EXPECT_EQ(second.config.firstDepthDb, 0.0f);
    // The 3 dB set in the changed settings reaches the first analyser alone.
    EXPECT_EQ(second.config.changeScoreDb, 1000000.0f);
    EXPECT_EQ(second.config.onsetMinGapSeconds, 1.0f); // fixed for the second analyser
}
} // namespace
} // namespace quillane
