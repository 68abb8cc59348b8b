#pragma once

namespace quillane
{
// Plug-in latency in samples from the look-ahead and filter settings: only the
// dormant look-ahead and overlap-add paths add any, the live path adds none.
constexpr int latencySamples(int lookaheadHops, int lookaheadExtraHops, int useMinPhaseFir, int hopSize) noexcept
{
    int lookahead = 0;
    if (lookaheadHops >= 1)
    {
        const int s = lookaheadHops + lookaheadExtraHops;
        lookahead = s < 25 ? hopSize * 2 * (s > 0 ? s : 0) : hopSize * 48;
    }
    const int filter = useMinPhaseFir == 1 ? 0 : 2 * hopSize;
    return lookahead + filter;
}
} // namespace quillane
