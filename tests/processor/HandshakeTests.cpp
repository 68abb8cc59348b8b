/*
 * Plays the other side of the view slot: posts requests into its atomic words, runs a handshake
 * tick and checks the parameters, the mic name and order, and the words published in return. A
 * request takes effect only when a tick picks it up, so each test posts first and ticks
 * afterwards. Names are shared under the table's name lock, which a tick needs as well; a test
 * must let go of it before ticking unless it means to block the tick.
 */
#include "ProcessorFixture.h"

#include "link/SlotText.h"
#include "link/ViewTable.h"
#include "platform/MonotonicClock.h"

namespace quillane::test
{
namespace
{
// Counts the change gestures the host would see on one parameter.
struct GestureCounter final : juce::AudioProcessorParameter::Listener
{
    // The two differ while a gesture is still open.
    int begun = 0, ended = 0;
    void parameterValueChanged(int, float) override {}
    void parameterGestureChanged(int, bool starting) override { (starting ? begun : ended)++; }
};

class HandshakeTest : public ProcessorTest
{
protected:
    ViewSlot& slot() { return viewTable().slots[processor.getViewSlotIndex()]; }
    void tick() { processor.runHandshakeTick(); }
    void post(int32_t ViewSlot::*request, int32_t value) { word(slot().*request).store(value); }
    // Adds to the word instead of overwriting it, so deltas posted between two ticks sum up. The
    // time stamp tells the processor when the latest command came.
    void postCleanDelta(int32_t tenths)
    {
        word(slot().cleanDeltaRequest).fetch_add(tenths);
        word(slot().cleanRequestMs).store(monotonicMillis());
    }
    // Backdates the last command, which saves the test from sleeping.
    void ageCleanCommands(uint32_t ms) { word(slot().cleanRequestMs).store(monotonicMillis() - ms); }
};
} // namespace

// Each row sets a start value, posts one request and ticks twice. An out-of-range request must
// leave the start value alone rather than be clamped: a weight of 7 keeps 2, though 6 would be the
// nearest allowed.
TEST_F(HandshakeTest, SwitchAndValueRequestsApplyOnlyInRange)
{
    ASSERT_GE(processor.getViewSlotIndex(), 0);
    struct Case
    {
        const char* what;
        int32_t ViewSlot::*request;
        int32_t value;
        const char* id;
        float before, after;
    };
    const Case cases[] = {
        { "weight 7 ignored", &ViewSlot::weightRequest, 7, "weight", 2.0f, 2.0f },
        { "weight -6 applied", &ViewSlot::weightRequest, -6, "weight", 2.0f, -6.0f },
        { "rustle 2 means off", &ViewSlot::rustleRequest, 2, "rustle", 1.0f, 0.0f },
        { "rustle 2 while off", &ViewSlot::rustleRequest, 2, "rustle", 0.0f, 0.0f },
        { "rustle 1", &ViewSlot::rustleRequest, 1, "rustle", 0.0f, 1.0f },
        { "bypass 1", &ViewSlot::bypassRequest, 1, "bypass", 0.0f, 1.0f },
        { "mute 0", &ViewSlot::muteRequest, 0, "mute", 1.0f, 0.0f },
        { "depth -30", &ViewSlot::depthRequest, -30, "sgDepth", -24.0f, -30.0f },
        { "depth -40 ignored", &ViewSlot::depthRequest, -40, "sgDepth", -24.0f, -24.0f },
        { "link 5 ignored", &ViewSlot::linkGroupRequest, 5, "link", 2.0f, 2.0f },
        { "link 0 switches Automix off", &ViewSlot::linkGroupRequest, 0, "link", 2.0f, 0.0f },
        { "link 3", &ViewSlot::linkGroupRequest, 3, "link", 0.0f, 3.0f },
        { "huge weight ignored", &ViewSlot::weightRequest, std::numeric_limits<int32_t>::min(), "weight", 1.0f, 1.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        setValue(c.id, c.before);
        post(c.request, c.value);
        tick();
        EXPECT_EQ(value(c.id), c.after);
        tick(); // taken once: the word is back at its none value
        EXPECT_EQ(value(c.id), c.after);
    }
    // Refused requests are taken as well, since the last weight and the last depth posted were
    // both out of range. The none values differ by word: 0 is a valid weight and a valid link
    // group, but it lies outside the depth range and can mean none there.
    EXPECT_EQ(word(slot().weightRequest).load(), noWeightRequest);
    EXPECT_EQ(word(slot().linkGroupRequest).load(), noRequest);
    EXPECT_EQ(word(slot().depthRequest).load(), 0);
}

TEST_F(HandshakeTest, RepeatedValuesTouchNothing)
{
    GestureCounter gestures;
    // The counter is a local and the processor outlives it as a fixture member, so it has to be
    // removed before the test ends.
    parameter("weight").addListener(&gestures);
    setValue("weight", -2.0f);
    // Asks for the value already set, which must not open a gesture; a host could otherwise record
    // automation for no change.
    post(&ViewSlot::weightRequest, -2);
    tick();
    EXPECT_EQ(gestures.begun, 0);
    post(&ViewSlot::weightRequest, 4);
    tick();
    EXPECT_EQ(gestures.begun, 1);
    EXPECT_EQ(gestures.ended, 1);
    parameter("weight").removeListener(&gestures);
}

// Deltas are in tenths: 80 plus 50 tenths is 85, minus 20 tenths is 83. The gesture opens with the
// first command and stays open through a tick that brings none, so a burst reaches the host as a
// single edit.
TEST_F(HandshakeTest, CleanCommandsOfABurstFormOneGesture)
{
    GestureCounter gestures;
    parameter("amount").addListener(&gestures);
    setValue("amount", 80.0f);

    postCleanDelta(50);
    tick();
    EXPECT_NEAR(value("amount"), 85.0f, 1e-4f);
    postCleanDelta(-20);
    tick();
    EXPECT_NEAR(value("amount"), 83.0f, 1e-4f);
    tick();
    EXPECT_EQ(gestures.begun, 1);
    EXPECT_EQ(gestures.ended, 0);

    // With no new command for 350 ms the burst counts as over, and the next tick closes its
    // gesture.
    ageCleanCommands(350);
    tick();
    EXPECT_EQ(gestures.ended, 1);

    // When an absolute value and a delta wait together, the absolute one goes first: 600 tenths
    // plus 15 give 61.5. The delta added to the old 83 would have been lost.
    word(slot().cleanRequest).store(600);
    postCleanDelta(15);
    tick();
    EXPECT_NEAR(value("amount"), 61.5f, 1e-4f);

    postCleanDelta(-1000);
    tick();
    // 61.5 - 100 is far below zero, yet commands stop at 1, while the parameter itself can go down
    // to 0.
    EXPECT_NEAR(value("amount"), 1.0f, 1e-4f);

    // Senders are untrusted: their sums saturate instead of wrapping.
    postCleanDelta(std::numeric_limits<int32_t>::max());
    tick();
    postCleanDelta(std::numeric_limits<int32_t>::max());
    tick();
    EXPECT_NEAR(value("amount"), 100.0f, 1e-4f);
    // Everything after the aged burst falls into one second gesture.
    EXPECT_EQ(gestures.begun, 2);
    parameter("amount").removeListener(&gestures);
}

TEST_F(HandshakeTest, OrderAndRenameRequests)
{
    struct Case
    {
        int32_t request;
        int expected;
    };
    // Too large an order is capped at 1000, while 0 and negative ones are ignored and leave the
    // order of the row before.
    const Case cases[] = { { 5000, 1000 }, { 0, 1000 }, { 7, 7 }, { -3, 7 } };
    for (const auto& c : cases)
    {
        post(&ViewSlot::orderRequest, c.request);
        tick();
        EXPECT_EQ(processor.getMicOrder(), c.expected) << c.request;
        EXPECT_EQ(word(slot().publishedOrder).load(), c.expected) << c.request;
    }

    {
        // The inner scope frees the lock before the tick, which would otherwise have to put the
        // rename off.
        auto& table = viewTable();
        const ScopedViewTableLock lock(table);
        writeSlotText(slot().renameText, "  Tenor \x01 mic ");
    }
    post(&ViewSlot::renamePending, 1);
    tick();
    // The ends are trimmed and the control character is dropped, but the spaces on both sides of
    // it stay, hence two in a row.
    EXPECT_EQ(processor.getMicName(), "Tenor  mic");
}

TEST_F(HandshakeTest, StuckNameLockDefersRenamesWithoutHanging)
{
    auto& table = viewTable();
    {
        const ScopedViewTableLock lock(table);
        writeSlotText(slot().renameText, "Alto");
    }
    // Any nonzero word counts as a held lock, not just 1. The waiting text is written once and
    // serves both rounds.
    for (const int32_t stuck : { 1, 0x13371337 })
    {
        SCOPED_TRACE(stuck);
        // Puts the name back, so the second round cannot pass on what the first one left.
        processor.renameMic("Before");
        word(table.nameLock).store(stuck);
        post(&ViewSlot::renamePending, 1);
        tick();
        EXPECT_EQ(processor.getMicName(), "Before");
        // The request stays pending, which lets a later tick try it again.
        EXPECT_EQ(word(slot().renamePending).load(), 1);

        // Instances still come and go while the word is stuck.
        {
            // Constructing, renaming and destroying an instance must all return although the lock
            // never comes free.
            QuillaneProcessor other;
            other.renameMic("Other");
        }

        word(table.nameLock).store(0);
        tick();
        EXPECT_EQ(processor.getMicName(), "Alto");
        EXPECT_EQ(word(slot().renamePending).load(), 0);
    }
}

// The rename finds the lock taken and cannot publish the name, so the following tick has to make
// up for it.
TEST_F(HandshakeTest, DisplayNameIsPublishedOnceTheNameLockIsFree)
{
    auto& table = viewTable();
    word(table.nameLock).store(1);
    processor.renameMic("Bass");
    word(table.nameLock).store(0);
    tick();
    // Taken only after the tick, which needs the lock itself.
    const ScopedViewTableLock lock(table);
    EXPECT_EQ(readSlotText(slot().displayName), "Bass");
}

TEST_F(HandshakeTest, PublishesLivenessAndState)
{
    setValue("link", 2.0f);
    setValue("weight", 3.0f);
    setValue("mute", 1.0f);
    setValue("amount", 42.25f);
    tick();
    EXPECT_EQ(word(slot().activeLinkGroup).load(), 0); // not prepared yet
    EXPECT_EQ(word(slot().chosenLinkGroup).load(), 2);
    EXPECT_EQ(word(slot().weightDb).load(), 3);
    EXPECT_EQ(word(slot().muted).load(), 1);
    // 42.25 is 422.5 tenths, and the half rounds up.
    EXPECT_EQ(word(slot().cleanTenths).load(), 423);
    EXPECT_TRUE(isLiveSlot(slot(), monotonicMillis()));

    // The chosen group follows the parameter throughout, while the active one is nonzero only
    // between preparation and release.
    processor.prepareToPlay(48000.0, 256);
    tick();
    EXPECT_EQ(word(slot().activeLinkGroup).load(), 2);
    processor.releaseResources();
    tick();
    EXPECT_EQ(word(slot().activeLinkGroup).load(), 0);
    EXPECT_EQ(word(slot().chosenLinkGroup).load(), 2);
}
} // namespace quillane::test
