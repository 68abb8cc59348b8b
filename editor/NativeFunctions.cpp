/*
 * Carries out the calls the page makes by name. One table feeds both addTo, which registers the
 * functions with the web bridge, and call, so both routes reach the same members. Page arguments
 * are converted by the PageValues readers and then limited or range-checked where a range applies.
 * Changes to this instance go to the processor; changes to others are left as request words in
 * their view slots, found by place and id through matchingSlot or by group through
 * forOtherLiveSlots. The registered callbacks hold this object's address, so it must outlive the
 * browser that uses them.
 */
#include "editor/NativeFunctions.h"

#include "editor/PageValues.h"
#include "dsp/Rounding.h"
#include "link/SharedWord.h"
#include "link/SlotText.h"
#include "platform/MonotonicClock.h"
#include "processor/ParameterIds.h"
#include "processor/QuillaneProcessor.h"

#include <unistd.h>

#include <limits>

namespace quillane
{
namespace
{
constexpr int32_t maxOrderedPairs = 1000;
constexpr int32_t minWeightDb = -6, maxWeightDb = 6;
constexpr int32_t minDepthDb = -36, maxDepthDb = -12;
constexpr int32_t minCleanTenths = 10, maxCleanTenths = 1000;
// Clean spans 1000 tenths: a larger step from one command means nothing more.
constexpr int32_t maxCleanDeltaTenths = 1000;

juce::var object(std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : properties)
        o->setProperty(key, value);
    return juce::var(o);
}

// Adds to a word other editors add to as well, stopping at the int32 limits
// instead of wrapping.
void saturatingAdd(int32_t& field, int32_t delta) noexcept
{
    auto w = word(field);
    int32_t current = w.load();
    for (;;)
    {
        // The 64-bit sum cannot overflow, so 2147483600 + 1000 stops at 2147483647. If another
        // editor changed the word meanwhile, the exchange fails and reloads current, and the sum
        // is made again from the new value, so neither step is lost.
        const auto sum = static_cast<int64_t>(current) + delta;
        const auto next = static_cast<int32_t>(juce::jlimit<int64_t>(std::numeric_limits<int32_t>::min(),
                                                                     std::numeric_limits<int32_t>::max(), sum));
        if (w.compare_exchange_weak(current, next))
            return;
    }
}
} // namespace

// A member function missing from this table can be reached neither by the page nor by call.
const NativeFunctions::Entry NativeFunctions::entries[] = {
    { "getInfo", &NativeFunctions::getInfo },
    { "getPlace", &NativeFunctions::getPlace },
    { "undo", &NativeFunctions::undo },
    { "redo", &NativeFunctions::redo },
    { "getZoom", &NativeFunctions::getZoom },
    { "setZoom", &NativeFunctions::setZoom },
    { "setMicName", &NativeFunctions::setMicName },
    { "setMicNameOf", &NativeFunctions::setMicNameOf },
    { "setMicOrder", &NativeFunctions::setMicOrder },
    { "setMicMute", &NativeFunctions::setMicMute },
    { "setMicWeight", &NativeFunctions::setMicWeight },
    { "setMicGroup", &NativeFunctions::setMicGroup },
    { "setGroupClean", &NativeFunctions::setGroupClean },
    { "setGroupRustle", &NativeFunctions::setGroupRustle },
    { "setGroupDepth", &NativeFunctions::setGroupDepth },
    { "setGroupBypass", &NativeFunctions::setGroupBypass },
    { "log", &NativeFunctions::log },
};

NativeFunctions::NativeFunctions(QuillaneProcessor& p, ViewTable& t, ResizeEditor r)
    : processor(p), table(t), resize(std::move(r))
{
}

webbridge::Options NativeFunctions::addTo(const webbridge::Options& options)
{
    auto result = options;
    for (const auto& entry : entries)
    {
        const auto function = entry.function;
        result = result.withNativeFunction(entry.name, [this, function](const Arguments& arguments,
                                                                        webbridge::NativeFunctionCompletion complete) {
            // Completes before returning, so the result is never pending and the arguments need
            // not be kept.
            complete((this->*function)(arguments));
        });
    }
    return result;
}

juce::var NativeFunctions::call(const juce::String& name, const Arguments& arguments)
{
    for (const auto& entry : entries)
        if (name == entry.name)
            return (this->*entry.function)(arguments);
    return {};
}

// Whole-number division rounds down: 720 gives 440, 540 gives 330 and 541 also gives 330.
int NativeFunctions::heightForWidth(int width) noexcept
{
    return static_cast<int>(static_cast<int64_t>(width) * designHeight / designWidth);
}

int NativeFunctions::widthForZoom(int percent) noexcept
{
    // 64-bit: a huge percentage must not wrap into a small or negative width.
    const int64_t x = static_cast<int64_t>(percent) * designWidth;
    // Compared in hundredths, before dividing. 50 percent is 36000, below 54000, and gives 540, as
    // do zero and negative values; 150 percent gives 1080, and 300 percent would be 2160 and is
    // cut to 1800.
    if (x < static_cast<int64_t>(minWidth) * 100)
        return minWidth;
    return static_cast<int>(std::min<int64_t>(x / 100, maxWidth));
}

// A place can pass to another instance after the page drew its rows. Comparing the id as well
// makes a late command drop out instead of reaching the newcomer.
ViewSlot* NativeFunctions::matchingSlot(int32_t place, int32_t id) noexcept
{
    if (place < 0 || place >= viewSlotCount)
        return nullptr;
    auto& slot = table.slots[place];
    if (word(slot.inUse).load() == 0 || word(slot.slotId).load() != id)
        return nullptr;
    return &slot;
}

int32_t NativeFunctions::ownLinkNumber() const noexcept
{
    // Rounded in the same way as in EventPump::tick, so commands and displayed rows agree on the
    // number: 2.5 gives 2 and 3.5 gives 4.
    return roundHalfToEven(processor.getValueTreeState().getRawParameterValue(ids::link)->load());
}

int32_t NativeFunctions::forOtherLiveSlots(int32_t number, bool byChosenGroup,
                                           const std::function<void(ViewSlot&)>& write)
{
    const auto now = monotonicMillis();
    const int own = processor.getViewSlotIndex();
    int32_t count = 0;
    for (int place = 0; place < viewSlotCount; ++place)
    {
        // This instance is skipped and not counted, so callers that want it changed must do so
        // themselves, as setGroupDepth does.
        if (place == own)
            continue;
        auto& slot = table.slots[place];
        if (! isLiveSlot(slot, now))
            continue;
        // The chosen and the active group can differ, for example during bypass, so the caller
        // picks which one must match.
        const auto group = byChosenGroup ? word(slot.chosenLinkGroup).load() : word(slot.activeLinkGroup).load();
        if (group != number)
            continue;
        write(slot);
        ++count;
    }
    return count;
}

juce::var NativeFunctions::getInfo(const Arguments&)
{
    return object({ { "version", juce::String("1.0.0") }, { "latency", processor.getLatencySamples() } });
}

juce::var NativeFunctions::getPlace(const Arguments&)
{
    // Counts slots marked in use without testing whether they are still live.
    int here = 0;
    for (auto& slot : table.slots)
        if (word(slot.inUse).load() != 0)
            ++here;
    const auto process = juce::File::getSpecialLocation(juce::File::hostApplicationPath).getFileName();
    const auto before = juce::Time::getMillisecondCounterHiRes();
    // No other versions of the plug-in are looked for: the list stays empty.
    juce::Array<juce::var> others;
    const auto after = juce::Time::getMillisecondCounterHiRes();
    return object({ { "process", process },
                    { "pid", static_cast<int>(::getpid()) },
                    { "here", here },
                    { "scanMs", after - before },
                    { "others", others } });
}

juce::var NativeFunctions::undo(const Arguments&)
{
    // The answer is true whether or not there was a step to undo; redo does the same.
    processor.getUndoManager().undo();
    return true;
}

juce::var NativeFunctions::redo(const Arguments&)
{
    processor.getUndoManager().redo();
    return true;
}

juce::var NativeFunctions::getZoom(const Arguments&)
{
    return 0;
}

juce::var NativeFunctions::setZoom(const Arguments& arguments)
{
    // A call without arguments returns to the design width of 720.
    const int width = arguments.isEmpty() ? designWidth : widthForZoom(readPageInt(arguments[0]));
    // Calling an empty std::function would throw, so a missing callback just leaves the size
    // alone; the width is still returned.
    if (resize)
        resize(width, heightForWidth(width));
    return width;
}

juce::var NativeFunctions::setMicName(const Arguments& arguments)
{
    const auto name = arguments.isEmpty() ? juce::String() : sanitiseName(arguments[0].toString());
    processor.renameMic(name);
    // Returns the name the processor now holds, which need not equal the text sent.
    return processor.getMicName();
}

juce::var NativeFunctions::setMicNameOf(const Arguments& arguments)
{
    if (arguments.size() < 3)
        return true;
    auto* slot = matchingSlot(readPageInt(arguments[0]), readPageInt(arguments[1]));
    if (slot == nullptr)
        return true;
    // Cleaned and trimmed before the cut, so removed characters and outer spaces do not use up the
    // length limit.
    const auto name = sanitiseName(arguments[2].toString()).trim().substring(0, static_cast<int>(slotTextMaxCharacters));
    {
        const ScopedViewTableLock lock(table);
        writeSlotText(slot->renameText, name.toRawUTF8());
    }
    // Raised after the text is written and the lock released, so a reader that sees the flag does
    // not pick up the text from before this rename.
    word(slot->renamePending).exchange(1);
    return true;
}

juce::var NativeFunctions::setMicOrder(const Arguments& arguments)
{
    // Numbers each well-formed pair, even one whose slot no longer matches. For three pairs with
    // the second one gone, the others get requests 1 and 3 and the result is 3. Malformed elements
    // take no number. Requests start at 1 because orders of 0 or below sort as unordered.
    int32_t k = 0;
    const auto* list = arguments.isEmpty() ? nullptr : arguments[0].getArray();
    if (list == nullptr)
        return k;
    for (const auto& element : *list)
    {
        const auto* pair = element.getArray();
        if (pair == nullptr || pair->size() < 2)
            continue;
        const auto place = readPageInt((*pair)[0]);
        const auto id = readPageInt((*pair)[1]);
        // Pairs past the first 1000 are still counted but write nothing.
        if (k < maxOrderedPairs)
            if (auto* slot = matchingSlot(place, id))
                word(slot->orderRequest).exchange(k + 1);
        if (k < std::numeric_limits<int32_t>::max())
            ++k;
    }
    return k;
}

juce::var NativeFunctions::setMicMute(const Arguments& arguments)
{
    if (arguments.size() >= 3)
        if (auto* slot = matchingSlot(readPageInt(arguments[0]), readPageInt(arguments[1])))
            word(slot->muteRequest).exchange(readPageBool(arguments[2]) ? 1 : 0);
    // True comes back even when the slot no longer matched, so the page cannot read success from
    // it; the other single-slot commands answer alike.
    return true;
}

juce::var NativeFunctions::setMicWeight(const Arguments& arguments)
{
    if (arguments.size() >= 3)
        if (auto* slot = matchingSlot(readPageInt(arguments[0]), readPageInt(arguments[1])))
            word(slot->weightRequest).exchange(juce::jlimit(minWeightDb, maxWeightDb, readPageInt(arguments[2])));
    return true;
}

juce::var NativeFunctions::setMicGroup(const Arguments& arguments)
{
    if (arguments.size() >= 3)
    {
        const auto group = readPageInt(arguments[2]);
        // Out-of-range groups are dropped rather than limited, since limiting 7 to 4 would move
        // the mic into a group nobody asked for.
        if (group >= 0 && group <= 4)
            if (auto* slot = matchingSlot(readPageInt(arguments[0]), readPageInt(arguments[1])))
                word(slot->linkGroupRequest).exchange(group);
    }
    return true;
}

juce::var NativeFunctions::setGroupClean(const Arguments& arguments)
{
    if (arguments.size() < 2)
        return 0;
    const auto value = readPageInt(arguments[0]);
    const bool isDelta = readPageBool(arguments[1]);
    const auto number = ownLinkNumber();
    if (number < 1 || number > 4)
        return 0;
    const auto now = monotonicMillis();
    return forOtherLiveSlots(number, false, [&](ViewSlot& slot) {
        // Steps add up until the receiver takes them, so two quick steps of 50 leave 100 rather
        // than 50. An absolute value instead replaces the one before it.
        if (isDelta)
            saturatingAdd(slot.cleanDeltaRequest, juce::jlimit(-maxCleanDeltaTenths, maxCleanDeltaTenths, value));
        else
            word(slot.cleanRequest).exchange(juce::jlimit(minCleanTenths, maxCleanTenths, value));
        // Stamped after the value; the slots written by one command share the same time.
        word(slot.cleanRequestMs).exchange(now);
    });
}

juce::var NativeFunctions::setGroupRustle(const Arguments& arguments)
{
    if (arguments.isEmpty())
        return 0;
    const auto on = readPageBool(arguments[0]) ? 1 : 0;
    const auto number = ownLinkNumber();
    if (number < 1 || number > 4)
        return 0;
    return forOtherLiveSlots(number, false, [&](ViewSlot& slot) { word(slot.rustleRequest).exchange(on); });
}

juce::var NativeFunctions::setGroupDepth(const Arguments& arguments)
{
    if (arguments.size() < 2)
        return 0;
    // The group comes from the page here, not from this instance's own number, so another group's
    // depth can be set too.
    const auto group = readPageInt(arguments[0]);
    const auto depth = juce::jlimit(minDepthDb, maxDepthDb, readPageInt(arguments[1]));
    if (group <= 0)
        return 0;
    // forOtherLiveSlots skips this instance, so its own depth is set directly. It is not part of
    // the returned count, which can be 0 although the depth changed here.
    if (group == ownLinkNumber())
        processor.setSafeguardDepth(depth);
    if (group > 4)
        return 0;
    return forOtherLiveSlots(group, false, [&](ViewSlot& slot) { word(slot.depthRequest).exchange(depth); });
}

// Sends a state, not a toggle, so instances that differed before end up alike.
juce::var NativeFunctions::setGroupBypass(const Arguments& arguments)
{
    if (arguments.isEmpty())
        return 0;
    const auto on = readPageBool(arguments[0]) ? 1 : 0;
    const auto number = ownLinkNumber();
    if (number < 1 || number > 4)
        return 0;
    // By the chosen number: a bypassed instance, which mixes in no group, must
    // still hear the command to leave bypass.
    return forOtherLiveSlots(number, true, [&](ViewSlot& slot) { word(slot.bypassRequest).exchange(on); });
}

juce::var NativeFunctions::log(const Arguments&)
{
    return true;
}
} // namespace quillane
