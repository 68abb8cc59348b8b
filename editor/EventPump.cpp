/*
 * Builds the page's events from the processor's meters and the view table that instances share. A
 * tick makes the meters event first, then, when the link number is at least 1, reads each live
 * slot into a row, sorts the rows and wraps them in the group event. For each place it remembers
 * the slot id, the point count and the levels last read, so ticks must not overlap. The table lock
 * covers only the name and colour; the other words are read one at a time, so a row can mix values
 * from slightly different moments.
 */
#include "editor/EventPump.h"

#include "editor/PageValues.h"
#include "dsp/Rounding.h"
#include "link/SharedWord.h"
#include "link/SlotText.h"
#include "processor/ParameterIds.h"
#include "processor/QuillaneProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillane
{
namespace
{
int32_t levelTenths(float levelDb, float floorDb) noexcept
{
    // The negated test also sends NaN to the floor. With a floor of -100 dB, -130 dB gives -1000,
    // while -20.25 dB gives -202.5 and so -203.
    if (! (levelDb >= floorDb))
        return roundHalfAwayFromZero(static_cast<double>(floorDb) * 10.0);
    return roundHalfAwayFromZero(std::min(static_cast<double>(levelDb), 30.0) * 10.0);
}
} // namespace

EventPump::EventPump(QuillaneProcessor& p, ViewTable& t) : processor(p), table(t)
{
}

int32_t EventPump::meterTenths(float levelDb) noexcept
{
    return levelTenths(levelDb, -120.0f);
}

int32_t EventPump::rowTenths(float levelDb) noexcept
{
    return levelTenths(levelDb, -100.0f);
}

int32_t EventPump::automixGainTenths(float gain) noexcept
{
    // The gain is linear: 0.5 is about -6.02 dB and gives -60. Zero, negative and NaN gains fail
    // the test below and keep -60 dB, so the logarithm never sees them. The result stays within
    // -600 to 60.
    double db = -60.0;
    if (gain > 0.0f)
        db = std::max(20.0 * std::log10(static_cast<double>(gain)), -60.0);
    return roundHalfAwayFromZero(std::min(db, 6.0) * 10.0);
}

juce::String EventPump::colourText(uint32_t trackColour)
{
    // The whole word is tested before its top byte is masked off, so 0xFF000000 still gives
    // "#000000". The padding keeps six digits: 0x00FF80 becomes "#00ff80", not "#ff80".
    if (trackColour == 0)
        return {};
    return "#" + juce::String::toHexString(static_cast<int>(trackColour & 0xFFFFFFu)).paddedLeft('0', 6);
}

bool EventPump::comesBefore(const Row& a, const Row& b) noexcept
{
    // Orders of 0 or below count as one unordered group, whatever their values. Equal orders fall
    // back on the slot id, which keeps this a strict ordering, as std::sort requires, and the rows
    // steady from tick to tick.
    const bool aOrdered = a.publishedOrder > 0, bOrdered = b.publishedOrder > 0;
    if (aOrdered != bOrdered)
        return aOrdered;
    if (aOrdered && a.publishedOrder != b.publishedOrder)
        return a.publishedOrder < b.publishedOrder;
    return a.slotId < b.slotId;
}

juce::var EventPump::buildMeters(uint32_t now) const
{
    const auto& m = processor.getMeters();
    const auto latency = processor.getLatencySamples();
    // At least 1, so the latency division below holds even while the sample rate is 0. At 48000
    // Hz, 480 samples give 10 ms.
    const auto rate = std::max(processor.getSampleRate(), 1.0);

    // Stays 0 when the active group is outside 1 to 4. This instance's own slot is not left out of
    // the count.
    int32_t linked = 0;
    const int active = processor.getActiveLinkGroup();
    if (active >= 1 && active <= 4)
        for (auto& slot : table.slots)
            if (isLiveSlot(slot, now) && word(slot.activeLinkGroup).load() == active)
                ++linked;

    auto* o = new juce::DynamicObject();
    o->setProperty("inRms", meterTenths(m.inRms.load()));
    o->setProperty("outRms", meterTenths(m.outRms.load()));
    o->setProperty("inPk", meterTenths(m.inPk.load()));
    o->setProperty("outPk", meterTenths(m.outPk.load()));
    o->setProperty("removed", meterTenths(m.removed.load()));
    o->setProperty("t60", roundHalfAwayFromZero(static_cast<double>(m.t60.load()) * 100.0));
    o->setProperty("notches", static_cast<int>(m.notches.load()));
    o->setProperty("cpu", roundHalfAwayFromZero(static_cast<double>(m.cpu.load()) * 10.0));
    o->setProperty("latency", latency);
    o->setProperty("latencyMs", roundHalfAwayFromZero(latency * 1000.0 / rate));
    o->setProperty("linkN", linked);
    return juce::var(o);
}

void EventPump::readMeterPoints(int place, ViewSlot& slot, int32_t slotId, uint32_t count, uint32_t now, Row& row)
{
    const auto p = static_cast<std::size_t>(place);
    if (lastSlotId[p] != slotId)
    {
        // A new instance in this place: only its few newest points count.
        lastSlotId[p] = slotId;
        // With a count of 10 reading starts at point 6, so points 6 to 9 are used; the test keeps
        // a count below 4 from wrapping under zero.
        lastMeterCount[p] = count < newestPointsOnFirstRead ? 0 : count - newestPointsOnFirstRead;
        meterHold[p] = {};
    }
    // With 100 read before and a count now of 200, the gap exceeds 56, so reading starts at 144
    // and the older points are skipped. The unsigned subtraction gives the right gap even after
    // the counter wraps.
    const auto last = lastMeterCount[p];
    // Only the newest 56 of the 64 points: the writer may be filling the others.
    const auto start = count - last <= maxPointsPerRead ? last : count - maxPointsPerRead;
    // Without new points the held levels are shown again. With new ones the levels restart at -100
    // and take the highest point, so short peaks between ticks still show, while the gain is
    // simply the newest.
    MeterHold reading = meterHold[p];
    if (start != count)
    {
        reading.inDb = reading.outDb = -100.0f;
        for (auto j = start; j != count; ++j)
        {
            const auto point = meterPointAt(slot, j);
            if (point.inDb > reading.inDb)
                reading.inDb = point.inDb;
            if (point.outDb > reading.outDb)
                reading.outDb = point.outDb;
            reading.gain = point.gain;
        }
    }
    lastMeterCount[p] = count;
    // When the slot's audio has stopped, silence replaces the reading and is held too, so old
    // levels do not come back before new points arrive. The count has already moved on, so the
    // points just read are not used again.
    if (now - word(slot.audioHeartbeatMs).load() > audioHeartbeatLimitMs)
        reading = { -100.0f, -100.0f, 0.0f };
    meterHold[p] = reading;
    row.in = rowTenths(reading.inDb);
    row.out = rowTenths(reading.outDb);
    row.automix = automixGainTenths(reading.gain);
}

juce::var EventPump::rowObject(const Row& r)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("p", r.place);
    o->setProperty("id", r.slotId);
    o->setProperty("n", r.rank);
    o->setProperty("g", r.group);
    o->setProperty("name", r.name);
    o->setProperty("col", r.colour);
    o->setProperty("i", r.in);
    o->setProperty("o", r.out);
    o->setProperty("c", r.clean);
    o->setProperty("mu", r.muted);
    o->setProperty("pr", r.weight);
    o->setProperty("sd", r.depth);
    o->setProperty("by", r.bypassed);
    o->setProperty("a", r.automix);
    return juce::var(o);
}

EventPump::Events EventPump::tick(uint32_t now)
{
    Events events;
    events.meters = buildMeters(now);

    const int number = roundHalfToEven(processor.getValueTreeState().getRawParameterValue(ids::link)->load());
    const int me = processor.getViewSlotIndex();
    const auto groupEvent = [&](juce::Array<juce::var> list) {
        auto* o = new juce::DynamicObject();
        o->setProperty("g", number);
        o->setProperty("me", me);
        o->setProperty("m", list);
        return juce::var(o);
    };

    if (number < 1)
    {
        // One empty list clears the page's rows; later ticks send nothing until the number is 1 or
        // more again.
        if (groupSent)
        {
            events.group = groupEvent({});
            groupSent = false;
        }
        return events;
    }

    std::size_t used = 0;
    for (int place = 0; place < viewSlotCount; ++place)
    {
        auto& slot = table.slots[place];
        if (! isLiveSlot(slot, now))
            continue;
        // Rows are reused between ticks and packed at the front, at most one per place, so each is
        // reset before filling.
        auto& row = rows[used++];
        row = {};
        row.place = place;
        row.group = word(slot.activeLinkGroup).load();
        row.slotId = word(slot.slotId).load();
        const auto count = meterPointCount(slot);
        readMeterPoints(place, slot, row.slotId, count, now, row);
        row.clean = word(slot.cleanTenths).load();
        row.publishedOrder = word(slot.publishedOrder).load();
        row.muted = word(slot.muted).load() != 0 ? 1 : 0;
        row.bypassed = word(slot.bypassed).load() != 0 ? 1 : 0;
        row.weight = word(slot.weightDb).load();
        row.depth = word(slot.safeguardDepthDb).load();

        SlotTextField name {};
        uint32_t colour = 0;
        {
            // Held just for the copy; the text work comes after. The copy takes a full
            // SlotTextField, so displayName must be at least that long.
            const ScopedViewTableLock lock(table);
            std::memcpy(name, slot.displayName, sizeof(name));
            colour = slot.trackColour;
        }
        // Ends the text inside the buffer even if the slot holds no terminator.
        name[slotTextBytes - 1] = '\0';
        // Another instance wrote it: only whole, visible characters are shown.
        row.name = sanitiseName(juce::String::fromUTF8(readSlotText(name).c_str()));
        row.colour = colourText(colour);
    }

    // Just the filled front part is sorted, since entries past it may be left from earlier ticks.
    // Ranks depend on this order and start at 1.
    std::sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(used), comesBefore);
    juce::Array<juce::var> list;
    for (std::size_t i = 0; i < used; ++i)
    {
        rows[i].rank = static_cast<int32_t>(i + 1);
        list.add(rowObject(rows[i]));
    }
    groupSent = true;
    events.group = groupEvent(list);
    return events;
}
} // namespace quillane
