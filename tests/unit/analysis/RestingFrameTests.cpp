/*
 * Runs white noise through a resting hop frame and checks that the signal comes out unchanged.
 * Each hop is filtered first and analysed afterwards, so its samples use taps designed from
 * earlier hops, and the first hop uses those left by the frame's constructor.
 */
#include "RestingHopFrame.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quillane
{
namespace
{
// The hop scheduler's filter: the current taps, crossfaded in from the
// previous ones over one hop (taps stored time-reversed).
float filterSample(const RestingHopFrame& frame, const std::vector<float>& history, std::size_t newest, int& pos)
{
    const int length = frame.fftSize;
    double current = 0.0, previous = 0.0;
    // The last tap weighs the newest sample; stopping at j = newest treats everything before the
    // signal as silence.
    for (int j = 0; j < length && j <= static_cast<int>(newest); ++j)
    {
        current += frame.firTaps[length - 1 - j] * history[newest - j];
        previous += frame.previousFirTaps[length - 1 - j] * history[newest - j];
    }
    if (pos >= frame.hopSize)
        return static_cast<float>(current);
    // With a hop of 64, s runs from 1/64 at pos 0 to 1 at pos 63, so the fade ends exactly on the
    // current taps.
    const double s = static_cast<double>(pos + 1) / frame.hopSize;
    ++pos;
    return static_cast<float>(current * s + previous * (1.0 - s));
}

TEST(RestingFrame, EveryStageAtRestGivesTheIdentityFilterAndPassesTheSignal)
{
    for (double rate : { 8000.0, 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        RestingHopFrame frame(rate);
        // Seeded inside the loop, so a failing rate repeats with the same samples.
        std::mt19937 generator(3);
        std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
        const int hops = 40;
        std::vector<float> input(static_cast<std::size_t>(hops * frame.hopSize));
        for (auto& x : input)
            x = sample(generator);

        std::vector<float> output(input.size());
        for (int hop = 0; hop < hops; ++hop)
        {
            const std::size_t start = static_cast<std::size_t>(hop) * frame.hopSize;
            for (int i = 0; i < frame.hopSize; ++i)
                output[start + i] = filterSample(frame, input, start + i, frame.firCrossfadePos);
            // Counts from here, leaving the test's own vectors out.
            AllocationProbe probe;
            frame.analyseHop(std::span<const float>(input.data() + start, static_cast<std::size_t>(frame.hopSize)));
            ASSERT_EQ(probe.allocations(), 0) << "hop " << hop;

            ASSERT_EQ(frame.firCrossfadePos, 0);
            // Stored reversed, the last tap is lag zero: 1 there and 0 elsewhere passes the signal
            // without delay.
            ASSERT_NEAR(frame.firTaps.back(), 1.0f, 1e-6f);
            for (int j = 0; j + 1 < frame.fftSize; ++j)
                ASSERT_LT(std::abs(frame.firTaps[j]), 1e-6f) << "tap " << j;
            ASSERT_NEAR(frame.removedDb, 0.0f, 1e-6f);
            for (float g : frame.finalGain)
                ASSERT_EQ(g, 1.0f);
        }
        // Integer division: 40 hops give 2 refreshes.
        EXPECT_EQ(frame.decayCurveRefreshes, hops / 16);
        for (std::size_t i = 0; i < input.size(); ++i)
            ASSERT_NEAR(output[i], input[i], 1e-5f) << "sample " << i;
    }
}
} // namespace
} // namespace quillane
