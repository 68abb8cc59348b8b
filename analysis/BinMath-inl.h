// The per-vector forms of the bin maths (analysis/BinMath.h), for the kernels
// that keep them in registers inside a loop of their own. Include only
// inside a file compiled per target (after hwy/highway.h).

// Per-target include guard: the vector library includes this once per target.
#if defined(QUILLANE_BIN_MATH_INL_H) == defined(HWY_TARGET_TOGGLE)
#ifdef QUILLANE_BIN_MATH_INL_H
#undef QUILLANE_BIN_MATH_INL_H
#else
#define QUILLANE_BIN_MATH_INL_H
#endif

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include <limits>

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE::binmath
{
namespace hn = hwy::HWY_NAMESPACE;

// max(floor, x) with a NaN x giving the floor: the vector max returns its
// second operand when either is NaN, and the one-lane target drops the NaN.
template <class D, class V>
HWY_INLINE V floored(D d, V x, float floor) noexcept
{
    return hn::Max(x, hn::Set(d, floor));
}

// The vector log covers finite positive values only: +inf keeps its own
// logarithm, +inf, as in the scalar function (a stage then sees it).
template <class D, class V>
HWY_INLINE V logOfFloored(D d, V x, float floor, bool base10) noexcept
{
    const V f = floored(d, x, floor);
    const V infinity = hn::Set(d, std::numeric_limits<float>::infinity());
    return hn::IfThenElse(hn::Eq(f, infinity), infinity, base10 ? hn::Log10(d, f) : hn::Log(d, f));
}

// The vector exp covers arguments up to about 104 only (its exponent bits
// overflow further up): NaN stays NaN, and everything above the largest
// finite result gives +inf, as in the scalar function.
template <class D, class V>
HWY_INLINE V expKeepingNaN(D d, V x) noexcept
{
    const V infinity = hn::Set(d, std::numeric_limits<float>::infinity());
    const V largest = hn::Set(d, 88.73f);
    // Every lane in range (false for a NaN): the selects below would leave
    // the exp as it is.
    if (hn::AllTrue(d, hn::Le(x, largest)))
        return hn::Exp(d, x);
    const V e = hn::IfThenElse(hn::Gt(x, largest), infinity, hn::Exp(d, x));
    return hn::IfThenElse(hn::IsNaN(x), x, e);
}

// The logarithm of any value: positive ones (subnormals scaled up by 2^24
// first, and 24 log 2 taken off again) by the vector log, 0 as -inf, +inf as
// +inf, negative values and NaN as NaN, as the scalar functions give them.
template <bool Base10, class D, class V>
HWY_INLINE V logarithmOfAny(D d, V x) noexcept
{
    const V infinity = hn::Set(d, std::numeric_limits<float>::infinity());
    const V smallest = hn::Set(d, std::numeric_limits<float>::min());
    // Every lane a finite normal value (nearly always): what the selects
    // below would leave of the vector log.
    if (hn::AllTrue(d, hn::And(hn::Ge(x, smallest), hn::Lt(x, infinity))))
        return Base10 ? hn::Log10(d, x) : hn::Log(d, x);
    const auto subnormal = hn::Lt(x, smallest);
    const V scaled = hn::IfThenElse(subnormal, hn::Mul(x, hn::Set(d, 16777216.0f)), x);
    const auto finitePositive = hn::And(hn::Gt(x, hn::Zero(d)), hn::Lt(x, infinity));
    const V safe = hn::IfThenElse(finitePositive, scaled, hn::Set(d, 1.0f));
    const V logarithm = Base10 ? hn::Log10(d, safe) : hn::Log(d, safe);
    const float scaleBack = Base10 ? 7.224719895935548f : 16.635532333438687f; // 24 log 2
    const V result = hn::Sub(logarithm, hn::IfThenElseZero(subnormal, hn::Set(d, scaleBack)));
    const V special = hn::IfThenElse(hn::Eq(x, hn::Zero(d)), hn::Neg(infinity),
                                     hn::IfThenElse(hn::Eq(x, infinity), infinity,
                                                    hn::Set(d, std::numeric_limits<float>::quiet_NaN())));
    return hn::IfThenElse(finitePositive, result, special);
}
} // namespace quillane::HWY_NAMESPACE::binmath
HWY_AFTER_NAMESPACE();

#endif
