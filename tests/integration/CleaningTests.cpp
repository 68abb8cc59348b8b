#include "BundleFixture.h"

#include "bench/CleaningMetrics.h"

namespace quillane::test
{
using namespace quillane::bench;

// The cleaning measurement's signals through the built plug-in at its
// defaults (Live, Clean 80 %), mono at 48 kHz.
class CleaningTest : public BundleTest
{
protected:
    std::vector<float> clean(const std::vector<float>& input)
    {
        auto plugin = loadBundle(builtBundlePath(), 1, true);
        juce::AudioBuffer<float> buffer(1, static_cast<int>(input.size()));
        std::copy(input.begin(), input.end(), buffer.getWritePointer(0));
        EXPECT_TRUE(plugin->process(buffer));
        return { buffer.getReadPointer(0), buffer.getReadPointer(0) + buffer.getNumSamples() };
    }

    const VoiceTake take = synthesiseVoice(16.0, 11);
};

TEST_F(CleaningTest, LeavesADryVoiceAtItsLevel)
{
    const auto out = clean(take.samples);
    const Split in = split(take.samples, take, 0.5, 0.1);
    const Split o = split(out, take, 0.5, 0.1);
    EXPECT_NEAR(db(o.speech / in.speech), 0.0, 0.5);
}

TEST_F(CleaningTest, ShortensTheLateReverberationOfARoom)
{
    const auto reverberant = convolve(take.samples, synthesiseRoom(1.0, 3.0, 12));
    const auto out = clean(reverberant);
    const std::vector<double> edges { 0.1, 0.2, 0.3, 0.5 };
    const auto in = decayAfterOffsets(reverberant, take, edges);
    const auto o = decayAfterOffsets(out, take, edges);
    for (size_t w = 0; w < in.size(); ++w)
        EXPECT_LT(o[w] - in[w], -3.0) << "window from " << edges[w] << " s after the phrase ends";
}

TEST_F(CleaningTest, ReducesSteadyNoiseInThePausesByTenDecibels)
{
    auto noisy = synthesiseNoise(take.samples.size(), take.activeRms * 0.1, 13);
    for (size_t n = 0; n < noisy.size(); ++n)
        noisy[n] += take.samples[n];
    const auto out = clean(noisy);
    const Split in = split(noisy, take, 3.0, 0.1);
    const Split o = split(out, take, 3.0, 0.1);
    EXPECT_LT(db(o.pauses / in.pauses), -10.0);
    EXPECT_GT(db(o.speech / in.speech), -3.0);
}
} // namespace quillane::test
