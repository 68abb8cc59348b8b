/*
 * Sends sines and noise through a BandShifter in chunks, as an engine would, and measures the
 * level of single tones in the output. The tests cover the shift above the split, the untouched
 * band below it, the gate driven by the ringing depth, and the rebuild after a change of settings.
 */
#include "engine/stages/BandShifter.h"

#include "engine/StageSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quillane
{
namespace
{
constexpr double rate = 48000.0;

// Takes the signal by value, processes that copy in place and returns it, so the caller can
// compare it with the input. The refresh before each chunk must leave the state alone while the
// settings stay the same; otherwise the wet level could not fall over several chunks.
std::vector<float> shifted(BandShifter& shifter, const BandShifterConfig& config, std::vector<float> x,
                           float ringingDepthMax = 0.0f, int chunk = 256)
{
    for (int start = 0; start < static_cast<int>(x.size()); start += chunk)
    {
        shifter.refresh(config, rate);
        // The last chunk may be short: 48000 samples make 187 chunks of 256 and one of 128.
        shifter.processChunk(x.data() + start, std::min(chunk, static_cast<int>(x.size()) - start), config,
                             ringingDepthMax);
    }
    return x;
}

BandShifterConfig shiftBy(float hz, int order)
{
    BandShifterConfig c;
    c.shiftHz = hz;
    c.splitHz = 3000.0f;
    c.order = order;
    return c;
}

TEST(BandShifter, UpperBandMovesByTheShiftWithOneSideband)
{
    // A tone in the shifted band comes out 20 Hz higher; the mirror sideband
    // 20 Hz below stays far down across the band (the Hilbert pair holds its
    // 90 degrees), and well above the split nothing is left at the tone itself.
    for (int order : { 4, 8, -4, -8 })
    {
        for (double hz : { 5000.0, 7000.0, 9000.0, 12000.0, 16000.0 })
        {
            SCOPED_TRACE(testing::Message() << "order " << order << ", " << hz << " Hz");
            BandShifter shifter;
            shifter.reset();
            const int total = 48000;
            const std::vector<float> out = shifted(shifter, shiftBy(20.0f, order), test::sine(total, hz, rate, 0.5f));
            // Measures the second half only, after the filters have settled. In half a second,
            // tones at multiples of 20 Hz complete whole cycles.
            const int from = total / 2;
            const double wanted = test::toneLevelDb(out, from, total / 2, hz + 20.0, rate);
            EXPECT_LT(test::toneLevelDb(out, from, total / 2, hz - 20.0, rate), wanted - 30.0);
            // 5 and 7 kHz are too near the 3 kHz split for these two checks, so only the sideband
            // is tested there.
            if (hz >= 9000.0)
            {
                EXPECT_NEAR(wanted, 20.0 * std::log10(0.5), 0.5);
                EXPECT_LT(test::toneLevelDb(out, from, total / 2, hz, rate), wanted - 30.0);
            }
        }
    }
}

TEST(BandShifter, LowerBandKeepsItsFrequency)
{
    BandShifter shifter;
    shifter.reset();
    const int total = 48000;
    const std::vector<float> out = shifted(shifter, shiftBy(20.0f, 4), test::sine(total, 800.0, rate, 0.5f));
    EXPECT_NEAR(test::toneLevelDb(out, total / 2, total / 2, 800.0, rate), 20.0 * std::log10(0.5), 0.3);
    EXPECT_LT(test::toneLevelDb(out, total / 2, total / 2, 820.0, rate), -40.0);
}

// A shift of 0 Hz must bypass the filters altogether, as even an accurate band split would change
// some bits.
TEST(BandShifter, NoShiftLeavesTheSignalUntouched)
{
    BandShifter shifter;
    shifter.reset();
    const std::vector<float> x = test::whiteNoise(4096, 0.5f, 4);
    EXPECT_TRUE(test::sameBits(shifted(shifter, shiftBy(0.0f, 4), x), x));
}

TEST(BandShifter, GateHoldsTheShiftWhileTheDetectorSeesRinging)
{
    // With a gate of 3 dB the wet level falls to 0 while the ring detector
    // reports 5 dB of ringing, and the upper band stays where it was.
    BandShifterConfig c = shiftBy(20.0f, 4);
    c.gate = 3.0f;
    BandShifter held;
    held.reset();
    const int total = 48000;
    const std::vector<float> still = shifted(held, c, test::sine(total, 9000.0, rate, 0.5f), 5.0f);
    EXPECT_EQ(held.getWetTarget(), 0.0f);
    // The target drops at once but the wet level glides to it, hence a small bound instead of
    // zero.
    EXPECT_LT(held.getWet(), 1e-3f);
    EXPECT_NEAR(test::toneLevelDb(still, total / 2, total / 2, 9000.0, rate), 20.0 * std::log10(0.5), 0.5);

    BandShifter free;
    free.reset();
    // 1 dB of ringing is below the 3 dB gate, so the same tone is now shifted to 9020 Hz.
    const std::vector<float> moved = shifted(free, c, test::sine(total, 9000.0, rate, 0.5f), 1.0f);
    EXPECT_EQ(free.getWetTarget(), 1.0f);
    EXPECT_NEAR(test::toneLevelDb(moved, total / 2, total / 2, 9020.0, rate), 20.0 * std::log10(0.5), 0.5);
}

TEST(BandShifter, ChangedSettingsRebuildTheStage)
{
    BandShifterConfig c = shiftBy(20.0f, 4);
    c.gate = 3.0f;
    BandShifter shifter;
    shifter.reset();
    // Ringing above the gate pulls the wet level down first, so that the return to 1 below can
    // only come from the rebuild.
    shifted(shifter, c, std::vector<float>(2048, 0.1f), 5.0f);
    ASSERT_LT(shifter.getWet(), 0.5f);
    c.shiftHz = 30.0f;
    // The new shift alone makes refresh start over, before any sample is processed.
    shifter.refresh(c, rate);
    EXPECT_EQ(shifter.getWet(), 1.0f);
    EXPECT_EQ(shifter.getWetTarget(), 1.0f);
}
} // namespace
} // namespace quillane
