#include "BundleFixture.h"

#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace quillane::test
{
namespace
{
enum class Channels
{
    mono,
    stereoIdentical,
    stereoDistinct
};

int channelCount(Channels c)
{
    return c == Channels::mono ? 1 : 2;
}

// Noise below the limiter's threshold.
juce::AudioBuffer<float> noise(Channels channels, int samples, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-0.85f, 0.85f);
    juce::AudioBuffer<float> buffer(channelCount(channels), samples);
    for (int i = 0; i < samples; ++i)
    {
        const float left = distribution(generator);
        buffer.setSample(0, i, left);
        if (channels == Channels::stereoIdentical)
            buffer.setSample(1, i, left);
        else if (channels == Channels::stereoDistinct)
            buffer.setSample(1, i, distribution(generator));
    }
    return buffer;
}

juce::AudioBuffer<float> constant(int channels, int samples, float value)
{
    juce::AudioBuffer<float> buffer(channels, samples);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill(buffer.getWritePointer(c), value, samples);
    return buffer;
}

int firstDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (a.getSample(c, i) != b.getSample(c, i))
                return c * a.getNumSamples() + i;
    return -1;
}

bool allFinite(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite(buffer.getSample(c, i)))
                return false;
    return true;
}

} // namespace

TEST_F(BundleTest, EveryBlockSizeGivesTheSameOutputWithoutLatencyAtEveryRateAndLayout)
{
    // Silence first (it must stay exact silence), then noise. The engine's hop
    // grid does not depend on the host's blocks, so every block size gives the
    // output of blocks of 512 bit for bit; until the first hop is analysed the
    // freshly prepared filter is the identity.
    constexpr int silent = 2048;
    for (Channels channels : { Channels::mono, Channels::stereoIdentical, Channels::stereoDistinct })
    {
        auto plugin = loadBundle(builtBundlePath(), channelCount(channels));
        ASSERT_TRUE(plugin->isLoaded());
        for (double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
        {
            const int hop = static_cast<int>(std::lround(64.0 * rate / 48000.0));
            auto input = noise(channels, silent + 10000, static_cast<unsigned>(rate));
            input.clear(0, silent);
            std::optional<juce::AudioBuffer<float>> reference;
            for (int blockSize : { 512, 1, 37, 64, 4096 })
            {
                SCOPED_TRACE(::testing::Message() << static_cast<int>(channels) << " layout, " << rate << " Hz, blocks of "
                                                  << blockSize);
                ASSERT_TRUE(plugin->prepare(rate, blockSize));
                EXPECT_EQ(plugin->getLatencySamples(), 0);
                auto buffer = input;
                ASSERT_TRUE(plugin->process(buffer));
                EXPECT_EQ(plugin->getLatencySamples(), 0);
                EXPECT_TRUE(allFinite(buffer));
                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    for (int i = 0; i < silent; ++i)
                        ASSERT_EQ(buffer.getSample(c, i), 0.0f) << c << ", " << i;
                if (channels == Channels::stereoIdentical)
                {
                    for (int i = 0; i < buffer.getNumSamples(); ++i)
                        ASSERT_EQ(buffer.getSample(1, i), buffer.getSample(0, i)) << i;
                }
                if (! reference)
                    reference = buffer;
                else
                    EXPECT_EQ(firstDifference(buffer, *reference), -1);

                // Prepared afresh, a first hop of noise passes unchanged.
                ASSERT_TRUE(plugin->prepare(rate, blockSize));
                auto fresh = noise(channels, hop, 3u);
                const auto dry = fresh;
                ASSERT_TRUE(plugin->process(fresh));
                EXPECT_EQ(firstDifference(fresh, dry), -1);
            }
        }
    }
}

TEST_F(BundleTest, BypassAndCleanZeroCrossfadeToTheDryInputOver30ms)
{
    // A constant 8 shows the gate: the processed path saturates the soft
    // limiter (exactly 1.0 as long as the analysis takes less than 13 dB off
    // the constant), the dry path passes 8. The gate's weight is read back from the output.
    struct Row
    {
        const char* parameter;
        float closed;
        float open;
    };
    constexpr float level = 8.0f;
    for (const Row& row : { Row { "bypass", 1.0f, 0.0f }, Row { "amount", 0.0f, 0.5f } })
    {
        SCOPED_TRACE(row.parameter);
        auto plugin = loadBundle();
        auto settle = constant(2, 2048, level);
        ASSERT_TRUE(plugin->process(settle));
        const float processed = settle.getSample(0, 2047);
        EXPECT_EQ(processed, 1.0f);
        const auto gateAt = [processed](float y) { return (level - y) / (level - processed); };

        constexpr int ramp = 1440; // 30 ms at 48 kHz
        for (bool closing : { true, false })
        {
            SCOPED_TRACE(closing ? "closing" : "opening");
            plugin->setParameter(row.parameter, closing ? row.closed : row.open);
            auto buffer = constant(2, 4096, level);
            ASSERT_TRUE(plugin->process(buffer));
            for (int i = 0; i < ramp; ++i)
            {
                const float expected = closing ? 1.0f - static_cast<float>(i + 1) / ramp : static_cast<float>(i + 1) / ramp;
                // The processed share may sit up to 0.3 dB under its settled
                // value (see below), which reads as up to 0.005 of gate.
                ASSERT_NEAR(gateAt(buffer.getSample(0, i)), expected, 5e-3f) << i;
                ASSERT_EQ(buffer.getSample(1, i), buffer.getSample(0, i)) << i;
            }
            // Bypassed, the input passes exactly; back in, the voice path has
            // kept adapting to the held input (a steady signal is slowly taken
            // for noise and is pulled down), so its output is the processed
            // one (never above the settled level, far from the dry 8), not
            // the settled value to the bit.
            for (int i = ramp; i < 4096; ++i)
            {
                if (closing)
                    ASSERT_EQ(buffer.getSample(0, i), level) << i;
                else
                {
                    ASSERT_LE(buffer.getSample(0, i), processed) << i;
                    ASSERT_GE(buffer.getSample(0, i), 0.5f * processed) << i;
                }
            }
        }
    }
}

TEST_F(BundleTest, MuteRampsOver20msToExactZerosAndBack)
{
    // The mute acts on the processed output: a second instance that is never
    // muted gives the processed signal the ramp scales.
    auto plugin = loadBundle();
    auto unmuted = loadBundle();
    constexpr int ramp = 960; // 20 ms at 48 kHz
    for (bool muting : { true, false })
    {
        SCOPED_TRACE(muting ? "muting" : "unmuting");
        plugin->setParameter("mute", muting ? 1.0f : 0.0f);
        const auto input = noise(Channels::stereoDistinct, 4096, muting ? 5u : 6u);
        auto buffer = input;
        ASSERT_TRUE(plugin->process(buffer));
        auto processed = input;
        ASSERT_TRUE(unmuted->process(processed));
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < ramp; ++i)
            {
                const float p = processed.getSample(c, i);
                if (std::fabs(p) < 0.1f)
                    continue;
                const float gain = muting ? 1.0f - static_cast<float>(i + 1) / ramp : static_cast<float>(i + 1) / ramp;
                ASSERT_NEAR(buffer.getSample(c, i) / p, gain, 1e-3f) << c << ", " << i;
            }
        for (int c = 0; c < 2; ++c)
            for (int i = ramp; i < 4096; ++i)
                ASSERT_EQ(buffer.getSample(c, i), muting ? 0.0f : processed.getSample(c, i)) << c << ", " << i;
    }
}

TEST_F(BundleTest, NonFiniteInputGivesSilenceThenNormalOutputAgain)
{
    // A non-finite sample counts as silence at the entry: a second instance
    // that gets 0 in its place gives the same output, block after block.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (Channels channels : { Channels::mono, Channels::stereoDistinct })
    {
        SCOPED_TRACE(static_cast<int>(channels));
        const int n = channelCount(channels);
        auto plugin = loadBundle(builtBundlePath(), n);
        auto twin = loadBundle(builtBundlePath(), n);
        const auto both = [&](juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& sanitised) {
            auto expected = sanitised;
            ASSERT_TRUE(twin->process(expected));
            ASSERT_TRUE(plugin->process(input));
            EXPECT_TRUE(allFinite(input));
            EXPECT_EQ(firstDifference(input, expected), -1);
        };
        auto before = noise(channels, 2048, 7u);
        both(before, noise(channels, 2048, 7u));

        for (float bad : { nan, inf, -inf })
        {
            SCOPED_TRACE(bad);
            // Once the filter (1024 taps at 48 kHz) has moved past the last
            // good input, the output is exact silence.
            auto poisoned = constant(n, 2048, bad);
            both(poisoned, constant(n, 2048, 0.0f));
            for (int c = 0; c < n; ++c)
                for (int i = 1024; i < 2048; ++i)
                    ASSERT_EQ(poisoned.getSample(c, i), 0.0f) << c << ", " << i;

            // A few bad samples inside normal input.
            auto mixed = noise(channels, 1024, 8u);
            auto sanitised = mixed;
            mixed.setSample(0, 100, bad);
            sanitised.setSample(0, 100, 0.0f);
            both(mixed, sanitised);

            auto after = noise(channels, 4096, 9u);
            both(after, noise(channels, 4096, 9u));
        }
    }
}
} // namespace quillane::test
