#include "BundleFixture.h"

#include <cmath>
#include <cstdlib>
#include <random>

namespace quillane::test
{
namespace
{
// A copy of the built bundle loaded with the vector kernels held to the
// baseline path: a separate module copy chooses its target afresh at load.
juce::File copyBundleAs(const juce::File& folder, const juce::String& name)
{
    const juce::File source(builtBundlePath());
    const auto bundle = folder.getChildFile(name + ".vst3");
    const auto binaryFolder = bundle.getChildFile("Contents").getChildFile("x86_64-linux");
    EXPECT_TRUE(binaryFolder.createDirectory().wasOk());
    EXPECT_TRUE(source.getChildFile("Contents/x86_64-linux/Quillane.so").copyFileTo(binaryFolder.getChildFile(name + ".so")));
    return bundle;
}

// A voiced vowel-like tone with a decaying room tail and steady noise, so the
// suppression, the design and the ring detector all have work to do.
juce::AudioBuffer<float> take(int samples)
{
    std::mt19937 generator(11u);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    juce::AudioBuffer<float> buffer(1, samples);
    float tail = 0.0f;
    for (int i = 0; i < samples; ++i)
    {
        const double t = i / 48000.0;
        const bool voiced = std::fmod(t, 0.8) < 0.5;
        float voice = 0.0f;
        if (voiced)
            for (int harmonic = 1; harmonic <= 12; ++harmonic)
                voice += static_cast<float>(0.25 / harmonic * std::sin(2.0 * M_PI * 140.0 * harmonic * t));
        tail = 0.9995f * tail + 0.02f * voice;
        buffer.setSample(0, i, voice + tail + noise(generator));
    }
    return buffer;
}
} // namespace

TEST_F(BundleTest, TheBaselineVectorPathProcessesLikeTheWidestOne)
{
    const juce::TemporaryFile folder;
    ASSERT_TRUE(folder.getFile().createDirectory().wasOk());
    const auto copy = copyBundleAs(folder.getFile(), "QuillaneBaseline");

    setenv("QUILLANE_VECTOR_TARGET", "baseline", 1);
    auto baseline = loadBundle(copy.getFullPathName(), 1);
    unsetenv("QUILLANE_VECTOR_TARGET");
    auto widest = loadBundle(builtBundlePath(), 1);
    ASSERT_TRUE(baseline->isLoaded() && widest->isLoaded());

    const auto dry = take(4 * 48000);
    auto a = dry;
    auto b = dry;
    ASSERT_TRUE(baseline->process(a));
    ASSERT_TRUE(widest->process(b));

    double signal = 0.0, difference = 0.0, change = 0.0, worst = 0.0;
    for (int i = 0; i < dry.getNumSamples(); ++i)
    {
        ASSERT_TRUE(std::isfinite(a.getSample(0, i))) << i;
        const double d = a.getSample(0, i) - b.getSample(0, i);
        signal += std::pow(b.getSample(0, i), 2);
        difference += d * d;
        change += std::pow(b.getSample(0, i) - dry.getSample(0, i), 2);
        worst = std::max(worst, std::abs(d));
    }
    // The plug-in did clean (the output is not the dry take), and the two
    // paths differ only by rounding: more than 100 dB down.
    EXPECT_GT(change, 1e-3 * signal);
    EXPECT_LT(difference, 1e-10 * signal);
    EXPECT_LT(worst, 1e-4);
    // Not bit-identical either: the copy really ran the other path (the sums
    // of the gain filter alone round differently one lane at a time).
    EXPECT_GT(worst, 0.0);
    baseline->close();
    widest->close();
    folder.getFile().deleteRecursively();
}
} // namespace quillane::test
