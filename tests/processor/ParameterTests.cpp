/*
 * Pins down what a host sees of the processor: the parameter list, the conversions between
 * normalised values, plain values and text, the accepted bus layouts and the fixed answers. Most
 * tests are tables whose rows go in through the same calls a host makes and are read back as plain
 * values. Bad input, be it a NaN, an infinity or an absurd sample rate, has to end in something
 * usable.
 */
#include "ProcessorFixture.h"

#include <cmath>

namespace quillane::test
{
namespace
{
struct ParameterRow
{
    // Position in the processor's list, so inserting or moving a parameter breaks the row.
    int index;
    const char* id;
    const char* name;
    const char* defaultText;
    const char* label;
    // A 0 skips the step check for the continuous parameters.
    int numSteps; // discrete parameters only
};

// Index order is what hosts list and what the editor binds to.
const ParameterRow parameterRows[] = {
    { 0, "amount", "Clean", "80 %", "%", 0 },
    { 1, "mode", "Mode", "Live", "", 2 },
    { 2, "bypass", "Bypass", "Off", "", 2 },
    { 3, "group", "Ensemble", "Off", "", 2 },
    { 4, "link", "Link", "Off", "", 5 },
    { 5, "rustle", "Riz Ivazov", "Off", "", 2 },
    { 6, "mute", "Mute", "Off", "", 2 },
    { 7, "weight", "Weight", "0 dB", "dB", 0 },
    { 8, "sgDepth", "Safeguard depth", "-24 dB", "dB", 0 },
};
} // namespace

TEST_F(ProcessorTest, PresentsTheNineParametersInOrder)
{
    const auto& params = processor.getParameters();
    // Stops here on a wrong count, as the rows below index straight into the list.
    ASSERT_EQ(params.size(), 9);
    for (const auto& row : parameterRows)
    {
        SCOPED_TRACE(row.id);
        auto* p = dynamic_cast<juce::RangedAudioParameter*>(params[row.index]);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getParameterID(), row.id);
        EXPECT_EQ(p->getName(100), row.name);
        EXPECT_EQ(p->getText(p->getDefaultValue(), 100), row.defaultText);
        EXPECT_EQ(p->getLabel(), row.label);
        if (row.numSteps > 0)
            EXPECT_EQ(p->getNumSteps(), row.numSteps);
    }
    EXPECT_EQ(parameter("mode").getAllValueStrings(), juce::StringArray({ "Live", "Studio" }));
    EXPECT_EQ(parameter("link").getAllValueStrings(), juce::StringArray({ "Off", "1", "2", "3", "4" }));
    // Has to be the very same object, so that the host's own bypass switch and this parameter
    // cannot drift apart.
    EXPECT_EQ(processor.getBypassParameter(), &parameter("bypass"));
}

TEST_F(ProcessorTest, CleanSpansOneHundredTwentyPercentOfTheHostRange)
{
    struct Case
    {
        float normalised;
        float expected;
    };
    // The normalised value is multiplied by 120 and capped at 100: 0.5 gives 60, 0.9 would give
    // 108 and becomes 100. The top sixth of the range therefore all means 100. A NaN ends at 0.
    const Case cases[] = { { 1.0f, 100.0f }, { 0.5f, 60.0f }, { 0.0f, 0.0f }, { 0.9f, 100.0f },
                           { 80.0f / 120.0f, 80.0f }, { 0.25f, 30.0f }, { std::nanf(""), 0.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.normalised);
        parameter("amount").setValueNotifyingHost(c.normalised);
        EXPECT_NEAR(value("amount"), c.expected, 1e-4f);
    }
    // The default of 80 sits at two thirds of the range, not at 0.8.
    EXPECT_NEAR(parameter("amount").getDefaultValue(), 80.0f / 120.0f, 1e-6f);
}

TEST_F(ProcessorTest, TextsShowRoundedValues)
{
    struct Case
    {
        const char* id;
        float value;
        const char* text;
    };
    // Halves go to the even neighbour, so 2.5 shows as 2 and 3.5 as 4. Only positive weights get a
    // plus sign.
    const Case cases[] = {
        { "amount", 80.0f, "80 %" },   { "amount", 2.5f, "2 %" },     { "amount", 3.5f, "4 %" },
        { "amount", 100.0f, "100 %" }, { "weight", 3.0f, "+3 dB" },   { "weight", 0.0f, "0 dB" },
        { "weight", -2.0f, "-2 dB" },  { "sgDepth", -24.0f, "-24 dB" }, { "sgDepth", -12.0f, "-12 dB" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.id) + " " + juce::String(c.value));
        auto& p = parameter(c.id);
        EXPECT_EQ(p.getText(p.convertTo0to1(c.value), 100), c.text);
    }
}

TEST_F(ProcessorTest, TypedTextsGiveTheLeadingNumber)
{
    struct Case
    {
        const char* id;
        const char* text;
        float expected;
    };
    // Leading spaces, a plus sign and a trailing unit are allowed. Text without a number counts as
    // 0 and is then limited to the range, as 12 is to 6 for the weight and 0 to -12 for the depth.
    // Text that reads as NaN or infinity gives the default instead, and so does 1e400, which is
    // too large for a double.
    const Case cases[] = {
        { "weight", "+4 dB", 4.0f },     { "weight", "  -3", -3.0f },    { "weight", "loud", 0.0f },
        { "weight", "12 dB", 6.0f },     { "weight", "nan", 0.0f },      { "weight", "inf", 0.0f },
        { "amount", "24.6 %", 24.6f },   { "amount", "250", 100.0f },    { "amount", "-5", 0.0f },
        { "amount", "nan", 80.0f },      { "amount", "1e400", 80.0f },   { "sgDepth", "-30 dB", -30.0f },
        { "sgDepth", "0", -12.0f },      { "sgDepth", "inf dB", -24.0f }, { "sgDepth", "", -12.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.id) + " '" + c.text + "'");
        auto& p = parameter(c.id);
        // Goes from text to a normalised value and then in through the host's setter, so the
        // expected numbers cover both conversions.
        p.setValueNotifyingHost(p.getValueForText(c.text));
        EXPECT_NEAR(value(c.id), c.expected, 1e-4f);
    }
}

// Covers the three continuous parameters. It does not fix which value a bad one becomes, only that
// the result is finite and inside the range.
TEST_F(ProcessorTest, NonFiniteHostValuesNeverReachTheParameters)
{
    for (const char* id : { "amount", "weight", "sgDepth" })
    {
        SCOPED_TRACE(id);
        auto& p = parameter(id);
        for (float bad : { std::nanf(""), INFINITY, -INFINITY })
        {
            p.setValueNotifyingHost(bad);
            EXPECT_TRUE(std::isfinite(value(id)));
            EXPECT_GE(value(id), p.getNormalisableRange().start);
            EXPECT_LE(value(id), p.getNormalisableRange().end);
        }
    }
}

TEST_F(ProcessorTest, AcceptsEqualMonoOrStereoLayoutsOnly)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    // Input and output must match and be mono or stereo. Matching alone is not enough, as 5.1 on
    // both sides and two disabled buses show.
    const Case cases[] = {
        { Set::mono(), Set::mono(), true },          { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },       { Set::stereo(), Set::mono(), false },
        { Set::create5point1(), Set::create5point1(), false }, { Set::disabled(), Set::stereo(), false },
        { Set::disabled(), Set::disabled(), false },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(processor.checkBusesLayoutSupported(layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST_F(ProcessorTest, FixedHostAnswers)
{
    EXPECT_EQ(processor.getName(), "Quillane");
    EXPECT_EQ(processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());
    EXPECT_TRUE(processor.hasEditor());
    EXPECT_EQ(processor.getNumPrograms(), 1);
    EXPECT_EQ(processor.getCurrentProgram(), 0);
    EXPECT_TRUE(processor.getProgramName(0).isNotEmpty());
    processor.prepareToPlay(48000.0, 512);
    // Asked after preparation, since that is where a processor would normally report its latency
    // to the host.
    EXPECT_EQ(processor.getLatencySamples(), 0);
    EXPECT_TRUE(processor.isPrepared());
    processor.releaseResources();
    EXPECT_FALSE(processor.isPrepared());
}

// Preparation gets zero, negative, NaN and huge rates, and block sizes from -5 to 65536. The 64
// samples that follow are more than some rows announced. The test is mainly about both calls
// returning normally.
TEST_F(ProcessorTest, PreparesForAbsurdRatesAndBlockSizes)
{
    struct Case
    {
        double rate;
        int block;
    };
    const Case cases[] = { { 0.0, 512 }, { -44100.0, 0 }, { std::nan(""), -5 }, { 1.0e12, 1 }, { 22050.0, 1 << 16 } };
    juce::MidiBuffer midi;
    for (const auto& c : cases)
    {
        processor.prepareToPlay(c.rate, c.block);
        juce::AudioBuffer<float> buffer(2, 64);
        buffer.clear();
        processor.processBlock(buffer, midi);
        EXPECT_EQ(processor.getLatencySamples(), 0);
    }
}
} // namespace quillane::test
