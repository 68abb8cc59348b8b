/*
 * Measures how far the "rustle" parameter changes the plug-in's output above 2 kHz. Each signal
 * goes through clean() twice, switch on and off, and highBandDb() turns each output into one level
 * over chosen spans. The test then judges only the difference between the two levels.
 */
#include "BundleFixture.h"

#include "tests/unit/engine/RustleSignals.h"

#include <cmath>

namespace quillane::test
{
// Headset rustle over a voice through the built plug-in at Clean 100 %, mono
// at 48 kHz, with the "rustle" switch off and on.
class RustleTest : public BundleTest
{
protected:
    std::vector<float> clean(const std::vector<float>& input, bool rustle)
    {
        // Loaded anew on each call, so the off and on runs start alike.
        auto plugin = loadBundle(builtBundlePath(), 1, true);
        EXPECT_TRUE(plugin->setParameter("amount", 1.0f));
        EXPECT_TRUE(plugin->setParameter("rustle", rustle ? 1.0f : 0.0f));
        EXPECT_TRUE(plugin->flushParameters());
        juce::AudioBuffer<float> buffer(1, static_cast<int>(input.size()));
        std::copy(input.begin(), input.end(), buffer.getWritePointer(0));
        EXPECT_TRUE(plugin->process(buffer));
        return { buffer.getReadPointer(0), buffer.getReadPointer(0) + buffer.getNumSamples() };
    }

    // Energy above 2 kHz within the spans, in dB.
    static double highBandDb(const std::vector<float>& x, const std::vector<TimeSpan>& spans)
    {
        auto a = rustle_detail::Section::pass(2000.0, true);
        auto b = rustle_detail::Section::pass(2000.0, true);
        std::vector<double> high(x.size());
        // The whole signal is filtered, not just the spans, so each span starts with the filter
        // state its preceding samples left.
        for (std::size_t n = 0; n < x.size(); ++n)
            high[n] = b(a(x[n]));
        double sum = 0.0;
        for (const TimeSpan& s : spans)
            for (int n = s.begin; n < s.end; ++n)
                sum += high[static_cast<std::size_t>(n)] * high[static_cast<std::size_t>(n)];
        // A sum, not a mean: compare levels only over the same spans. The 1e-30 makes silence -300
        // dB instead of log of zero.
        return 10.0 * std::log10(sum + 1e-30);
    }
};

TEST_F(RustleTest, CutsRustleOverSpeechAndLeavesSpeechAlone)
{
    const std::vector<float> speech = syntheticSpeech(8.0, 3u);
    const std::vector<TimeSpan> whole { { 0, static_cast<int>(speech.size()) } };
    EXPECT_NEAR(highBandDb(clean(speech, true), whole), highBandDb(clean(speech, false), whole), 0.5);

    const Take rustle = syntheticRustle(8.0, 0.5, 2.5, 4.0, 0.1, 17u);
    std::vector<float> mix = speech;
    // Needs rustle.samples at least as long as speech.
    for (std::size_t n = 0; n < mix.size(); ++n)
        mix[n] += rustle.samples[n];
    // 6 dB less means about a quarter of the energy.
    EXPECT_GE(highBandDb(clean(mix, false), rustle.bursts) - highBandDb(clean(mix, true), rustle.bursts), 6.0);
}
} // namespace quillane::test
