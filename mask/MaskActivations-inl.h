// Vectorised exp, sigmoid and tanh for the mask networks, written once for
// every vector target: a step takes about 3000 of them, which with the scalar
// library functions would cost a fifth of the step. Accurate to a few units
// in the last place; NaN stays NaN, so a non-finite state is still seen.
// Include only inside a file compiled per target (after hwy/highway.h).

// Per-target include guard: the vector library includes this once per target.
#if defined(QUILLANE_MASK_ACTIVATIONS_INL_H) == defined(HWY_TARGET_TOGGLE)
#ifdef QUILLANE_MASK_ACTIVATIONS_INL_H
#undef QUILLANE_MASK_ACTIVATIONS_INL_H
#else
#define QUILLANE_MASK_ACTIVATIONS_INL_H
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE::maskmath
{
namespace hn = hwy::HWY_NAMESPACE;

// e^x with the range reduction x = n ln 2 + r, |r| <= ln 2 / 2, and a degree-6
// polynomial for e^r. Inputs beyond +-87 are clamped (the result is then
// beyond the float range that matters to a gate).
template <class D, class V = hn::Vec<D>>
HWY_INLINE V exp(D d, V x) noexcept
{
    const V input = x;
    // min/max return their second operand when either is NaN: keep x second.
    x = hn::Max(hn::Set(d, -87.0f), hn::Min(hn::Set(d, 87.0f), x));
    const V n = hn::Floor(hn::MulAdd(x, hn::Set(d, 1.44269504088896341f), hn::Set(d, 0.5f)));
    V r = hn::NegMulAdd(n, hn::Set(d, 0.693359375f), x);
    r = hn::NegMulAdd(n, hn::Set(d, -2.12194440e-4f), r);
    V p = hn::Set(d, 1.9875691500e-4f);
    p = hn::MulAdd(p, r, hn::Set(d, 1.3981999507e-3f));
    p = hn::MulAdd(p, r, hn::Set(d, 8.3334519073e-3f));
    p = hn::MulAdd(p, r, hn::Set(d, 4.1665795894e-2f));
    p = hn::MulAdd(p, r, hn::Set(d, 1.6666665459e-1f));
    p = hn::MulAdd(p, r, hn::Set(d, 5.0000001201e-1f));
    p = hn::MulAdd(p, hn::Mul(r, r), hn::Add(r, hn::Set(d, 1.0f)));
    const hn::RebindToSigned<D> di;
    const auto exponent = hn::ShiftLeft<23>(hn::Add(hn::ConvertTo(di, n), hn::Set(di, 127)));
    // The one-lane target's min and max drop a NaN: pass it through here.
    return hn::IfThenElse(hn::IsNaN(input), input, hn::Mul(p, hn::BitCast(d, exponent)));
}

template <class D, class V = hn::Vec<D>>
HWY_INLINE V sigmoid(D d, V x) noexcept
{
    const V one = hn::Set(d, 1.0f);
    return hn::Div(one, hn::Add(one, exp(d, hn::Sub(hn::Zero(d), x))));
}

// Odd Taylor series below |x| = 0.4 (no cancellation near 0), else
// 1 - 2 / (e^2|x| + 1); |x| is clamped at 10, beyond the point (about 9)
// where tanh rounds to 1 in floats.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V tanh(D d, V x) noexcept
{
    const V signMask = hn::Set(d, -0.0f);
    const V sign = hn::And(x, signMask);
    const V a = hn::Min(hn::Set(d, 10.0f), hn::AndNot(signMask, x));

    const V a2 = hn::Mul(a, a);
    V p = hn::Set(d, -1382.0f / 155925.0f);
    p = hn::MulAdd(p, a2, hn::Set(d, 62.0f / 2835.0f));
    p = hn::MulAdd(p, a2, hn::Set(d, -17.0f / 315.0f));
    p = hn::MulAdd(p, a2, hn::Set(d, 2.0f / 15.0f));
    p = hn::MulAdd(p, a2, hn::Set(d, -1.0f / 3.0f));
    const V small = hn::MulAdd(hn::Mul(p, a2), a, a);

    const V one = hn::Set(d, 1.0f);
    const V e = exp(d, hn::Add(a, a));
    const V large = hn::Sub(one, hn::Div(hn::Set(d, 2.0f), hn::Add(e, one)));

    // NaN compares false and so takes the series; it is passed through
    // below, as the one-lane target's min drops it.
    const auto useLarge = hn::Ge(a, hn::Set(d, 0.4f));
    return hn::IfThenElse(hn::IsNaN(x), x, hn::Or(hn::IfThenElse(useLarge, large, small), sign));
}
} // namespace quillane::HWY_NAMESPACE::maskmath
HWY_AFTER_NAMESPACE();

#endif // per-target include guard
