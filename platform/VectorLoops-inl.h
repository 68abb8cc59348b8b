// The loop every per-element vector pass shares, written once for every
// vector target: whole vectors, then what is left in vectors of at most 8
// and 4 lanes, then one lane at a time. Each element so goes through the same
// operations whatever its position, and nothing past the end is read or
// written. Include only inside a file compiled per target (after
// hwy/highway.h).

// Per-target include guard: the vector library includes this once per target.
#if defined(QUILLANE_VECTOR_LOOPS_INL_H) == defined(HWY_TARGET_TOGGLE)
#ifdef QUILLANE_VECTOR_LOOPS_INL_H
#undef QUILLANE_VECTOR_LOOPS_INL_H
#else
#define QUILLANE_VECTOR_LOOPS_INL_H
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE::vectorloops
{
namespace hn = hwy::HWY_NAMESPACE;

// Calls step(d, i) for i = 0 .. count - 1 in steps of the lanes of d.
template <class Index, class Step>
HWY_INLINE void inLaneGroups(Index count, Step step) noexcept
{
    const hn::ScalableTag<float> d;
    const auto lanes = static_cast<Index>(hn::Lanes(d));
    Index i = 0;
    for (; i + lanes <= count; i += lanes)
        step(d, i);
    // A tail of eight lanes on the widest vectors (the band-history slices
    // are 36 or 40 columns wide: 16 + 16 + 8 in place of two steps of four).
    if (lanes > 8)
    {
        const hn::CappedTag<float, 8> d8;
        for (; i + 8 <= count; i += 8)
            step(d8, i);
    }
    if (lanes > 4)
    {
        const hn::CappedTag<float, 4> d4;
        for (; i + 4 <= count; i += 4)
            step(d4, i);
    }
    for (const hn::CappedTag<float, 1> d1; i < count; ++i)
        step(d1, i);
}
// std::max(a, b) as the standard library has it, (a < b) ? b : a: a NaN b
// never replaces a, and equal values keep a (hn::Max may take either).
template <class V>
HWY_INLINE V standardMax(V a, V b) noexcept
{
    return hn::IfThenElse(hn::Lt(a, b), b, a);
}
} // namespace quillane::HWY_NAMESPACE::vectorloops
HWY_AFTER_NAMESPACE();

#endif
