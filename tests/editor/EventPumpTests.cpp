/*
 * Checks what EventPump builds for the page on each tick: a "meters" event from the processor's
 * own meters and, while the link is on, a "group" event with rows read from the view table. The
 * first tests feed plain values to the conversion and sorting rules. The others fill meters or
 * table slots, tick and read the resulting JSON values. The pump remembers things between ticks,
 * such as levels already read and whether the link was on, so the order and number of ticks within
 * a test matter.
 */
#include "EditorFixture.h"

#include "editor/EventPump.h"
#include "link/SlotText.h"
#include "processor/ParameterIds.h"

#include <cmath>

namespace quillane::test
{
namespace
{
class EventPumpTest : public EditorTest
{
protected:
    // As a member of the derived class it is built after the base has prepared the processor, and
    // destroyed before the base releases it.
    EventPump pump { processor, table };

    // Uses the same clock as the heartbeats that addInstance() writes, so their ages come out
    // right.
    EventPump::Events tick() { return pump.tick(monotonicMillis()); }

    // The row of one slot in a "group" event, or void.
    static juce::var rowOf(const juce::var& group, int slotId)
    {
        // Expects an event that has its "m" array; getArray() gives null for anything else. Rows
        // are matched by slot id, not by place in the table.
        for (const auto& row : *group["m"].getArray())
            if (static_cast<int>(row["id"]) == slotId)
                return row;
        return {};
    }

    static void publish(ViewSlot& slot, float inDb, float outDb, float gain)
    {
        publishMeterPoint(slot, { inDb, outDb, gain });
    }
};
} // namespace

TEST(EventPumpRules, LevelsGainsAndColours)
{
    // Tenths of a decibel, held between -1200 and 300. Halves round away from zero: -3.25 dB is
    // -32.5 tenths and gives -33. Not-a-number counts as the floor.
    const std::pair<float, int> meters[] = { { -130.0f, -1200 }, { 45.0f, 300 }, { -3.25f, -33 },
                                             { -120.0f, -1200 }, { NAN, -1200 },  { INFINITY, 300 } };
    for (const auto& [db, tenths] : meters)
        EXPECT_EQ(EventPump::meterTenths(db), tenths) << db;
    // Rows have a higher floor than the meters, -1000 instead of -1200.
    EXPECT_EQ(EventPump::rowTenths(-101.0f), -1000);
    EXPECT_EQ(EventPump::rowTenths(-12.34f), -123);

    // Linear gain to tenths of a decibel, held between -600 and 60. A gain of 0.5 is about -6.02
    // dB and gives -60; 4.0 is about 12 dB and stops at 60. Zero, negative and not-a-number gains
    // have no usable logarithm and give the floor.
    const std::pair<float, int> gains[] = { { 1.0f, 0 }, { 4.0f, 60 }, { 0.0f, -600 }, { 1.0e-9f, -600 },
                                            { 0.5f, -60 }, { NAN, -600 }, { -1.0f, -600 } };
    for (const auto& [gain, tenths] : gains)
        EXPECT_EQ(EventPump::automixGainTenths(gain), tenths) << gain;

    // The top byte is left out and the other three are written as lower-case hex.
    EXPECT_EQ(EventPump::colourText(0xFF00A0FFu), "#00a0ff");
    EXPECT_EQ(EventPump::colourText(0xFF000000u), "#000000");
    EXPECT_EQ(EventPump::colourText(0u), "");
}

TEST(EventPumpRules, DisplayOrder)
{
    std::vector<EventPump::Row> rows(4);
    // An order of 0 stands for none published. Such rows come after the numbered ones and are
    // sorted by slot id, so the ids end up as 12, 9, 3, 5.
    const int orders[] = { 2, 1, 0, 0 }, ids[] = { 9, 12, 3, 5 };
    for (int i = 0; i < 4; ++i)
    {
        rows[static_cast<std::size_t>(i)].publishedOrder = orders[i];
        rows[static_cast<std::size_t>(i)].slotId = ids[i];
    }
    std::sort(rows.begin(), rows.end(), EventPump::comesBefore);
    EXPECT_EQ(rows[0].slotId, 12);
    EXPECT_EQ(rows[1].slotId, 9);
    EXPECT_EQ(rows[2].slotId, 3);
    EXPECT_EQ(rows[3].slotId, 5);
}

TEST_F(EventPumpTest, MetersEveryTickWithTheirKeys)
{
    // The processor hands its meters out as const; the cast lets the test set them without running
    // audio.
    auto& meters = const_cast<ProcessorMeters&>(processor.getMeters());
    meters.inRms.store(-130.0f);
    meters.outPk.store(-3.25f);
    meters.t60.store(0.456f);
    meters.cpu.store(12.34f);
    meters.notches.store(3);
    setValue(ids::link, 0.0f);
    const auto events = tick();
    EXPECT_FALSE(events.group.has_value());
    const auto& m = events.meters;
    const char* keys[] = { "inRms", "outRms", "inPk", "outPk", "removed", "t60",
                           "notches", "cpu", "latency", "latencyMs", "linkN" };
    const auto& properties = m.getDynamicObject()->getProperties();
    // Stops the test on a different count, since the loop below would otherwise read past the end
    // of keys.
    ASSERT_EQ(properties.size(), static_cast<int>(std::size(keys)));
    for (int i = 0; i < properties.size(); ++i)
        EXPECT_EQ(properties.getName(i).toString(), keys[i]);
    EXPECT_EQ(static_cast<int>(m["inRms"]), -1200);
    EXPECT_EQ(static_cast<int>(m["outPk"]), -33);
    // The decay time is sent in hundredths, 0.456 becoming 46, and the load in tenths, 12.34
    // becoming 123.
    EXPECT_EQ(static_cast<int>(m["t60"]), 46);
    EXPECT_EQ(static_cast<int>(m["cpu"]), 123);
    EXPECT_EQ(static_cast<int>(m["notches"]), 3);
    EXPECT_EQ(static_cast<int>(m["latencyMs"]), 0);
    EXPECT_EQ(static_cast<int>(m["linkN"]), 0);
}

TEST_F(EventPumpTest, LinkNCountsLiveActiveInstancesWithTheOwn)
{
    setValue(ids::link, 1.0f);
    processor.runHandshakeTick(); // publishes the own slot's number and liveness
    addInstance(1, 1);
    addInstance(0, 1);        // bypassed
    addInstance(1, 1, false); // gone
    addInstance(2, 2);
    // The own instance and the first added one. The others drop out through active group 0, old
    // heartbeats and another group.
    EXPECT_EQ(static_cast<int>(tick().meters["linkN"]), 2);
}

TEST_F(EventPumpTest, GroupWhileOnThenOnceEmptyAfterOff)
{
    setValue(ids::link, 0.0f);
    EXPECT_FALSE(tick().group.has_value());
    setValue(ids::link, 2.0f);
    // The event is repeated on every tick while the link is on, not just when something changes.
    for (int i = 0; i < 3; ++i)
    {
        const auto events = tick();
        ASSERT_TRUE(events.group.has_value());
        EXPECT_EQ(static_cast<int>((*events.group)["g"]), 2);
        EXPECT_EQ(static_cast<int>((*events.group)["me"]), processor.getViewSlotIndex());
    }
    setValue(ids::link, 0.0f);
    // The first tick after switching off still sends an event, with group 0 and no rows; the ticks
    // after it send none.
    const auto off = tick();
    ASSERT_TRUE(off.group.has_value());
    EXPECT_EQ(static_cast<int>((*off.group)["g"]), 0);
    EXPECT_EQ((*off.group)["m"].size(), 0);
    EXPECT_FALSE(tick().group.has_value());
    EXPECT_FALSE(tick().group.has_value());
}

TEST_F(EventPumpTest, RowsCarryTheSlotAndItsSafeName)
{
    setValue(ids::link, 1.0f);
    auto& slot = addInstance(1, 1);
    word(slot.cleanTenths).store(655);
    // Any non-zero value means muted; the row must carry it as 1.
    word(slot.muted).store(7);
    word(slot.weightDb).store(-3);
    word(slot.safeguardDepthDb).store(-30);
    word(slot.bypassed).store(1);
    word(slot.publishedOrder).store(1);
    {
        // The name and colour are written as plain memory rather than through word(), so the table
        // lock guards them. It is released at the end of this block, before the tick.
        const ScopedViewTableLock lock(table);
        // Written by another instance: a reordering mark and markup stay out of
        // harm's way (the mark is removed, the markup is only text).
        std::memcpy(slot.displayName, "\xe2\x80\xae<i>Lead</i>", 16);
        slot.trackColour = 0xFF00A0FFu;
    }
    publish(slot, -20.0f, -25.0f, 1.0f);
    const auto group = *tick().group;
    const auto row = rowOf(group, idOf(slot));
    ASSERT_FALSE(row.isVoid());
    const char* keys[] = { "p", "id", "n", "g", "name", "col", "i", "o", "c", "mu", "pr", "sd", "by", "a" };
    const auto& properties = row.getDynamicObject()->getProperties();
    ASSERT_EQ(properties.size(), static_cast<int>(std::size(keys)));
    for (int i = 0; i < properties.size(); ++i)
        EXPECT_EQ(properties.getName(i).toString(), keys[i]);
    // "p" is the slot's place in the table, while "id" is the number the slot carries.
    EXPECT_EQ(static_cast<int>(row["p"]), placeOf(slot));
    EXPECT_EQ(static_cast<int>(row["n"]), 1); // the only published order comes first
    EXPECT_EQ(row["name"].toString(), "<i>Lead</i>");
    EXPECT_EQ(row["col"].toString(), "#00a0ff");
    EXPECT_EQ(static_cast<int>(row["i"]), -200);
    EXPECT_EQ(static_cast<int>(row["o"]), -250);
    EXPECT_EQ(static_cast<int>(row["c"]), 655);
    EXPECT_EQ(static_cast<int>(row["mu"]), 1);
    EXPECT_EQ(static_cast<int>(row["pr"]), -3);
    EXPECT_EQ(static_cast<int>(row["sd"]), -30);
    EXPECT_EQ(static_cast<int>(row["by"]), 1);
    EXPECT_EQ(static_cast<int>(row["a"]), 0);
}

TEST_F(EventPumpTest, MeterReadingWindows)
{
    setValue(ids::link, 1.0f);
    auto& slot = addInstance(1, 1);
    // Falling levels: the loudest point read tells how far back the reading went.
    for (int j = 0; j < 10; ++j)
        publish(slot, -1.0f * static_cast<float>(j), -50.0f, 1.0f);
    // Points fall from 0 to -9 dB. Had the first reading gone back to the start, the result would
    // be 0 and not -60.
    EXPECT_EQ(static_cast<int>(rowOf(*tick().group, idOf(slot))["i"]), -60); // the newest 4: j = 6..9

    // Nothing new: the held values.
    EXPECT_EQ(static_cast<int>(rowOf(*tick().group, idOf(slot))["i"]), -60);

    for (int j = 0; j < 70; ++j)
        publish(slot, -1.0f * static_cast<float>(j), std::nanf(""), 0.25f);
    const auto row = rowOf(*tick().group, idOf(slot));
    // A later reading takes more points but is limited too: of the 70 new ones the loudest within
    // reach is j = 14, at -14 dB.
    EXPECT_EQ(static_cast<int>(row["i"]), -140); // the newest 56: j = 14..69
    EXPECT_EQ(static_cast<int>(row["o"]), -1000); // not-a-number points are passed over
    // A gain of 0.25 is about -12.04 dB.
    EXPECT_EQ(static_cast<int>(row["a"]), -120);
}

TEST_F(EventPumpTest, SilentAndGoneInstances)
{
    setValue(ids::link, 1.0f);
    auto& slot = addInstance(1, 1);
    publish(slot, -10.0f, -10.0f, 1.0f);
    const auto now = monotonicMillis();
    // The audio heartbeat is 600 ms old but the timer's is current: the instance keeps its row,
    // and its levels and gain drop to their floors although a point at -10 dB was published.
    word(slot.audioHeartbeatMs).store(now - 600);
    word(slot.timerHeartbeatMs).store(now);
    const auto row = rowOf(*tick().group, idOf(slot));
    ASSERT_FALSE(row.isVoid());
    EXPECT_EQ(static_cast<int>(row["i"]), -1000);
    EXPECT_EQ(static_cast<int>(row["o"]), -1000);
    EXPECT_EQ(static_cast<int>(row["a"]), -600);

    // With the timer heartbeat 3100 ms old as well, the instance counts as gone and loses its row.
    word(slot.timerHeartbeatMs).store(now - 3100);
    EXPECT_TRUE(rowOf(*tick().group, idOf(slot)).isVoid());
}
} // namespace quillane::test
