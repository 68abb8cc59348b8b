// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "analysis/BinMath.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "analysis/BinMath.h"
#include "platform/VectorLoops-inl.h"
#include "platform/VectorTarget.h"

#include <algorithm>
#include <limits>

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE::binmath
{
namespace hn = hwy::HWY_NAMESPACE;

// out[i] = function(d, in[i]), in the shared lane groups.
template <class Function>
HWY_INLINE void map(const float* in, float* out, std::size_t n, Function function) noexcept
{
    vectorloops::inLaneGroups(n, [&](auto d, std::size_t i) { hn::StoreU(function(d, hn::LoadU(d, in + i)), d, out + i); });
}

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
    const V e = hn::IfThenElse(hn::Gt(x, hn::Set(d, 88.73f)), infinity, hn::Exp(d, x));
    return hn::IfThenElse(hn::IsNaN(x), x, e);
}

void decibels(const float* in, float* out, std::size_t n, float scale, float floor) noexcept
{
    map(in, out, n,
        [scale, floor](auto d, auto x) { return hn::Mul(hn::Set(d, scale), logOfFloored(d, x, floor, true)); });
}

// The logarithm of any value: positive ones (subnormals scaled up by 2^24
// first, and 24 log 2 taken off again) by the vector log, 0 as -inf, +inf as
// +inf, negative values and NaN as NaN, as the scalar functions give them.
template <bool Base10>
void logarithmOf(const float* in, float* out, std::size_t n) noexcept
{
    map(in, out, n, [](auto d, auto x) {
        using V = decltype(x);
        const V infinity = hn::Set(d, std::numeric_limits<float>::infinity());
        const V smallest = hn::Set(d, std::numeric_limits<float>::min());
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
    });
}

void log10Of(const float* in, float* out, std::size_t n) noexcept
{
    logarithmOf<true>(in, out, n);
}

void naturalLogOf(const float* in, float* out, std::size_t n) noexcept
{
    logarithmOf<false>(in, out, n);
}

void fromDecibels(const float* in, float* out, std::size_t n, float scale) noexcept
{
    // 10^(x / scale) = e^(x ln 10 / scale).
    const float toNatural = 2.302585092994046f / scale;
    map(in, out, n, [toNatural](auto d, auto x) { return expKeepingNaN(d, hn::Mul(x, hn::Set(d, toNatural))); });
}

void powInPlace(float* values, std::size_t n, float exponent, float floor) noexcept
{
    // Anything to the power 0 is 1, infinity included (0 x inf would be NaN).
    if (exponent == 0.0f)
    {
        std::fill(values, values + n, 1.0f);
        return;
    }
    map(values, values, n, [exponent, floor](auto d, auto x) {
        return expKeepingNaN(d, hn::Mul(hn::Set(d, exponent), logOfFloored(d, x, floor, false)));
    });
}
} // namespace quillane::HWY_NAMESPACE::binmath
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane::binmath
{
void decibels(const float* in, float* out, std::size_t n, float scale, float floor) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(binmath::decibels))(in, out, n, scale, floor);
}

void log10Of(const float* in, float* out, std::size_t n) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(binmath::log10Of))(in, out, n);
}

void naturalLogOf(const float* in, float* out, std::size_t n) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(binmath::naturalLogOf))(in, out, n);
}

void fromDecibels(const float* in, float* out, std::size_t n, float scale) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(binmath::fromDecibels))(in, out, n, scale);
}

void powInPlace(float* values, std::size_t n, float exponent, float floor) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(binmath::powInPlace))(values, n, exponent, floor);
}
} // namespace quillane::binmath
#endif
