/*
 * Checks the path from the host's parameters to the engine's settings record, and what the
 * processor does when the engine cannot be had. The first test changes parameters one after
 * another and, after each block, compares the record with one built by calling the same builder
 * and push functions directly. The second makes every table allocation fail in a child process and
 * expects the audio to come out untouched.
 */
#include "ProcessorFixture.h"

#include "dsp/ConstantTables.h"
#include "engine/SettingsBuilder.h"
#include "engine/SettingsPush.h"

#include <cstring>

namespace quillane::test
{
namespace
{
// Starts from default-constructed records and runs the two steps in order: build from the values,
// then push into the settings. As these are the production functions, a mismatch points at how the
// processor calls them, not at their arithmetic.
EngineSettings expectedRecord(const ParameterValues& values)
{
    EngineSettings built, settings, base;
    buildEngineSettings(built, values, 0);
    pushEngineSettings(settings, base, false, 0.0f, built);
    return settings;
}

// Compares raw bytes, so 0.0 and -0.0 differ, and any padding in the struct takes part as well.
bool sameRecord(const EngineSettings& a, const EngineSettings& b)
{
    return std::memcmp(&a, &b, sizeof(EngineSettings)) == 0;
}
} // namespace

TEST_F(ProcessorTest, EveryBlockRebuildsTheEngineRecordFromTheParameters)
{
    processor.prepareToPlay(48000.0, 256);
    ASSERT_TRUE(processor.isEngineAvailable());
    ParameterValues values;
    // Preparation alone must already fill the record from the defaults, before the first block.
    EXPECT_TRUE(sameRecord(processor.getEngine().settings, expectedRecord(values)));

    juce::AudioBuffer<float> buffer(2, 256);
    juce::MidiBuffer midi;
    struct Change
    {
        const char* id;
        float value;
        float ParameterValues::*field;
    };
    const Change changes[] = { { "amount", 35.5f, &ParameterValues::amount },
                               { "group", 1.0f, &ParameterValues::group },
                               { "rustle", 1.0f, &ParameterValues::rustle },
                               { "link", 3.0f, &ParameterValues::link } };
    for (const auto& change : changes)
    {
        SCOPED_TRACE(change.id);
        setValue(change.id, change.value);
        // The same change goes to the expected values through the member pointer. Changes add up:
        // the last row is checked with all four in place.
        values.*change.field = change.value;
        buffer.clear();
        processor.processBlock(buffer, midi);
        EXPECT_TRUE(sameRecord(processor.getEngine().settings, expectedRecord(values)));
    }
}

// Runs in a process of its own, so the tables are set up for the first time there.
TEST(ProcessorWithoutTables, PassesAudioThroughWhenTheTablesCannotBeSetUp)
{
    // This style runs the test binary again for the child, where a plain fork would inherit tables
    // that earlier tests have already set up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto runWithoutTables = []
    {
        // Must come before the processor is constructed, or the tables could be allocated normally
        // first.
        setConstantTableAllocatorForTesting({ [](std::size_t) noexcept -> void* { return nullptr; },
                                              [](void*) noexcept {} });
        juce::ScopedJuceInitialiser_GUI juce;
        QuillaneProcessor processor;
        processor.prepareToPlay(48000.0, 128);
        juce::AudioBuffer<float> buffer(2, 128), input(2, 128);
        // Gives steps from -0.6 to 0.6 that differ between the channels, so silence or swapped
        // channels would show.
        for (int i = 0; i < 128; ++i)
            for (int c = 0; c < 2; ++c)
                input.setSample(c, i, 0.1f * static_cast<float>((i * 7 + c) % 13) - 0.6f);
        buffer.makeCopyOf(input);
        juce::MidiBuffer midi;
        processor.processBlock(buffer, midi);
        bool same = true;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 128; ++i)
                same = same && buffer.getSample(c, i) == input.getSample(c, i);
        // The exit code is how the result gets back to the parent: 0 only if the engine is
        // unavailable and every sample is unchanged.
        std::exit(! processor.isEngineAvailable() && same ? 0 : 1);
    };
    EXPECT_EXIT(runWithoutTables(), ::testing::ExitedWithCode(0), "");
}
} // namespace quillane::test
