// Compiled once per vector target (see platform/VectorTargets.h): the vector
// library includes this file again for each of them.
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/GainFir.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include "engine/GainFir.h"
#include "platform/VectorTarget.h"

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// Every output is one dot product summed the same way wherever it sits in a
// run: whole vectors over j, a tail of eight lanes where the vector is wider
// than eight and length is not a multiple of it, then the lanes summed. A
// block of Outputs outputs shares each tap load (and with Pair, each history
// load feeds both filters) without changing any output's order of sums.
template <int Outputs, bool Pair>
HWY_INLINE void firOutputs(const float* HWY_RESTRICT taps,
                           const float* HWY_RESTRICT previousTaps,
                           const float* HWY_RESTRICT h,
                           int length,
                           float* HWY_RESTRICT out,
                           float* HWY_RESTRICT previousOut) noexcept
{
    const hn::ScalableTag<float> d;
    const hn::CappedTag<float, 8> d8;
    const int lanes = static_cast<int>(hn::Lanes(d));
    constexpr int pairs = Pair ? 2 : 1;
    hn::Vec<decltype(d)> acc[pairs][Outputs];
    for (int p = 0; p < pairs; ++p)
        for (int o = 0; o < Outputs; ++o)
            acc[p][o] = hn::Zero(d);
    int j = 0;
    for (; j + lanes <= length; j += lanes)
    {
        const auto t = hn::LoadU(d, taps + j);
        if constexpr (Pair)
        {
            const auto q = hn::LoadU(d, previousTaps + j);
            for (int o = 0; o < Outputs; ++o)
            {
                const auto x = hn::LoadU(d, h + o + j);
                acc[0][o] = hn::MulAdd(t, x, acc[0][o]);
                acc[1][o] = hn::MulAdd(q, x, acc[1][o]);
            }
        }
        else
        {
            for (int o = 0; o < Outputs; ++o)
                acc[0][o] = hn::MulAdd(t, hn::LoadU(d, h + o + j), acc[0][o]);
        }
    }
    float sums[pairs][Outputs];
    for (int p = 0; p < pairs; ++p)
        for (int o = 0; o < Outputs; ++o)
            sums[p][o] = hn::GetLane(hn::SumOfLanes(d, acc[p][o]));
    if (j < length)
    {
        hn::Vec<decltype(d8)> tail[pairs][Outputs];
        for (int p = 0; p < pairs; ++p)
            for (int o = 0; o < Outputs; ++o)
                tail[p][o] = hn::Zero(d8);
        const int tailLanes = static_cast<int>(hn::Lanes(d8));
        for (; j + tailLanes <= length; j += tailLanes)
        {
            const auto t = hn::LoadU(d8, taps + j);
            for (int o = 0; o < Outputs; ++o)
            {
                const auto x = hn::LoadU(d8, h + o + j);
                tail[0][o] = hn::MulAdd(t, x, tail[0][o]);
                if constexpr (Pair)
                    tail[1][o] = hn::MulAdd(hn::LoadU(d8, previousTaps + j), x, tail[1][o]);
            }
        }
        for (int p = 0; p < pairs; ++p)
            for (int o = 0; o < Outputs; ++o)
                sums[p][o] += hn::GetLane(hn::SumOfLanes(d8, tail[p][o]));
    }
    for (int o = 0; o < Outputs; ++o)
    {
        out[o] = sums[0][o];
        if constexpr (Pair)
            previousOut[o] = sums[1][o];
    }
}

void firBlock(const float* taps, const float* history, int length, float* out, int count) noexcept
{
    int i = 0;
    // Eight outputs share every tap load; eight independent chains keep both
    // FMA units busy.
    for (; i + 8 <= count; i += 8)
        firOutputs<8, false>(taps, nullptr, history + i, length, out + i, nullptr);
    for (; i + 4 <= count; i += 4)
        firOutputs<4, false>(taps, nullptr, history + i, length, out + i, nullptr);
    for (; i < count; ++i)
        firOutputs<1, false>(taps, nullptr, history + i, length, out + i, nullptr);
}

void firBlockPair(const float* taps,
                  const float* previousTaps,
                  const float* history,
                  int length,
                  float* out,
                  float* previousOut,
                  int count) noexcept
{
    int i = 0;
    // Four outputs of both filters: every history load feeds two FMAs.
    for (; i + 4 <= count; i += 4)
        firOutputs<4, true>(taps, previousTaps, history + i, length, out + i, previousOut + i);
    for (; i < count; ++i)
        firOutputs<1, true>(taps, previousTaps, history + i, length, out + i, previousOut + i);
}
} // namespace quillane::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane
{
void firBlock(const float* taps, const float* history, int length, float* out, int count) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(firBlock))(taps, history, length, out, count);
}

void firBlockPair(const float* taps,
                  const float* previousTaps,
                  const float* history,
                  int length,
                  float* out,
                  float* previousOut,
                  int count) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(firBlockPair))(taps, previousTaps, history, length, out,
                                                                 previousOut, count);
}
} // namespace quillane
#endif
