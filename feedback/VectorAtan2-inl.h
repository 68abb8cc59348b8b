// atan2 on every vector target, for the per-bin phase of the feedback
// stages. Include only inside a file compiled per target (after
// hwy/highway.h and hwy/contrib/math/math-inl.h).

// Per-target include guard: the vector library includes this once per target.
#if defined(QUILLANE_VECTOR_ATAN2_INL_H) == defined(HWY_TARGET_TOGGLE)
#ifdef QUILLANE_VECTOR_ATAN2_INL_H
#undef QUILLANE_VECTOR_ATAN2_INL_H
#else
#define QUILLANE_VECTOR_ATAN2_INL_H
#endif

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE::vectormath
{
namespace hn = hwy::HWY_NAMESPACE;

// atan2 for finite inputs from the library's arctangent on [0, 1]: the
// smaller magnitude over the larger, then the octant and quadrant; the sign
// of y (zero included) gives the sign, as the scalar function does. Both
// zero gives 0 (or pi when x is -0 or negative, as atan2 does).
template <class D, class V = hn::Vec<D>>
HWY_INLINE V atan2(D d, V y, V x) noexcept
{
    const V ax = hn::Abs(x);
    const V ay = hn::Abs(y);
    const V larger = hn::Max(ax, ay);
    const V smaller = hn::Min(ax, ay);
    const V t = hn::IfThenZeroElse(hn::Eq(larger, hn::Zero(d)), hn::Div(smaller, larger));
    V r = hn::Atan(d, t);
    r = hn::IfThenElse(hn::Gt(ay, ax), hn::Sub(hn::Set(d, 1.57079632679489662f), r), r);
    const V negativeX = hn::BitCast(d, hn::ShiftRight<31>(hn::BitCast(hn::RebindToSigned<D>(), x)));
    r = hn::IfThenElse(hn::MaskFromVec(negativeX), hn::Sub(hn::Set(d, 3.14159265358979324f), r), r);
    return hn::CopySign(r, y);
}
} // namespace quillane::HWY_NAMESPACE::vectormath
HWY_AFTER_NAMESPACE();

#endif // per-target include guard
