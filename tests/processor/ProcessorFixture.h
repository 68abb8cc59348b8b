/*
 * Gives each test a fresh processor together with helpers that address parameters by ID in plain
 * units and pass state blocks in and out as a host would.
 */
#pragma once

#include "processor/QuillaneProcessor.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

namespace quillane::test
{
// One processor on a running message-thread context, as a host would have it.
class ProcessorTest : public ::testing::Test
{
protected:
    // Declared before the processor, so it is constructed first and destroyed last; the processor
    // lives entirely inside a running JUCE context.
    juce::ScopedJuceInitialiser_GUI juce;
    QuillaneProcessor processor;

    juce::RangedAudioParameter& parameter(const char* id)
    {
        auto* p = processor.getValueTreeState().getParameter(id);
        EXPECT_NE(p, nullptr) << id;
        return *p;
    }

    float value(const char* id) { return processor.getValueTreeState().getRawParameterValue(id)->load(); }

    // Hosts set normalised values, so the plain one is converted first: 60 for amount goes in as
    // 0.5.
    void setValue(const char* id, float plainValue)
    {
        auto& p = parameter(id);
        p.setValueNotifyingHost(p.convertTo0to1(plainValue));
    }

    juce::MemoryBlock save()
    {
        juce::MemoryBlock block;
        processor.getStateInformation(block);
        return block;
    }

    void restore(const juce::MemoryBlock& block)
    {
        processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    }
};
} // namespace quillane::test
