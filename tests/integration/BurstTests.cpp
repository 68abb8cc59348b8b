#include "BundleFixture.h"

#include "bench/CleaningMetrics.h"

#include <cmath>
#include <limits>

namespace quillane::test
{
using namespace quillane::bench;

// A short burst of huge or non-finite samples inside speech must not leave
// the plug-in's estimates behind it: one second after the burst the output is
// back to what it is without the burst.
class BurstTest : public BundleTest
{
protected:
    std::vector<float> render(const std::vector<float>& input, int blockSize)
    {
        auto plugin = loadBundle(builtBundlePath(), 1, false);
        EXPECT_TRUE(plugin->setChannels(1));
        EXPECT_TRUE(plugin->prepare(48000.0, blockSize));
        juce::AudioBuffer<float> buffer(1, static_cast<int>(input.size()));
        std::copy(input.begin(), input.end(), buffer.getWritePointer(0));
        EXPECT_TRUE(plugin->process(buffer));
        return { buffer.getReadPointer(0), buffer.getReadPointer(0) + buffer.getNumSamples() };
    }

    // Speech over a faint noise floor, as a live vocal mic hears it.
    std::vector<float> voice() const
    {
        auto x = synthesiseNoise(take.samples.size(), take.activeRms * 0.03, 5);
        for (std::size_t n = 0; n < x.size(); ++n)
            x[n] += take.samples[n];
        return x;
    }

    const VoiceTake take = synthesiseVoice(7.0, 21);
};

TEST_F(BurstTest, OutputRecoversWithinOneSecondOfABurst)
{
    const auto clean = voice();
    // 6 ms of burst, starting 0.5 s into the first phrase that begins after 1.5 s.
    std::size_t burstStart = 0;
    for (const auto& phrase : take.phrases)
        if (phrase.begin >= at(1.5) && phrase.end > phrase.begin + at(0.6))
        {
            burstStart = phrase.begin + at(0.5);
            break;
        }
    ASSERT_GT(burstStart, 0u);
    const std::size_t burstEnd = burstStart + at(0.006);

    const float levels[] = { 1.0f, 10.0f, 100.0f, 1e5f, 1e30f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN() };
    for (const int blockSize : { 64, 256, 1024 })
    {
        const auto reference = render(clean, blockSize);
        for (const float level : levels)
        {
            SCOPED_TRACE(testing::Message() << "block " << blockSize << ", burst level " << level);
            auto input = clean;
            // Alternating signs with a slow pattern: energy over the whole band.
            uint32_t state = 12345;
            for (std::size_t n = burstStart; n < burstEnd; ++n)
            {
                state = state * 1664525u + 1013904223u;
                input[n] = (state & 0x80000000u) != 0 ? level : -level;
            }
            const auto out = render(input, blockSize);

            bool allFinite = true;
            for (const float v : out)
                allFinite = allFinite && std::isfinite(v);
            EXPECT_TRUE(allFinite);

            // From one second after the burst: every 200 ms window of speech
            // within 3 dB of the output without the burst.
            double worst = 0.0;
            for (const auto& phrase : take.phrases)
                for (std::size_t begin = std::max(phrase.begin, burstEnd + at(1.0)); begin + at(0.2) <= phrase.end;
                     begin += at(0.2))
                {
                    const double change = db(energy(out, begin, begin + at(0.2)) / energy(reference, begin, begin + at(0.2)));
                    if (std::abs(change) > std::abs(worst))
                        worst = change;
                }
            EXPECT_LT(std::abs(worst), 3.0) << "worst window " << worst << " dB";
        }
    }
}
} // namespace quillane::test
