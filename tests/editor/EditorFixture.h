#pragma once

#include "link/SharedWord.h"
#include "link/ViewTable.h"
#include "platform/MonotonicClock.h"
#include "processor/QuillaneProcessor.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace quillane::test
{
// One prepared processor with its own View slot, and other instances of the
// process stood in for by slots the test claims and fills itself.
class EditorTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    QuillaneProcessor processor;
    ViewTable& table = viewTable();
    std::vector<int> claimed;

    EditorTest() { processor.prepareToPlay(48000.0, 256); }

    ~EditorTest() override
    {
        for (const int place : claimed)
            releaseViewSlot(table, place);
        processor.releaseResources();
    }

    void setValue(const char* id, float plainValue)
    {
        auto* p = processor.getValueTreeState().getParameter(id);
        p->setValueNotifyingHost(p->convertTo0to1(plainValue));
    }

    float value(const char* id) { return processor.getValueTreeState().getRawParameterValue(id)->load(); }

    // Another instance: live unless told otherwise (both heartbeats 10 s old).
    ViewSlot& addInstance(int activeGroup, int chosenGroup, bool live = true)
    {
        const int place = claimViewSlot(table);
        EXPECT_GE(place, 0);
        claimed.push_back(place);
        auto& slot = table.slots[place];
        const auto now = monotonicMillis();
        word(slot.activeLinkGroup).store(activeGroup);
        word(slot.chosenLinkGroup).store(chosenGroup);
        word(slot.audioHeartbeatMs).store(live ? now : now - 10000);
        word(slot.timerHeartbeatMs).store(live ? now : now - 10000);
        return slot;
    }

    int placeOf(const ViewSlot& slot) const { return static_cast<int>(&slot - table.slots); }
    int idOf(ViewSlot& slot) const { return word(slot.slotId).load(); }

    static juce::var list(std::initializer_list<juce::var> items) { return juce::Array<juce::var>(items); }
};
} // namespace quillane::test
