/*
 * Checks two helpers of the cleaning bench on synthetic signals: finding the phrases of a
 * recording, and convolving a long signal with a short response. Pauses decide the phrase count:
 * 0.1 s of silence is bridged, 1 s splits.
 */
#include "bench/CleaningMetrics.h"

#include <gtest/gtest.h>

namespace quillane::bench
{
TEST(CleaningSignalsTest, PhrasesOfARecordingAreFoundAtTheirEdges)
{
    std::vector<float> recording(at(5.0), 0.0f);
    const auto tone = [&](double from, double to) {
        for (std::size_t n = at(from); n < at(to); ++n)
            recording[n] = 0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(n)));
    };
    tone(0.5, 1.5);
    tone(1.6, 2.0); // 100 ms gap: the same phrase
    tone(3.0, 4.0);
    const VoiceTake take = takeFromRecording(recording);
    ASSERT_EQ(take.phrases.size(), 2u);
    EXPECT_NEAR(static_cast<double>(take.phrases[0].begin) / measureRate, 0.5, 0.02);
    EXPECT_NEAR(static_cast<double>(take.phrases[0].end) / measureRate, 2.0, 0.02);
    EXPECT_NEAR(static_cast<double>(take.phrases[1].begin) / measureRate, 3.0, 0.02);
}

TEST(CleaningSignalsTest, LongTakesConvolveLikeShortOnes)
{
    // Longer than one transform holds: the overlap-add must match a direct sum.
    std::vector<float> signal(at(24.0), 0.0f);
    signal[10] = 1.0f;
    signal[signal.size() - at(1.0)] = -0.5f;
    const std::vector<float> response { 1.0f, 0.5f, 0.25f };
    const auto out = convolve(signal, response);
    // The impulse at 10 is spread over 10, 11 and 12 by the response, so 11 holds 1.0 * 0.5. Near
    // the end, two samples after the second impulse, -0.5 * 0.25 gives -0.125.
    EXPECT_NEAR(out[11], 0.5f, 1e-5f);
    EXPECT_NEAR(out[signal.size() - at(1.0) + 2], -0.125f, 1e-5f);
    EXPECT_NEAR(out[5000], 0.0f, 1e-5f);
}
} // namespace quillane::bench
