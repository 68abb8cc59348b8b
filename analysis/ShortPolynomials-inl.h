// Logarithm, exponential and sine/cosine as short polynomials after a cheap
// range reduction, for the kernels whose inputs stay in an ordinary range:
// no division, one reduction shared by a sine and cosine, and base-2 forms
// that fold the ln / log10 conversions into the callers' constants. The
// polynomials are Chebyshev fits of the remainder after the leading terms
// (so 0 -> exactly 0 for the logarithm and 0 -> exactly 1 for the
// exponential). Relative error, measured against double precision over the
// whole reduced range: logarithm and exponential under 3e-7, sine and cosine
// under 1e-7 of the magnitude. Include only inside a file compiled per target
// (after hwy/highway.h).

// Per-target include guard: the vector library includes this once per target.
#if defined(QUILLANE_SHORT_POLYNOMIALS_INL_H) == defined(HWY_TARGET_TOGGLE)
#ifdef QUILLANE_SHORT_POLYNOMIALS_INL_H
#undef QUILLANE_SHORT_POLYNOMIALS_INL_H
#else
#define QUILLANE_SHORT_POLYNOMIALS_INL_H
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE::shortpoly
{
namespace hn = hwy::HWY_NAMESPACE;

// x = 2^exponent (1 + t) with 1 + t in [sqrt(1/2), sqrt(2)): the vector
// library's own reduction, subnormals scaled up first, so every bit pattern
// (zero, subnormals, infinities, NaN, negatives) lands on the same exponent
// and fraction as in its logarithm and only the polynomial differs.
template <class D>
struct LogReduction
{
    hn::Vec<D> exponent;
    hn::Vec<D> t;
};

template <class D>
HWY_INLINE LogReduction<D> reduceForLog(D d, hn::Vec<D> x) noexcept
{
    const hn::RebindToSigned<D> di;
    const hn::RebindToUnsigned<D> du;
    const auto isSubnormal = hn::Lt(x, hn::Set(d, 1.175494351e-38f));
    x = hn::IfThenElse(isSubnormal, hn::Mul(x, hn::Set(d, 3.355443200e+7f)), x);
    // Moves the fraction boundary from 1 to sqrt(1/2).
    const auto bits = hn::Add(hn::BitCast(di, x), hn::Set(di, 0x3F800000 - 0x3F3504F3));
    const auto scaleBack = hn::BitCast(di, hn::IfThenElseZero(isSubnormal, hn::BitCast(d, hn::Set(di, -25))));
    const auto exponent = hn::Add(scaleBack, hn::Sub(hn::BitCast(di, hn::ShiftRight<23>(hn::BitCast(du, bits))),
                                                     hn::Set(di, 0x7F)));
    const auto y = hn::BitCast(d, hn::Add(hn::And(bits, hn::Set(di, 0x7FFFFF)), hn::Set(di, 0x3F3504F3)));
    return { hn::ConvertTo(d, exponent), hn::Sub(y, hn::Set(d, 1.0f)) };
}

// ln(1 + t) for t in [sqrt(1/2) - 1, sqrt(2) - 1]: t - t^2 / 2 + t^3 q(t).
template <class D>
HWY_INLINE hn::Vec<D> log1pReduced(D d, hn::Vec<D> t) noexcept
{
    // In pairs (Estrin's scheme): a shorter chain of dependent steps.
    const auto t2 = hn::Mul(t, t);
    const auto t4 = hn::Mul(t2, t2);
    const auto q01 = hn::MulAdd(hn::Set(d, -2.500070255e-01f), t, hn::Set(d, 3.333341540e-01f));
    const auto q23 = hn::MulAdd(hn::Set(d, -1.660271885e-01f), t, hn::Set(d, 1.998422325e-01f));
    const auto q45 = hn::MulAdd(hn::Set(d, -1.403089220e-01f), t, hn::Set(d, 1.470389917e-01f));
    const auto q456 = hn::MulAdd(hn::Set(d, 9.048784427e-02f), t2, q45);
    const auto q = hn::MulAdd(q456, t4, hn::MulAdd(q23, t2, q01));
    return hn::MulAdd(t2, hn::MulAdd(q, t, hn::Set(d, -0.5f)), t);
}

// The same reduction when no lane is below the smallest normal (NaN and
// infinity included): nothing to scale.
template <class D>
HWY_INLINE LogReduction<D> reduceNormalForLog(D d, hn::Vec<D> x) noexcept
{
    const hn::RebindToSigned<D> di;
    const hn::RebindToUnsigned<D> du;
    const auto bits = hn::Add(hn::BitCast(di, x), hn::Set(di, 0x3F800000 - 0x3F3504F3));
    const auto exponent = hn::Sub(hn::BitCast(di, hn::ShiftRight<23>(hn::BitCast(du, bits))), hn::Set(di, 0x7F));
    const auto y = hn::BitCast(d, hn::Add(hn::And(bits, hn::Set(di, 0x7FFFFF)), hn::Set(di, 0x3F3504F3)));
    return { hn::ConvertTo(d, exponent), hn::Sub(y, hn::Set(d, 1.0f)) };
}

// ln x, with the vector library's reduction (see reduceForLog).
template <class D>
HWY_INLINE hn::Vec<D> naturalLog(D d, hn::Vec<D> x) noexcept
{
    const auto r = HWY_LIKELY(hn::AllFalse(d, hn::Lt(x, hn::Set(d, 1.175494351e-38f)))) ? reduceNormalForLog(d, x)
                                                                                        : reduceForLog(d, x);
    // ln 2 rounded to float is off by 1.9e-9: under 3e-9 of the result
    // wherever the exponent is not 0, and in one rounding step.
    return hn::MulAdd(r.exponent, hn::Set(d, 0.693147182f), log1pReduced(d, r.t));
}

// 2^f for f in [-1/2, 1/2] (or e^r for r in [-ln 2 / 2, ln 2 / 2] with the
// second set): 1 + f p(f).
template <class D>
HWY_INLINE hn::Vec<D> exp2Reduced(D d, hn::Vec<D> f) noexcept
{
    auto p = hn::MulAdd(hn::Set(d, 1.545316295e-04f), f, hn::Set(d, 1.339086336e-03f));
    p = hn::MulAdd(p, f, hn::Set(d, 9.618082557e-03f));
    p = hn::MulAdd(p, f, hn::Set(d, 5.550357114e-02f));
    p = hn::MulAdd(p, f, hn::Set(d, 2.402265076e-01f));
    p = hn::MulAdd(p, f, hn::Set(d, 6.931471880e-01f));
    return hn::MulAdd(p, f, hn::Set(d, 1.0f));
}

template <class D>
HWY_INLINE hn::Vec<D> expReduced(D d, hn::Vec<D> r) noexcept
{
    auto p = hn::MulAdd(hn::Set(d, 1.393364103e-03f), r, hn::Set(d, 8.369148491e-03f));
    p = hn::MulAdd(p, r, hn::Set(d, 4.166646501e-02f));
    p = hn::MulAdd(p, r, hn::Set(d, 1.666650526e-01f));
    p = hn::MulAdd(p, r, hn::Set(d, 5.000000013e-01f));
    p = hn::MulAdd(p, r, hn::Set(d, 1.000000011e+00f));
    return hn::MulAdd(p, r, hn::Set(d, 1.0f));
}

// x = whole + fraction with whole the nearest integer (|x| < 2^22), and
// 2^whole for whole in [-126, 127], without a rounding instruction: adding
// 1.5 x 2^23 leaves the integer in the low bits.
template <class D>
struct WholeAndFraction
{
    hn::Vec<D> whole;
    hn::Vec<D> powerOfTwo; // 2^whole
};

template <class D>
HWY_INLINE WholeAndFraction<D> nearestWhole(D d, hn::Vec<D> x) noexcept
{
    const hn::RebindToSigned<D> di;
    const auto shifter = hn::Set(d, 12582912.0f);
    const auto shifted = hn::Add(x, shifter);
    const auto power = hn::Add(hn::ShiftLeft<23>(hn::BitCast(di, shifted)), hn::Set(di, 0x7F << 23));
    return { hn::Sub(shifted, shifter), hn::BitCast(d, power) };
}

// 2^x for x in [-126, 126].
template <class D>
HWY_INLINE hn::Vec<D> exp2InRange(D d, hn::Vec<D> x) noexcept
{
    const auto n = nearestWhole(d, x);
    return hn::Mul(exp2Reduced(d, hn::Sub(x, n.whole)), n.powerOfTwo);
}

// e^x for x in [-87, 87].
template <class D>
HWY_INLINE hn::Vec<D> expInRange(D d, hn::Vec<D> x) noexcept
{
    const auto n = nearestWhole(d, hn::Mul(x, hn::Set(d, 1.442695041f)));
    // ln 2 in two parts: the first times any whole is exact.
    const auto r = hn::NegMulAdd(n.whole, hn::Set(d, 3.194618329871e-05f),
                                 hn::NegMulAdd(n.whole, hn::Set(d, 6.931152343750e-01f), x));
    return hn::Mul(expReduced(d, r), n.powerOfTwo);
}

// cos x and sin x for |x| <= 4096 from one reduction by pi / 2.
template <class D>
struct CosineAndSine
{
    hn::Vec<D> cosine;
    hn::Vec<D> sine;
};

template <class D>
HWY_INLINE CosineAndSine<D> cosineAndSine(D d, hn::Vec<D> x) noexcept
{
    const hn::RebindToSigned<D> di;
    const auto shifter = hn::Set(d, 12582912.0f);
    const auto shifted = hn::MulAdd(x, hn::Set(d, 6.366197724e-01f), shifter);
    const auto quadrant = hn::BitCast(di, shifted); // low bits: the quadrant
    const auto q = hn::Sub(shifted, shifter);
    // pi / 2 in three parts; the first two times any quadrant here are exact.
    auto r = hn::NegMulAdd(q, hn::Set(d, 1.570312500000e+00f), x);
    r = hn::NegMulAdd(q, hn::Set(d, 4.837512969971e-04f), r);
    r = hn::NegMulAdd(q, hn::Set(d, 7.549790126404e-08f), r);
    const auto u = hn::Mul(r, r);
    auto s = hn::MulAdd(hn::Set(d, -1.958789088e-04f), u, hn::Set(d, 8.332748271e-03f));
    s = hn::MulAdd(s, u, hn::Set(d, -1.666666466e-01f));
    s = hn::MulAdd(hn::Mul(s, u), r, r);
    auto c = hn::MulAdd(hn::Set(d, 2.454794209e-05f), u, hn::Set(d, -1.388830304e-03f));
    c = hn::MulAdd(c, u, hn::Set(d, 4.166666466e-02f));
    c = hn::MulAdd(c, u, hn::Set(d, -0.5f));
    c = hn::MulAdd(c, u, hn::Set(d, 1.0f));
    // Odd quadrants swap the two; quadrants 2 and 3 negate the sine, 1 and 2
    // the cosine.
    const auto odd = hn::RebindMask(d, hn::Eq(hn::And(quadrant, hn::Set(di, 1)), hn::Set(di, 1)));
    const auto sineSign = hn::BitCast(d, hn::ShiftLeft<30>(hn::And(quadrant, hn::Set(di, 2))));
    const auto cosineSign =
        hn::BitCast(d, hn::ShiftLeft<30>(hn::And(hn::Add(quadrant, hn::Set(di, 1)), hn::Set(di, 2))));
    return { hn::Xor(hn::IfThenElse(odd, s, c), cosineSign), hn::Xor(hn::IfThenElse(odd, c, s), sineSign) };
}
} // namespace quillane::HWY_NAMESPACE::shortpoly
HWY_AFTER_NAMESPACE();

#endif
