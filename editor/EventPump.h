#pragma once

#include "link/ViewTable.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>

namespace quillane
{
class QuillaneProcessor;

// What the editor's 33 ms timer sends the page: the "meters" event every tick
// and, while this instance's Automix number is 1..4, the "group" event with one
// row per live instance of the process (once more, empty, after it turns off).
// The meter reading state advances whether or not the events go out.
class EventPump
{
public:
    EventPump(QuillaneProcessor& processor, ViewTable& table);

    struct Events
    {
        juce::var meters;
        std::optional<juce::var> group;
    };

    // One tick; now is a monotonicMillis value.
    Events tick(uint32_t now);

    // Level rules: dB x 10, halves away from zero, capped at 30 dB; below the
    // floor gives floor x 10. A NaN level counts as below the floor.
    static int32_t meterTenths(float levelDb) noexcept;
    static int32_t rowTenths(float levelDb) noexcept;
    static int32_t automixGainTenths(float gain) noexcept;
    static juce::String colourText(uint32_t trackColour);

    struct Row
    {
        int32_t place = 0, slotId = 0, rank = 0, group = 0;
        juce::String name, colour;
        int32_t in = 0, out = 0, clean = 0, muted = 0, weight = 0, depth = 0, bypassed = 0, automix = 0;
        int32_t publishedOrder = 0;
    };
    // Display order: published orders above 0 first, smaller first; then by id.
    static bool comesBefore(const Row& a, const Row& b) noexcept;

    static constexpr uint32_t newestPointsOnFirstRead = 4;
    static constexpr uint32_t maxPointsPerRead = 56;

private:
    juce::var buildMeters(uint32_t now) const;
    void readMeterPoints(int place, ViewSlot& slot, int32_t slotId, uint32_t count, uint32_t now, Row& row);
    static juce::var rowObject(const Row& row);

    struct MeterHold
    {
        float inDb = -100.0f, outDb = -100.0f, gain = 0.0f;
    };

    QuillaneProcessor& processor;
    ViewTable& table;
    std::array<int32_t, viewSlotCount> lastSlotId {};
    std::array<uint32_t, viewSlotCount> lastMeterCount {};
    std::array<MeterHold, viewSlotCount> meterHold {};
    std::array<Row, viewSlotCount> rows {};
    bool groupSent = false;
};
} // namespace quillane
