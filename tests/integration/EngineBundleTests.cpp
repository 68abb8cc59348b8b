#include "BundleFixture.h"

#include <cmath>
#include <limits>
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

// Noise below the limiter's threshold, so that at rest nothing may change it.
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

// The soft limiter's value for 1.5: what the processed path gives for a
// constant 1.5, while the dry path passes 1.5 itself.
float limitedOneAndAHalf()
{
    const float t = 0.8912509f;
    const float k = 0.10874909f;
    return t + k * std::tanh((1.5f - t) / k);
}
} // namespace

TEST_F(BundleTest, AtRestTheOutputIsTheInputAtEveryRateBlockSizeAndLayout)
{
    for (Channels channels : { Channels::mono, Channels::stereoIdentical, Channels::stereoDistinct })
    {
        auto plugin = loadBundle(builtBundlePath(), channelCount(channels));
        ASSERT_TRUE(plugin->isLoaded());
        for (double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
            for (int blockSize : { 1, 37, 64, 512, 4096 })
            {
                SCOPED_TRACE(::testing::Message() << static_cast<int>(channels) << " layout, " << rate << " Hz, blocks of "
                                                  << blockSize);
                ASSERT_TRUE(plugin->prepare(rate, blockSize));
                EXPECT_EQ(plugin->getLatencySamples(), 0);
                const auto input = noise(channels, 10000, static_cast<unsigned>(rate) + static_cast<unsigned>(blockSize));
                auto buffer = input;
                ASSERT_TRUE(plugin->process(buffer));
                EXPECT_EQ(firstDifference(buffer, input), -1);
                EXPECT_EQ(plugin->getLatencySamples(), 0);
            }
    }
}

TEST_F(BundleTest, BypassAndCleanZeroCrossfadeToTheDryInputOver30ms)
{
    // A constant 1.5 shows the gate: the processed path limits it, the dry
    // path passes it. The gate's weight is read back from the output.
    struct Row
    {
        const char* parameter;
        float closed;
        float open;
    };
    for (const Row& row : { Row { "bypass", 1.0f, 0.0f }, Row { "amount", 0.0f, 0.5f } })
    {
        SCOPED_TRACE(row.parameter);
        auto plugin = loadBundle();
        auto settle = constant(2, 2048, 1.5f);
        ASSERT_TRUE(plugin->process(settle));
        const float processed = settle.getSample(0, 2047);
        EXPECT_NEAR(processed, limitedOneAndAHalf(), 1e-6f);
        const auto gateAt = [processed](float y) { return (1.5f - y) / (1.5f - processed); };

        constexpr int ramp = 1440; // 30 ms at 48 kHz
        for (bool closing : { true, false })
        {
            SCOPED_TRACE(closing ? "closing" : "opening");
            plugin->setParameter(row.parameter, closing ? row.closed : row.open);
            auto buffer = constant(2, 4096, 1.5f);
            ASSERT_TRUE(plugin->process(buffer));
            for (int i = 0; i < ramp; ++i)
            {
                const float expected = closing ? 1.0f - static_cast<float>(i + 1) / ramp : static_cast<float>(i + 1) / ramp;
                ASSERT_NEAR(gateAt(buffer.getSample(0, i)), expected, 2e-3f) << i;
                ASSERT_EQ(buffer.getSample(1, i), buffer.getSample(0, i)) << i;
            }
            for (int i = ramp; i < 4096; ++i)
                ASSERT_EQ(buffer.getSample(0, i), closing ? 1.5f : processed) << i;
        }
    }
}

TEST_F(BundleTest, MuteRampsOver20msToExactZerosAndBack)
{
    auto plugin = loadBundle();
    constexpr int ramp = 960; // 20 ms at 48 kHz
    for (bool muting : { true, false })
    {
        SCOPED_TRACE(muting ? "muting" : "unmuting");
        plugin->setParameter("mute", muting ? 1.0f : 0.0f);
        const auto input = noise(Channels::stereoDistinct, 4096, muting ? 5u : 6u);
        auto buffer = input;
        ASSERT_TRUE(plugin->process(buffer));
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < ramp; ++i)
            {
                const float x = input.getSample(c, i);
                if (std::fabs(x) < 0.1f)
                    continue;
                const float gain = muting ? 1.0f - static_cast<float>(i + 1) / ramp : static_cast<float>(i + 1) / ramp;
                ASSERT_NEAR(buffer.getSample(c, i) / x, gain, 1e-3f) << c << ", " << i;
            }
        for (int c = 0; c < 2; ++c)
            for (int i = ramp; i < 4096; ++i)
                ASSERT_EQ(buffer.getSample(c, i), muting ? 0.0f : input.getSample(c, i)) << c << ", " << i;
    }
}

TEST_F(BundleTest, NonFiniteInputGivesSilenceThenNormalOutputAgain)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (Channels channels : { Channels::mono, Channels::stereoDistinct })
    {
        SCOPED_TRACE(static_cast<int>(channels));
        auto plugin = loadBundle(builtBundlePath(), channelCount(channels));
        auto before = noise(channels, 2048, 7u);
        ASSERT_TRUE(plugin->process(before));

        for (float bad : { nan, inf, -inf })
        {
            SCOPED_TRACE(bad);
            auto poisoned = constant(channelCount(channels), 1024, bad);
            ASSERT_TRUE(plugin->process(poisoned));
            EXPECT_TRUE(allFinite(poisoned));
            EXPECT_EQ(firstDifference(poisoned, constant(channelCount(channels), 1024, 0.0f)), -1);

            // A few bad samples inside normal input become silent samples.
            auto mixed = noise(channels, 1024, 8u);
            const auto clean = mixed;
            mixed.setSample(0, 100, bad);
            ASSERT_TRUE(plugin->process(mixed));
            EXPECT_TRUE(allFinite(mixed));
            EXPECT_EQ(mixed.getSample(0, 100), 0.0f);
            mixed.setSample(0, 100, clean.getSample(0, 100));
            EXPECT_EQ(firstDifference(mixed, clean), -1);

            const auto input = noise(channels, 4096, 9u);
            auto after = input;
            ASSERT_TRUE(plugin->process(after));
            EXPECT_EQ(firstDifference(after, input), -1);
        }
    }
}
} // namespace quillane::test
