#pragma once

#include "editor/webbridge/BridgeOptions.h"
#include "link/ViewTable.h"

#include <functional>

namespace quillane
{
class QuillaneProcessor;

// The functions the page calls. Each runs at once on the message thread and
// completes exactly once; bad or missing arguments make it do less, never fail.
// Commands for other instances go into their View slots, addressed by place and
// slot id, and act only while both still match.
class NativeFunctions
{
public:
    using Arguments = webbridge::NativeFunctionArguments;
    // Resizes the editor to the width given (height by the fixed aspect).
    using ResizeEditor = std::function<void(int width, int height)>;

    NativeFunctions(QuillaneProcessor& processor, ViewTable& table, ResizeEditor resize);

    // Adds every function, in registration order.
    webbridge::Options addTo(const webbridge::Options& options);

    // Calls one function by name (what the page's call does); var() for an unknown name.
    juce::var call(const juce::String& name, const Arguments& arguments);

    static constexpr int designWidth = 720, designHeight = 440;
    static constexpr int minWidth = 540, maxWidth = 1800;
    static int heightForWidth(int width) noexcept;
    // The width setZoom gives for a percentage.
    static int widthForZoom(int percent) noexcept;

private:
    using Function = juce::var (NativeFunctions::*)(const Arguments&);
    struct Entry
    {
        const char* name;
        Function function;
    };
    static const Entry entries[];

    juce::var getInfo(const Arguments&);
    juce::var getPlace(const Arguments&);
    juce::var undo(const Arguments&);
    juce::var redo(const Arguments&);
    juce::var getZoom(const Arguments&);
    juce::var setZoom(const Arguments&);
    juce::var setMicName(const Arguments&);
    juce::var setMicNameOf(const Arguments&);
    juce::var setMicOrder(const Arguments&);
    juce::var setMicMute(const Arguments&);
    juce::var setMicWeight(const Arguments&);
    juce::var setMicGroup(const Arguments&);
    juce::var setGroupClean(const Arguments&);
    juce::var setGroupRustle(const Arguments&);
    juce::var setGroupDepth(const Arguments&);
    juce::var setGroupBypass(const Arguments&);
    juce::var log(const Arguments&);

    // The slot at place when it is in use and still has this id.
    ViewSlot* matchingSlot(int32_t place, int32_t id) noexcept;
    int32_t ownLinkNumber() const noexcept;
    // Writes into every other live slot whose group word equals number; returns how many.
    int32_t forOtherLiveSlots(int32_t number, bool byChosenGroup, const std::function<void(ViewSlot&)>& write);

    QuillaneProcessor& processor;
    ViewTable& table;
    ResizeEditor resize;
};
} // namespace quillane
