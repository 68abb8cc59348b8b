/*
 * Saves and restores the processor's state tree and passes the mic name, order and track colour on
 * to its slot in the shared View table. A restore decodes the block, checks its limits, parses it,
 * then rebuilds and repairs a separate tree before swapping that in, so a refused block leaves the
 * live state as it was. Root properties are read and written under stateLock, while the host's
 * track name and colour have their own lock. A restore, a changed name and new track properties
 * each lead to publishMicInfo.
 */
#include "processor/QuillaneProcessor.h"

#include <cmath>

#include "link/SlotText.h"
#include "link/ViewTable.h"
#include "processor/ParameterIds.h"
#include "processor/StateLimits.h"
#include "processor/StateRepair.h"

#include <mutex>

namespace quillane
{
namespace
{
// Guards the host track name and colour of every instance in the process.
std::mutex& trackInfoLock()
{
    static std::mutex lock;
    return lock;
}

constexpr int maxMicOrder = 1000;
} // namespace

void QuillaneProcessor::getStateInformation(juce::MemoryBlock& destination)
{
    // The tree is copied under the lock and turned into text after it, so the XML work does not
    // hold up other users of the lock.
    juce::ValueTree copy;
    {
        const juce::ScopedLock lock(stateLock);
        copy = valueTreeState.copyState();
    }
    juce::String text;
    if (auto xml = copy.createXml())
        text = xml->toString();
    // If no XML could be made, the text is empty and the block carries a count of 0, which
    // decodeStateBlock turns away on restore.
    destination = encodeStateBlock(text);
}

void QuillaneProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto text = decodeStateBlock(data, sizeInBytes);
    if (text.isEmpty() || ! fitsStateLimits(text))
        return;
    const auto xml = juce::parseXML(text);
    if (xml == nullptr || ! xml->hasTagName(ids::stateType))
        return;
    auto tree = rebuildRestoredTree(*xml);
    if (! tree.isValid())
        return;
    // getRawParameterValue gives null for an id that is not registered, so each id the repair
    // passes in must belong to a parameter.
    repairRestoredTree(tree, [this](const char* id) { return valueTreeState.getRawParameterValue(id)->load(); });

    {
        const juce::ScopedLock lock(stateLock);
        valueTreeState.replaceState(tree);
    }

    // The undo history belongs to the message thread.
    if (juce::MessageManager::existsAndIsCurrentThread())
        undoManager.clearUndoHistory();
    else
        triggerAsyncUpdate();

    publishMicInfo();
    const int index = viewSlot.index();
    if (index >= 0)
        word(viewTable().slots[index].publishedOrder).exchange(getMicOrder());
}

juce::String QuillaneProcessor::getMicName() const
{
    const juce::ScopedLock lock(stateLock);
    return valueTreeState.state.getProperty(ids::micName).toString();
}

int QuillaneProcessor::getMicOrder() const
{
    int order = 0;
    {
        const juce::ScopedLock lock(stateLock);
        order = static_cast<int>(valueTreeState.state.getProperty(ids::micOrder, 0));
    }
    return juce::jlimit(0, maxMicOrder, order);
}

int QuillaneProcessor::getEditorWidth() const
{
    juce::var stored;
    {
        const juce::ScopedLock lock(stateLock);
        stored = valueTreeState.state.getProperty(ids::editorWidth);
    }
    // A restored state may hold anything here: read it as a whole number without
    // overflow; text or a value that is not a number reads as 0.
    const double number = stored.isString() ? stored.toString().getDoubleValue() : static_cast<double>(stored);
    if (! (number == number))
        return 0;
    // Both limits fit an int: 640.9 gives 640, -3.7 gives -3 and 1e12 gives 1000000000.
    return static_cast<int>(juce::jlimit(-1.0e9, 1.0e9, std::trunc(number)));
}

void QuillaneProcessor::setEditorWidth(int width)
{
    setRootProperty(ids::editorWidth, width);
}

void QuillaneProcessor::setRootProperty(const juce::Identifier& name, const juce::var& value)
{
    // Without the undo manager: property changes never show in the page's undo history.
    const juce::ScopedLock lock(stateLock);
    valueTreeState.state.setProperty(name, value, nullptr);
}

void QuillaneProcessor::renameMic(const juce::String& name)
{
    const auto newName = normaliseMicName(name);
    // Compared after normalising: with "Mic" stored, a rename to " Mic " neither publishes nor
    // tells the host of a change.
    if (newName == getMicName())
        return;
    setRootProperty(ids::micName, newName);
    publishMicInfo();
    if (juce::MessageManager::existsAndIsCurrentThread())
        updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true));
}

void QuillaneProcessor::updateTrackProperties(const TrackProperties& properties)
{
    {
        const std::lock_guard lock(trackInfoLock());
        hostTrackName = properties.name;
        hostTrackColour = properties.colour.getARGB();
    }
    publishMicInfo();
}

void QuillaneProcessor::publishMicInfo()
{
    // Each source is copied under its own lock and that lock is released before the table lock is
    // taken, so the three are never nested here.
    juce::String trackName;
    uint32_t trackColour = 0;
    {
        const std::lock_guard lock(trackInfoLock());
        trackName = hostTrackName;
        trackColour = hostTrackColour;
    }
    const auto name = getMicName();

    const int index = viewSlot.index();
    if (index < 0)
        return;
    // The mic's own name wins. Renaming it to nothing but spaces stores an empty name, which
    // brings the track name back.
    const auto display = name.isNotEmpty() ? name : trackName;
    auto& table = viewTable();
    auto& slot = table.slots[index];
    const ScopedViewTableLock lock(table);
    if (! lock.isHeld())
    {
        // The name lock is stuck for now: the timer publishes again later.
        micInfoPending.store(true);
        return;
    }
    writeSlotText(slot.displayName, display.toRawUTF8());
    slot.trackColour = trackColour;
}
} // namespace quillane
