#include "BundleFixture.h"

#include "tests/unit/engine/AutomixSignals.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

// Several instances of the built bundle in one process, as a host holds the
// mics of a panel: on one Automix number they turn down every microphone but
// the talker's; with Automix off they do not affect each other.

namespace quillane::test
{
namespace
{
constexpr int block = 256;
constexpr int mics = 4;
constexpr std::size_t segment = 48000; // one second per talker
const int order[] = { 0, 1, 2, 3, 1 };
constexpr std::size_t length = std::size(order) * segment;

std::vector<std::vector<float>> panel()
{
    return crosstalkMics(length, mics, [](std::size_t n) { return order[n / segment]; });
}

// Runs each instance over its microphone, block by block and instance by
// instance, the way a host's audio thread does; returns the outputs.
std::vector<std::vector<float>> runTogether(std::vector<std::unique_ptr<host::PluginHost>>& plugins,
                                            const std::vector<std::vector<float>>& inputs)
{
    std::vector<std::vector<float>> outputs(plugins.size(), std::vector<float>(length));
    juce::AudioBuffer<float> buffer(1, block);
    for (std::size_t at = 0; at + block <= length; at += block)
        for (std::size_t p = 0; p < plugins.size(); ++p)
        {
            const auto& in = inputs[p % inputs.size()];
            buffer.copyFrom(0, 0, in.data() + at, block);
            EXPECT_TRUE(plugins[p]->processBlock(buffer, 0, block));
            std::copy_n(buffer.getReadPointer(0), block, outputs[p].begin() + static_cast<std::ptrdiff_t>(at));
        }
    return outputs;
}

float rmsDb(const std::vector<float>& signal, std::size_t from, std::size_t count)
{
    double sum = 0.0;
    for (std::size_t n = from; n < from + count; ++n)
        sum += static_cast<double>(signal[n]) * signal[n];
    return static_cast<float>(10.0 * std::log10(sum / static_cast<double>(count) + 1e-30));
}
} // namespace

class AutomixBundleTest : public BundleTest
{
protected:
    std::unique_ptr<host::PluginHost> monoInstance(float linkValue)
    {
        auto plugin = loadBundle(builtBundlePath(), 1, false);
        EXPECT_TRUE(plugin->setChannels(1)) << plugin->getLastError();
        EXPECT_TRUE(plugin->setParameter("link", linkValue));
        EXPECT_TRUE(plugin->prepare(48000.0, block)) << plugin->getLastError();
        EXPECT_TRUE(plugin->flushParameters());
        return plugin;
    }
};

TEST_F(AutomixBundleTest, OneNumberOpensTheTalkersMicAndClosesTheOthers)
{
    const auto inputs = panel();
    // Instances 0..3 on Automix 1; 4..7 unlinked twins of the same mics show
    // what each instance does without its Automix gain.
    std::vector<std::unique_ptr<host::PluginHost>> plugins;
    for (int i = 0; i < 2 * mics; ++i)
        plugins.push_back(monoInstance(i < mics ? 0.25f : 0.0f));
    const auto outputs = runTogether(plugins, inputs);

    // Gain of mic m over 10 ms windows: its output against its twin's.
    constexpr std::size_t window = 480;
    const std::size_t settle = 150 * 48;
    float worstTalkerDb = 0.0f;
    float worstOtherDb = -200.0f;
    for (std::size_t s = 1; s < std::size(order); ++s)
        for (std::size_t at = s * segment + settle; at + window <= (s + 1) * segment; at += window)
            for (int m = 0; m < mics; ++m)
            {
                const auto twin = outputs[static_cast<std::size_t>(m + mics)];
                const auto twinDb = rmsDb(twin, at, window);
                // The gaps between syllables (more than 30 dB under the
                // talker's loudest window) carry nothing to measure; there a
                // linked voice gain, which differs from a lone mic's by
                // design, would read as the Automix gain.
                float loudestDb = -200.0f;
                for (std::size_t w = s * segment; w + window <= (s + 1) * segment; w += window)
                    loudestDb = std::max(loudestDb, rmsDb(outputs[static_cast<std::size_t>(order[s] + mics)], w, window));
                if (twinDb < -70.0f || (m == order[s] && twinDb < loudestDb - 30.0f))
                    continue;
                const float gainDb = rmsDb(outputs[static_cast<std::size_t>(m)], at, window) - twinDb;
                if (m == order[s])
                    worstTalkerDb = std::min(worstTalkerDb, gainDb);
                else
                    worstOtherDb = std::max(worstOtherDb, gainDb);
            }
    std::printf("talking mic at worst %.2f dB, the others at most %.2f dB\n", worstTalkerDb, worstOtherDb);
    // The twins are unlinked, and a linked instance forms its voice gain with
    // the linked floor and blend by design, which costs the talker up to about
    // 1 dB at syllable onsets and gaps on its own; the Automix gain itself is
    // held within 0.5 dB of unity by the engine-level behaviour test.
    EXPECT_GT(worstTalkerDb, -1.5f);
    EXPECT_LT(worstOtherDb, -15.0f);
}

TEST_F(AutomixBundleTest, WithAutomixOffInstancesDoNotAffectEachOther)
{
    const auto inputs = panel();
    std::vector<std::unique_ptr<host::PluginHost>> alone;
    alone.push_back(monoInstance(0.0f));
    const auto soloOutput = runTogether(alone, { inputs[2] })[0];
    alone.clear();

    std::vector<std::unique_ptr<host::PluginHost>> plugins;
    for (int i = 0; i < mics; ++i)
        plugins.push_back(monoInstance(0.0f));
    const auto outputs = runTogether(plugins, inputs);
    EXPECT_EQ(outputs[2], soloOutput);
}
} // namespace quillane::test
