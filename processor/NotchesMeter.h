#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace quillane
{
// The "rings held" meter: bins held below about -12 dB by the feedback stages
// for more than 0.1 s, grouped into notches, and a display hold so that a new
// notch shows at once and the count falls back 1.5 s after the last rise.
// Audio thread; no allocation.
namespace notchesMeter
{
inline constexpr int maxBins = 2049;
inline constexpr float heldBelow = 0.2512f;
inline constexpr float heldAfterSeconds = 0.1f;
inline constexpr int groupGap = 3;
inline constexpr int widestNotch = 8;
inline constexpr float displayHoldSeconds = 1.5f;
} // namespace notchesMeter

// Per bin k, the cut v = min(1, howl / max(broadband, 1e-6)) x reducer x
// event (the ring detector's cut without its broadband part, the reducer's
// and the event analyser's); the first and last bins are skipped. A bin's
// timer grows by the block's length while v is below 0.2512 and drops to 0
// otherwise; a bin counts as held above 0.1 s. Held bins at most 3 bins apart
// form one group; a group up to 8 bins wide is one notch. Vectors missing or
// shorter than numBins, or a bin count outside 3 .. 2049, count 0.
inline int32_t countHeldNotches(std::span<const float> howlGain,
                                float broadbandGain,
                                std::span<const float> reducerGain,
                                std::span<const float> eventGain,
                                int numBins,
                                float blockSeconds,
                                std::span<float> binTimers) noexcept
{
    using namespace notchesMeter;
    const auto bins = static_cast<std::size_t>(std::max(0, numBins));
    if (numBins < 3 || numBins > maxBins || howlGain.size() < bins || reducerGain.size() < bins
        || eventGain.size() < bins || binTimers.size() < bins)
        return 0;
    const float broadband = std::max(broadbandGain, 1e-6f);
    int32_t notches = 0;
    int first = -1;
    int last = -1;
    for (int k = 1; k <= numBins - 2; ++k)
    {
        const auto bin = static_cast<std::size_t>(k);
        const float h = std::min(1.0f, howlGain[bin] / broadband);
        const float v = h * reducerGain[bin] * eventGain[bin];
        binTimers[bin] = v < heldBelow ? binTimers[bin] + blockSeconds : 0.0f;
        if (! (binTimers[bin] > heldAfterSeconds))
            continue;
        if (last >= 0 && k - last <= groupGap)
        {
            last = k;
            continue;
        }
        if (last >= 0 && last - first + 1 <= widestNotch)
            ++notches;
        first = last = k;
    }
    if (last >= 0 && last - first + 1 <= widestNotch)
        ++notches;
    return notches;
}

// The display hold of the count: a rise shows at once and holds 1.5 s; once
// the hold has run out the display takes the current count.
inline void holdNotchCount(int32_t count, float blockSeconds, int32_t& shown, float& holdSeconds) noexcept
{
    if (count >= shown)
    {
        shown = count;
        holdSeconds = notchesMeter::displayHoldSeconds;
        return;
    }
    holdSeconds -= blockSeconds;
    if (holdSeconds <= 0.0f)
    {
        shown = count;
        holdSeconds = count > 0 ? notchesMeter::displayHoldSeconds : 0.0f;
    }
}
} // namespace quillane
