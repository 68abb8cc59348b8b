/*
 * These tests load the built bundle through the host class and check what a host can observe: its
 * description, parameter texts, channel layouts and saved state. Each test starts from a fresh
 * instance, so no settings carry over between tests. The state tests change parameters, flush
 * them, then read or replace the state and compare bytes or parameter texts. Small helpers supply
 * the test signal and wrap XML in the binary frame that the plug-in's own state uses.
 */
#include "BundleFixture.h"

#include <cmath>
#include <cstring>

namespace quillane::test
{
namespace
{
// One expected row of the parameter list. The probe pair says which text a normalised value must
// give, and an empty valueTexts skips the check of the choice list.
struct ListedParameter
{
    const char* id;
    const char* name;
    const char* defaultText;
    float probeNormalised;
    const char* probeText;
    juce::StringArray valueTexts;
};

// Row order is part of the test, since a row's position must equal the parameter's index. Probes
// are normalised: 0.5 on the five choices of "link" is step 0.5 * 4 = 2, which reads "2", while
// 0.5 on "amount" reads "60 %".
const ListedParameter listedParameters[] = {
    { "amount", "Clean", "80 %", 0.5f, "60 %", {} },
    { "mode", "Mode", "Live", 1.0f, "Studio", { "Live", "Studio" } },
    { "bypass", "Bypass", "Off", 1.0f, "On", { "Off", "On" } },
    { "group", "Ensemble", "Off", 1.0f, "On", { "Off", "On" } },
    { "link", "Link", "Off", 0.5f, "2", { "Off", "1", "2", "3", "4" } },
    { "rustle", "Riz Ivazov", "Off", 1.0f, "On", { "Off", "On" } },
    { "mute", "Mute", "Off", 1.0f, "On", { "Off", "On" } },
    { "weight", "Weight", "0 dB", 0.75f, "+3 dB", {} },
    { "sgDepth", "Safeguard depth", "-24 dB", 0.0f, "-36 dB", {} },
};

bool allFinite(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite(buffer.getSample(c, i)))
                return false;
    return true;
}

// Every channel gets the same sine, peaking at 0.25 and starting from phase zero on each call.
juce::AudioBuffer<float> sineBlock(int channels, int samples)
{
    juce::AudioBuffer<float> buffer(channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample(c, i, 0.25f * std::sin(0.05f * static_cast<float>(i)));
    return buffer;
}

juce::MemoryBlock ownState(host::PluginHost& plugin)
{
    return host::PluginHost::stripJucePrivateData(plugin.getComponentState());
}

// Frames the text as four magic bytes, a four-byte length, the UTF-8 text and one closing byte
// that the length leaves out.
juce::MemoryBlock stateBlock(const juce::String& xml)
{
    juce::MemoryBlock block;
    block.append("VC2!", 4);
    const auto count = static_cast<uint32_t>(xml.getNumBytesAsUTF8());
    block.append(&count, 4);
    block.append(xml.toRawUTF8(), xml.getNumBytesAsUTF8());
    block.append("", 1);
    return block;
}
} // namespace

TEST_F(BundleTest, DescribesItselfAsTheOverviewSays)
{
    auto plugin = loadBundle();
    const auto& d = plugin->getDescription();
    EXPECT_EQ(d.name, "Quillane");
    EXPECT_EQ(d.manufacturerName, "DOMBREK");
    EXPECT_EQ(d.version, "1.0.0");
    EXPECT_TRUE(d.category.contains("Fx")) << d.category;
    EXPECT_TRUE(d.category.contains("Restoration")) << d.category;
    EXPECT_FALSE(d.isInstrument);
    EXPECT_EQ(plugin->getLatencySamples(), 0);
    EXPECT_EQ(plugin->getTailSeconds(), 0.0);
}

TEST_F(BundleTest, ListsTheNineParametersWithTheirTexts)
{
    auto plugin = loadBundle();
    const auto parameters = plugin->listParameters();
    // Fatal on a mismatch, because the loop below indexes nine entries.
    ASSERT_EQ(parameters.size(), 9);
    for (int i = 0; i < 9; ++i)
    {
        const auto& row = listedParameters[i];
        SCOPED_TRACE(row.id);
        const auto& info = parameters.getReference(i);
        EXPECT_EQ(plugin->findParameter(row.id), i);
        EXPECT_EQ(info.name, row.name);
        EXPECT_EQ(info.defaultText, row.defaultText);
        if (! row.valueTexts.isEmpty())
        {
            EXPECT_EQ(info.valueTexts, row.valueTexts);
        }
        EXPECT_EQ(plugin->textForValue(i, row.probeNormalised).value_or("?"), row.probeText);
    }
    EXPECT_TRUE(parameters.getReference(2).isBypass);
}

TEST_F(BundleTest, AcceptsEqualMonoAndStereoLayoutsOnly)
{
    // Left unprepared, so the layout questions are asked before any channel count has been set.
    auto plugin = loadBundle(builtBundlePath(), 2, false);
    EXPECT_TRUE(plugin->supportsChannels(1));
    EXPECT_TRUE(plugin->supportsChannels(2));
    EXPECT_FALSE(plugin->supportsChannels(6));

    juce::AudioProcessor::BusesLayout monoToStereo;
    monoToStereo.inputBuses.add(juce::AudioChannelSet::mono());
    monoToStereo.outputBuses.add(juce::AudioChannelSet::stereo());
    EXPECT_FALSE(plugin->getInstance()->checkBusesLayoutSupported(monoToStereo));

    for (int channels : { 1, 2 })
    {
        auto instance = loadBundle(builtBundlePath(), channels);
        // 1000 is 3 * 256 + 232, so the length is no multiple of the prepared block size.
        auto buffer = sineBlock(channels, 1000);
        ASSERT_TRUE(instance->process(buffer));
        EXPECT_TRUE(allFinite(buffer));
        EXPECT_EQ(instance->getLatencySamples(), 0);
    }
}

TEST_F(BundleTest, StateRoundTripsThroughTheHostByteForByte)
{
    auto first = loadBundle();
    first->setParameter("amount", 0.25f);
    first->setParameter("weight", 0.25f);
    first->setParameter("link", 0.75f);
    first->setParameter("rustle", 1.0f);
    // No audio is processed in this test, so the changes are flushed before the state is read.
    first->flushParameters();
    const auto saved = first->getState();

    auto second = loadBundle();
    ASSERT_TRUE(second->setState(saved));
    EXPECT_EQ(second->getState(), saved);
    EXPECT_EQ(second->getParameterText("amount").value_or(""), "30 %");
    EXPECT_EQ(second->getParameterText("weight").value_or(""), "-3 dB");

    const auto own = ownState(*second);
    // Guards the read of bytes 4 to 7 and keeps the unsigned subtraction below from wrapping.
    ASSERT_GT(own.getSize(), 9u);
    EXPECT_EQ(std::memcmp(own.getData(), "VC2!", 4), 0);
    // The frame adds 4 + 4 + 1 = 9 bytes, so a state of 109 bytes must announce 100.
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(static_cast<const char*>(own.getData()) + 4), own.getSize() - 9);
}

TEST_F(BundleTest, OlderStatesRestoreTheNewerParametersToDefaults)
{
    auto plugin = loadBundle();
    // Moved off their defaults first, so the default texts below can only come from the restore.
    plugin->setParameter("mute", 1.0f);
    plugin->setParameter("weight", 1.0f);
    plugin->setParameter("sgDepth", 1.0f);
    plugin->flushParameters();
    // The stored value is in plain units: 50 reads "50 %", whereas a normalised 0.5 would read "60
    // %".
    ASSERT_TRUE(plugin->setComponentState(stateBlock(R"(<Quillane><PARAM id="amount" value="50"/></Quillane>)")));
    EXPECT_EQ(plugin->getParameterText("mute").value_or(""), "Off");
    EXPECT_EQ(plugin->getParameterText("weight").value_or(""), "0 dB");
    EXPECT_EQ(plugin->getParameterText("sgDepth").value_or(""), "-24 dB");
    EXPECT_EQ(plugin->getParameterText("amount").value_or(""), "50 %");
}

TEST_F(BundleTest, HostileStatesLeaveThePluginWorkingAndUnchanged)
{
    auto plugin = loadBundle();
    plugin->setParameter("amount", 0.5f);
    plugin->flushParameters();
    const auto before = ownState(*plugin);

    juce::MemoryBlock huge(1 << 20);
    huge.fillWith(0xab);
    // Only the magic is valid here; the length field stays 0xabababab, far beyond the 1 MiB block.
    std::memcpy(huge.getData(), "VC2!", 4);
    const std::pair<const char*, juce::MemoryBlock> cases[] = {
        { "empty", {} },
        { "magic only", juce::MemoryBlock("VC2!", 4) },
        { "foreign", stateBlock(R"(<SomeoneElse><PARAM id="amount" value="5"/></SomeoneElse>)") },
        { "malformed", stateBlock("<Quillane><PARAM") },
        { "noise", huge },
    };
    for (const auto& [name, bytes] : cases)
    {
        SCOPED_TRACE(name);
        // The result is not checked; what counts is that the state stays the same and audio still
        // runs. All cases share one instance, so damage from one would also show in the next.
        plugin->setComponentState(bytes);
        EXPECT_EQ(ownState(*plugin), before);
        auto buffer = sineBlock(2, 512);
        ASSERT_TRUE(plugin->process(buffer));
        EXPECT_TRUE(allFinite(buffer));
    }
}
} // namespace quillane::test
