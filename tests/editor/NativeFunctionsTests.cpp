/*
 * Calls the functions the page reaches by name, through one NativeFunctions object bound to the
 * fixture's processor and slot table. The group and single-mic tests claim slots with addInstance,
 * set the link parameter where the answer depends on it, and make the call. They then check the
 * returned value and the request words left in the slots, because a command to another instance is
 * only posted there. A single slot is addressed by its place and its id together.
 */
#include "EditorFixture.h"

#include "editor/NativeFunctions.h"
#include "link/SlotText.h"
#include "processor/ParameterIds.h"

#include <limits>

namespace quillane::test
{
namespace
{
class NativeFunctionsTest : public EditorTest
{
protected:
    // The resize callback below writes these. Members are initialised in declaration order and
    // destroyed in reverse, so they must stay above functions to outlive the lambda that captures
    // this.
    int width = 0, height = 0;
    NativeFunctions functions { processor, table, [this](int w, int h) {
                                   width = w;
                                   height = h;
                               } };

    juce::var call(const char* name, juce::Array<juce::var> arguments = {}) { return functions.call(name, arguments); }
};
} // namespace

TEST_F(NativeFunctionsTest, ZoomRuleInSixtyFourBits)
{
    struct Case
    {
        juce::Array<juce::var> arguments;
        int width, height;
    };
    // The base size of 720 x 440 is scaled by a percentage held to 75..250: 74 and -5 count as 75
    // (720 x 0.75 = 540), 300 counts as 250 (720 x 2.5 = 1800). No argument counts as 100.
    const Case cases[] = {
        { {}, 720, 440 },          { { 100 }, 720, 440 },   { { 74 }, 540, 330 },
        { { -5 }, 540, 330 },      { { 75 }, 540, 330 },    { { 125 }, 900, 550 },
        { { 150 }, 1080, 660 },    { { 200 }, 1440, 880 },  { { 300 }, 1800, 1100 },
        { { 2147483647 }, 1800, 1100 }, // p x 720 wraps in 32 bits
        { { 1.0e15 }, 1800, 1100 }, { { 2983.0 }, 1800, 1100 },
    };
    for (const auto& c : cases)
    {
        // Neighbouring cases expect the same size, so without this reset a call that never reached
        // the callback would pass on the previous case's numbers.
        width = height = 0;
        const auto result = functions.call("setZoom", c.arguments);
        // The function answers with the width alone; the height is seen only through the callback.
        EXPECT_EQ(static_cast<int>(result), c.width) << juce::JSON::toString(juce::var(c.arguments));
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

TEST_F(NativeFunctionsTest, FixedAnswers)
{
    const auto info = call("getInfo");
    EXPECT_EQ(info["version"].toString(), "1.0.0");
    EXPECT_EQ(static_cast<int>(info["latency"]), 0);
    EXPECT_EQ(static_cast<int>(call("getZoom")), 0);
    EXPECT_EQ(call("log", { "anything", 1 }), juce::var(true));
    EXPECT_EQ(call("undo"), juce::var(true));
    EXPECT_EQ(call("redo"), juce::var(true));
    // An unknown name answers with a void value, which differs from the true, 0 or empty text that
    // known functions give.
    EXPECT_TRUE(call("noSuchFunction").isVoid());
}

TEST_F(NativeFunctionsTest, TooFewArgumentsGiveNeutralResults)
{
    // A reachable slot and link switched on make sure that the results below come from the missing
    // argument and not from having no target.
    auto& other = addInstance(1, 1);
    setValue(ids::link, 1.0f);
    const int place = placeOf(other), id = idOf(other);
    struct Case
    {
        const char* name;
        juce::Array<juce::var> arguments;
        juce::var result;
    };
    // Commands to one mic answer true even when the value after place and id is missing, while
    // group commands and the order answer with a count, here 0. setGroupClean needs its second
    // argument too, so 25 alone posts nothing.
    const Case cases[] = {
        { "setMicNameOf", { place, id }, true }, { "setMicOrder", {}, 0 },         { "setMicMute", { place, id }, true },
        { "setMicWeight", { place, id }, true }, { "setMicGroup", { place, id }, true }, { "setGroupClean", { 25 }, 0 },
        { "setGroupRustle", {}, 0 },             { "setGroupDepth", { 1 }, 0 },     { "setGroupBypass", {}, 0 },
    };
    // Compared as text, so the type of the answer is not part of the check.
    for (const auto& c : cases)
        EXPECT_EQ(functions.call(c.name, c.arguments).toString(), c.result.toString()) << c.name;
    // The idle value differs between words: deltas, depth and the rename flag rest at 0, the
    // others at a marker of their own.
    EXPECT_EQ(word(other.cleanDeltaRequest).load(), 0);
    EXPECT_EQ(word(other.depthRequest).load(), 0);
    EXPECT_EQ(word(other.muteRequest).load(), noRequest);
    EXPECT_EQ(word(other.weightRequest).load(), noWeightRequest);
    EXPECT_EQ(word(other.linkGroupRequest).load(), noRequest);
    EXPECT_EQ(word(other.renamePending).load(), 0);
}

TEST_F(NativeFunctionsTest, GroupCleanReachesOtherLiveSlotsOfTheOwnNumber)
{
    // The first number is the group the instance mixes in, the second the one it chose. A third
    // argument of false stands for an instance whose processor has stopped.
    auto& a = addInstance(1, 1);
    auto& b = addInstance(1, 1);
    auto& otherNumber = addInstance(2, 2);
    auto& dead = addInstance(1, 1, false);

    setValue(ids::link, 0.0f);
    EXPECT_EQ(static_cast<int>(call("setGroupClean", { 25, true })), 0); // Automix off

    setValue(ids::link, 1.0f);
    // Link at 1.0 puts the own instance on number 1. The answer counts the slots reached: a and b,
    // but neither the one on number 2 nor the dead one.
    EXPECT_EQ(static_cast<int>(call("setGroupClean", { 25, true })), 2);
    EXPECT_EQ(word(a.cleanDeltaRequest).load(), 25);
    EXPECT_EQ(word(b.cleanDeltaRequest).load(), 25);
    EXPECT_EQ(word(otherNumber.cleanDeltaRequest).load(), 0);
    EXPECT_EQ(word(dead.cleanDeltaRequest).load(), 0);
    EXPECT_NE(word(a.cleanRequestMs).load(), 0u);

    // With false the value is a target instead of a delta, goes to a separate word and is held to
    // 10..1000: 5 becomes 10, 5000 becomes 1000.
    EXPECT_EQ(static_cast<int>(call("setGroupClean", { 5, false })), 2);
    EXPECT_EQ(word(a.cleanRequest).load(), 10);
    call("setGroupClean", { 5000, false });
    EXPECT_EQ(word(a.cleanRequest).load(), 1000);

    // A huge delta counts as the whole range, and sums stop at the int32 limit.
    word(a.cleanDeltaRequest).store(0);
    word(b.cleanDeltaRequest).store(std::numeric_limits<int32_t>::max() - 10);
    call("setGroupClean", { 1.0e12, true });
    // The first call had left 25 in this word, hence the store of 0 above: 0 + 1000 gives 1000,
    // where 25 + 1000 would not.
    EXPECT_EQ(word(a.cleanDeltaRequest).load(), 1000);
    // Ten below the limit plus 1000 would overflow a 32-bit sum; the word stays at the limit
    // instead.
    EXPECT_EQ(word(b.cleanDeltaRequest).load(), std::numeric_limits<int32_t>::max());
}

TEST_F(NativeFunctionsTest, BypassReachesTheChosenNumberRustleTheActiveOne)
{
    auto& bypassed = addInstance(0, 1); // bypassed: mixes in no group, but chose 1
    setValue(ids::link, 1.0f);
    // Matching by the chosen number lets a bypassed instance be switched back on, although it
    // mixes in no group. The posted 0 is a real request for false, not an idle word.
    EXPECT_EQ(static_cast<int>(call("setGroupBypass", { false })), 1);
    EXPECT_EQ(word(bypassed.bypassRequest).load(), 0);
    // Rustle matches the active number, which is 0 for this slot, so nothing is reached.
    EXPECT_EQ(static_cast<int>(call("setGroupRustle", { true })), 0);
    EXPECT_EQ(word(bypassed.rustleRequest).load(), noRequest);
}

TEST_F(NativeFunctionsTest, GroupDepthForAnotherNumberAndForTheOwn)
{
    auto& onTwo = addInstance(2, 2);
    auto& onOne = addInstance(1, 1);
    setValue(ids::link, 1.0f);
    setValue(ids::sgDepth, -24.0f);

    // The own number is 1, so a depth for number 2 goes only to the slot there, raised from -40 to
    // the lowest value, -36. The own parameter must keep its -24.
    EXPECT_EQ(static_cast<int>(call("setGroupDepth", { 2, -40 })), 1);
    EXPECT_EQ(word(onTwo.depthRequest).load(), -36);
    EXPECT_EQ(word(onOne.depthRequest).load(), 0);
    EXPECT_FLOAT_EQ(value(ids::sgDepth), -24.0f);

    // For the own number both sides change: the other slot gets a request and the own parameter
    // takes the value directly. The answer still counts only the other slot.
    EXPECT_EQ(static_cast<int>(call("setGroupDepth", { 1, -20 })), 1);
    EXPECT_EQ(word(onOne.depthRequest).load(), -20);
    EXPECT_FLOAT_EQ(value(ids::sgDepth), -20.0f);

    EXPECT_EQ(static_cast<int>(call("setGroupDepth", { 0, -20 })), 0);
    EXPECT_EQ(static_cast<int>(call("setGroupDepth", { 7, -20 })), 0);
}

TEST_F(NativeFunctionsTest, MicOrderCountsPairsAndWritesMatchingOnes)
{
    auto& first = addInstance(1, 1);
    auto& second = addInstance(1, 1);
    const auto result = call("setMicOrder", { list({ list({ placeOf(first), idOf(first) }), "a text",
                                                     list({ 5 }), list({ placeOf(second), idOf(second) }),
                                                     list({ 99, 1 }), list({ placeOf(first), idOf(first) + 1 }) }) });
    // Four of the six entries are pairs of place and id; the text and the one-element list are not
    // counted. The pair with place 99 and the one with a wrong id count although they match no
    // slot.
    EXPECT_EQ(static_cast<int>(result), 4);
    EXPECT_EQ(word(first.orderRequest).load(), 1);
    // Positions are numbered over the pairs alone: the two malformed entries in between take none,
    // so the second slot gets 2 and not 4.
    EXPECT_EQ(word(second.orderRequest).load(), 2);
    EXPECT_EQ(static_cast<int>(call("setMicOrder", { "not a list" })), 0);

    // Past the 1000th pair nothing is written, but pairs are still counted.
    juce::Array<juce::var> many;
    for (int i = 0; i < 1000; ++i)
        many.add(list({ -1, 0 }));
    // The only pair that matches a slot comes as number 1001. Had it been written, the first slot
    // would hold 1001 instead of the 1 left from the call above.
    many.add(list({ placeOf(first), idOf(first) }));
    EXPECT_EQ(static_cast<int>(call("setMicOrder", { many })), 1001);
    EXPECT_EQ(word(first.orderRequest).load(), 1);
}

TEST_F(NativeFunctionsTest, SingleMicCommandsNeedPlaceAndCurrentId)
{
    auto& slot = addInstance(1, 1);
    const int place = placeOf(slot);
    const int staleId = idOf(slot);

    // Until the release further down this id is the current one. Weights are held to -6..6, so 40
    // arrives as 6 and -1.0e300 as -6.
    EXPECT_EQ(call("setMicWeight", { place, staleId, 40 }), juce::var(true));
    EXPECT_EQ(word(slot.weightRequest).load(), 6);
    call("setMicWeight", { place, staleId, -1.0e300 });
    EXPECT_EQ(word(slot.weightRequest).load(), -6);
    // Unlike a weight, a group number outside the range is dropped and not moved to the nearest
    // valid one, so the word stays idle until 3 arrives.
    call("setMicGroup", { place, staleId, 7 });
    EXPECT_EQ(word(slot.linkGroupRequest).load(), noRequest);
    call("setMicGroup", { place, staleId, 3 });
    EXPECT_EQ(word(slot.linkGroupRequest).load(), 3);
    // The id is right in both calls; only the place fails to name this slot.
    call("setMicMute", { 64, staleId, true });
    call("setMicMute", { -1, staleId, true });
    EXPECT_EQ(word(slot.muteRequest).load(), noRequest);

    // The slot is released and claimed again: the old id no longer reaches it.
    releaseViewSlot(table, place);
    // Keeps the fixture's list of claimed places in step with the release made by hand just above.
    claimed.erase(std::find(claimed.begin(), claimed.end(), place));
    auto& again = addInstance(1, 1);
    // The rest proves something only if the same place came back under a new id, so both are
    // asserted before going on.
    ASSERT_EQ(placeOf(again), place);
    ASSERT_NE(idOf(again), staleId);
    call("setMicMute", { place, staleId, true });
    call("setMicNameOf", { place, staleId, "Taken" });
    EXPECT_EQ(word(again.muteRequest).load(), noRequest);
    EXPECT_EQ(word(again.renamePending).load(), 0);
    // The same command with the new id gets through, which shows that the id alone held back the
    // calls before it.
    call("setMicMute", { place, idOf(again), true });
    EXPECT_EQ(word(again.muteRequest).load(), 1);
}

TEST_F(NativeFunctionsTest, RenameLimits)
{
    auto& slot = addInstance(1, 1);
    const auto posted = [&](const juce::String& name) {
        // Cleared first, so that the 1 checked below can only come from this call.
        word(slot.renamePending).store(0);
        call("setMicNameOf", { placeOf(slot), idOf(slot), name });
        EXPECT_EQ(word(slot.renamePending).load(), 1);
        // The slot's text is read under the table lock, and the returned string is built before
        // the lock is let go at the end of the scope.
        const ScopedViewTableLock lock(table);
        return juce::String::fromUTF8(readSlotText(slot.renameText).c_str());
    };
    // 50 characters are cut to 40, which is 8 repeats of five.
    EXPECT_EQ(posted(juce::String::repeatedString("abcde", 10)), juce::String::repeatedString("abcde", 8));
    EXPECT_EQ(posted("  Lead vocal \t"), "Lead vocal");
    const auto threeBytes = juce::String::fromUTF8("\xe2\x82\xac"); // the euro sign
    // Here a byte limit takes hold before the 40 characters do: 21 signs of three bytes make 63
    // bytes, a 22nd would need 66. The cut falls between characters, never inside one.
    EXPECT_EQ(posted(juce::String::repeatedString(threeBytes, 40)), juce::String::repeatedString(threeBytes, 21));
    // The reordering mark and the escape character go, but the printable rest of the escape
    // sequence, [31m, stays as text.
    EXPECT_EQ(posted(juce::String::fromUTF8("\xe2\x80\xae" "Host\x1b[31m")), "Host[31m");

    // The own name: trimmed, cut to 40 characters, answered as held.
    EXPECT_EQ(call("setMicName", { juce::String::repeatedString("x", 50) }).toString(), juce::String::repeatedString("x", 40));
    EXPECT_EQ(call("setMicName", { juce::String::fromUTF8(" Solo\xe2\x81\xa7 ") }).toString(), "Solo");
    // A call without a name clears it: the processor held "Solo" from the line above and is empty
    // afterwards.
    EXPECT_EQ(call("setMicName").toString(), "");
    EXPECT_EQ(processor.getMicName(), "");
}

TEST_F(NativeFunctionsTest, PlaceCountsSlotsInUseLiveOrNot)
{
    // Slots may be in use before the test adds any, so the count is checked as a difference of
    // three.
    const auto before = static_cast<int>(call("getPlace")["here"]);
    addInstance(1, 1);
    addInstance(0, 0);
    addInstance(1, 1, false); // its processor stopped: still in use
    const auto place = call("getPlace");
    EXPECT_EQ(static_cast<int>(place["here"]), before + 3);
    EXPECT_EQ(static_cast<int>(place["pid"]), static_cast<int>(getpid()));
    EXPECT_TRUE(place["process"].toString().isNotEmpty());
    EXPECT_GE(static_cast<double>(place["scanMs"]), 0.0);
    // The size of a value that is not an array reads as 0, so without this check a missing list
    // would pass as an empty one.
    ASSERT_TRUE(place["others"].isArray());
    EXPECT_EQ(place["others"].size(), 0);
    // Properties keep the order in which they were set, which lets the test fix the first and last
    // key as well as the number of keys.
    const auto keys = place.getDynamicObject()->getProperties();
    ASSERT_EQ(keys.size(), 5);
    EXPECT_EQ(keys.getName(0).toString(), "process");
    EXPECT_EQ(keys.getName(4).toString(), "others");
}
} // namespace quillane::test
