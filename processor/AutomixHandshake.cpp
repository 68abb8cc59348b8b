/*
 * Carries out what other instances ask of this one and reports its state back, both through the
 * words of its slot in the view table. A tick takes the switch, weight and depth requests first
 * and publishes those values afterwards, so the slot shows what the requests have just set.
 * Changes reach the parameters as host gestures: most open and close within one call, while the
 * clean commands share a gesture that stays open across ticks, with its state in the cleanGesture
 * members. The tick must therefore keep running for that gesture to close.
 */
#include "processor/QuillaneProcessor.h"

#include "dsp/Rounding.h"
#include "link/SlotText.h"
#include "link/ViewTable.h"
#include "platform/MonotonicClock.h"
#include "processor/ParameterIds.h"

#include <cmath>
#include <limits>

namespace quillane
{
namespace
{
constexpr int32_t minWeightDb = -6, maxWeightDb = 6;
constexpr int32_t minDepthDb = -36, maxDepthDb = -12;
constexpr int32_t maxOrder = 1000;
constexpr uint32_t cleanGestureCloseMs = 300;

int32_t clampedRound(float value, int32_t low, int32_t high) noexcept
{
    return juce::jlimit(low, high, roundHalfToEven(value));
}

// Requests come from other instances: sums of their deltas must never wrap.
int32_t saturatingAdd(int32_t a, int32_t b) noexcept
{
    // Two 32-bit values always fit a 64-bit sum, which is then cut to range: 2147483000 + 1000
    // gives 2147483647.
    const int64_t sum = static_cast<int64_t>(a) + b;
    return static_cast<int32_t>(juce::jlimit<int64_t>(std::numeric_limits<int32_t>::min(),
                                                      std::numeric_limits<int32_t>::max(), sum));
}
} // namespace

int QuillaneProcessor::getActiveLinkGroup() const noexcept
{
    // An instance that is not prepared, is bypassed or has no amount counts as unlinked, whatever
    // group is chosen. The negated comparison also catches a NaN amount.
    if (! prepared.load() || bypassParam->load() > 0.5f || ! (amountParam->load() > 0.0f))
        return 0;
    return juce::jlimit(0, 4, static_cast<int>(roundHalfToEven(linkParam->load())));
}

void QuillaneProcessor::setWithGesture(const char* id, float plainValue)
{
    auto* parameter = valueTreeState.getParameter(id);
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(parameter->convertTo0to1(plainValue));
    parameter->endChangeGesture();
}

void QuillaneProcessor::setSafeguardDepth(int depthDb)
{
    if (depthDb < minDepthDb || depthDb > maxDepthDb)
        return;
    // Compared in whole decibels, so asking for the depth already set opens no gesture in the
    // host.
    if (depthDb == clampedRound(sgDepthParam->load(), minDepthDb, maxDepthDb))
        return;
    setWithGesture(ids::sgDepth, static_cast<float>(depthDb));
}

void QuillaneProcessor::runHandshakeTick()
{
    // Message thread. Every request is taken by exchanging its word with the
    // "none" value, so each one is carried out at most once; values outside
    // their range are consumed and dropped.
    const int index = viewSlot.index();
    ViewSlot* slot = index >= 0 ? &viewTable().slots[index] : nullptr;
    if (slot == nullptr)
    {
        // Without a slot there are no commands, but a gesture still open has to be closed. The
        // stamp then counts as 0, so the age is the whole clock reading.
        takeCleanCommands(nullptr);
        return;
    }

    word(slot->timerHeartbeatMs).exchange(monotonicMillis());
    word(slot->activeLinkGroup).exchange(getActiveLinkGroup());
    word(slot->chosenLinkGroup).exchange(roundHalfToEven(linkParam->load()));

    const auto takeSwitch = [this](int32_t& request, const char* id, const std::atomic<float>* raw) {
        const int32_t r = word(request).exchange(noRequest);
        if (r < 0)
            return;
        // 1 asks for on, any other value from 0 up for off. A switch already in the wanted
        // position causes no gesture.
        const bool on = r == 1;
        if (on != (raw->load() > 0.5f))
            setWithGesture(id, on ? 1.0f : 0.0f);
    };
    takeSwitch(slot->rustleRequest, ids::rustle, rustleParam);
    takeSwitch(slot->bypassRequest, ids::bypass, bypassParam);
    takeSwitch(slot->muteRequest, ids::mute, muteParam);

    // Negative weights are real requests, so this word has a "none" value of its own instead of
    // sharing noRequest.
    const int32_t w = word(slot->weightRequest).exchange(noWeightRequest);
    if (w >= minWeightDb && w <= maxWeightDb && w != clampedRound(weightParam->load(), minWeightDb, maxWeightDb))
        setWithGesture(ids::weight, static_cast<float>(w));

    // 0 can stand for "none" because the accepted depths run from -36 to -12.
    const int32_t d = word(slot->depthRequest).exchange(0);
    if (d != 0)
        setSafeguardDepth(d);

    word(slot->safeguardDepthDb).exchange(clampedRound(sgDepthParam->load(), minDepthDb, maxDepthDb));
    word(slot->muted).exchange(muteParam->load() > 0.5f ? 1 : 0);
    word(slot->weightDb).exchange(clampedRound(weightParam->load(), minWeightDb, maxWeightDb));
    word(slot->bypassed).exchange(bypassParam->load() > 0.5f ? 1 : 0);

    takeCleanCommands(slot);

    // The flag is cleared before the work, so one raised while publishMicInfo runs is kept for the
    // next tick.
    if (micInfoPending.exchange(false))
        publishMicInfo();

    // Also cleared before the text is read: a rename that arrives later sets it again. The text is
    // copied under the table lock, which is released before renameMic runs.
    if (word(slot->renamePending).exchange(0) != 0)
    {
        std::string text;
        bool read = false;
        {
            auto& table = viewTable();
            const ScopedViewTableLock lock(table);
            if (lock.isHeld())
            {
                text = readSlotText(slot->renameText);
                read = true;
            }
        }
        // The name lock could not be had: the rename stays pending for a later tick.
        if (read)
            renameMic(juce::String::fromUTF8(text.c_str()));
        else
            word(slot->renamePending).exchange(1);
    }

    int32_t order = word(slot->orderRequest).exchange(noRequest);
    if (order > 0)
    {
        // Unlike the other requests, too large an order is cut and not dropped: 5000 becomes 1000.
        order = std::min(order, maxOrder);
        if (order != getMicOrder())
        {
            // The order is a state property and not a parameter, so no gesture reports it;
            // updateHostDisplay tells the host that the saved state has changed.
            setRootProperty(ids::micOrder, order);
            word(slot->publishedOrder).exchange(order);
            updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true));
        }
    }

    word(slot->cleanTenths).exchange(static_cast<int32_t>(std::lround(amountParam->load() * 10.0f)));

    // The chosen group was published near the top of the tick, so a change made here appears in
    // the slot on the next one.
    const int32_t g = word(slot->linkGroupRequest).exchange(noRequest);
    if (g >= 0 && g <= 4 && g != roundHalfToEven(linkParam->load()))
        setWithGesture(ids::link, static_cast<float>(g));
}

void QuillaneProcessor::takeCleanCommands(ViewSlot* slot)
{
    // Clean commands of a burst form one gesture in the host, closed 300 ms
    // after the last command; they never take an instance below 1 %.
    const int32_t absolute = slot != nullptr ? word(slot->cleanRequest).exchange(noRequest) : noRequest;
    const int32_t delta = slot != nullptr ? word(slot->cleanDeltaRequest).exchange(0) : 0;
    const uint32_t stamp = slot != nullptr ? word(slot->cleanRequestMs).load() : 0u;
    auto* amount = valueTreeState.getParameter(ids::amount);

    if (absolute >= 0 || delta != 0)
    {
        if (! cleanGestureOpen)
        {
            amount->beginChangeGesture();
            cleanGestureOpen = true;
            // Deltas add up in whole tenths on top of this base and not on the parameter's current
            // value, so rounding does not build up. From 50.0, +30 and then -5 make 25 tenths, or
            // 52.5.
            cleanGestureBase = amountParam->load();
            cleanGestureDeltaTenths = 0;
        }
        int32_t running = cleanGestureDeltaTenths;
        if (absolute >= 0)
        {
            // An absolute command starts a new base and drops the deltas so far; a delta taken in
            // the same tick still applies. 425 with +10 gives 42.5 + 1.0 = 43.5.
            cleanGestureBase = static_cast<float>(absolute) / 10.0f;
            running = 0;
        }
        cleanGestureDeltaTenths = saturatingAdd(running, delta);
        // Only the result is limited, not the running sum: from 99, +30 shows 100, and a following
        // -20 leaves 10 tenths, still 100.
        const float v = juce::jlimit(1.0f, 100.0f, static_cast<float>(cleanGestureDeltaTenths) / 10.0f + cleanGestureBase);
        if (std::abs(v - amountParam->load()) >= 0.05f)
            amount->setValueNotifyingHost(amount->convertTo0to1(v));
        return;
    }

    if (cleanGestureOpen && monotonicMillis() - stamp > cleanGestureCloseMs)
    {
        cleanGestureOpen = false;
        amount->endChangeGesture();
    }
}
} // namespace quillane
