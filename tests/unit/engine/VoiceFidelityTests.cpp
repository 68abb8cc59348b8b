#include "bench/VoiceFidelity.h"

#include <gtest/gtest.h>

namespace quillane::bench
{
// The fidelity figures the cleaning measurement reports, on signals whose
// figures are known in closed form.
TEST(VoiceFidelityTest, FiguresOfKnownChanges)
{
    const VoiceTake take = synthesiseVoice(4.0, 3);
    const std::vector<float>& x = take.samples;

    std::vector<float> louder(x), noisy(x);
    for (float& s : louder)
        s *= 2.0f;
    const auto noise = synthesiseNoise(x.size(), take.activeRms * 0.1, 4);
    for (std::size_t n = 0; n < x.size(); ++n)
        noisy[n] += noise[n];

    // A pure gain leaves the waveform: SI-SDR unbounded, the spectrum 6.02 dB off everywhere.
    EXPECT_GT(scaleInvariantSdr(x, louder), 100.0);
    EXPECT_NEAR(logSpectralDistance(x, louder), 20.0 * std::log10(2.0), 1e-3);
    EXPECT_NEAR(logSpectralDistance(x, x), 0.0, 1e-9);

    // Added noise: SI-SDR over a phrase is the phrase's signal-to-noise ratio.
    const SampleRange phrase = take.phrases.front();
    const double snr = db(energy(x, phrase.begin, phrase.end) / energy(noise, phrase.begin, phrase.end));
    EXPECT_NEAR(scaleInvariantSdr(x, noisy, phrase.begin, phrase.end), snr, 0.1);
}

TEST(VoiceFidelityTest, PhrasesOfARecordingAreFoundAtTheirEdges)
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

TEST(VoiceFidelityTest, LongTakesConvolveLikeShortOnes)
{
    // Longer than one transform holds: the overlap-add must match a direct sum.
    std::vector<float> signal(at(24.0), 0.0f);
    signal[10] = 1.0f;
    signal[signal.size() - at(1.0)] = -0.5f;
    const std::vector<float> response { 1.0f, 0.5f, 0.25f };
    const auto out = convolve(signal, response);
    EXPECT_NEAR(out[11], 0.5f, 1e-5f);
    EXPECT_NEAR(out[signal.size() - at(1.0) + 2], -0.125f, 1e-5f);
    EXPECT_NEAR(out[5000], 0.0f, 1e-5f);
}
} // namespace quillane::bench
