#pragma once

namespace quillane
{
// Per-hop counters (the hop count, the pitch cadence) are plain ints whose
// readers only ask whether the count is a multiple of a small power of two.
// At 750 hops a second a plain increment would overflow after about 33 days
// of running, so the count wraps at 2^30 instead: the wrap point is a multiple
// of every cadence, so the multiples keep their rhythm across it.
inline constexpr int hopCounterWrap = 1 << 30;

// Audio thread. The count after one more hop, wrapped into 1 .. hopCounterWrap.
constexpr int advanceHopCounter(int count) noexcept
{
    return count >= hopCounterWrap ? count - hopCounterWrap + 1 : count + 1;
}
} // namespace quillane
