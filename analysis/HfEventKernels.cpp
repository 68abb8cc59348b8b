// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "analysis/HfEventKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "analysis/HfEventKernels.h"
#include "platform/VectorLoops-inl.h"
#include "platform/VectorTarget.h"

#include <cmath>
#include <limits>

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE::hfevent
{
namespace hn = hwy::HWY_NAMESPACE;

// The bins below the smallest normal value (zero, subnormal, negative) are
// left for std::pow; returns whether there were any.
bool powerLawBelowOne(float* t, const float* e, std::size_t n) noexcept
{
    bool tiny = false;
    vectorloops::inLaneGroups(n, [&](auto d, std::size_t i) {
        using V = decltype(hn::Zero(d));
        const V x = hn::LoadU(d, t + i);
        const V y = hn::LoadU(d, e + i);
        const V one = hn::Set(d, 1.0f);
        const auto normal = hn::Ge(x, hn::Set(d, std::numeric_limits<float>::min()));
        const auto apply = hn::And(hn::And(hn::Lt(x, one), hn::Lt(y, one)), normal);
        const V logarithm = hn::Log(d, hn::IfThenElse(apply, x, one));
        const V product = hn::Mul(y, logarithm);
        // Below one and a negative exponent the result grows: past the
        // largest finite float it is +inf, as std::pow gives it.
        const V power = hn::IfThenElse(hn::Gt(product, hn::Set(d, 88.72283f)),
                                       hn::Set(d, std::numeric_limits<float>::infinity()), hn::Exp(d, product));
        hn::StoreU(hn::IfThenElse(apply, power, x), d, t + i);
        tiny = tiny || ! hn::AllFalse(d, hn::AndNot(normal, hn::Lt(x, one)));
    });
    return tiny;
}
} // namespace quillane::HWY_NAMESPACE::hfevent
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane::hfevent
{
void powerLawBelowOne(float* t, const float* e, std::size_t n) noexcept
{
    if (! pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(hfevent::powerLawBelowOne))(t, e, n))
        return;
    for (std::size_t i = 0; i < n; ++i)
        if (t[i] < std::numeric_limits<float>::min() && e[i] < 1.0f)
            t[i] = std::pow(t[i], e[i]);
}
} // namespace quillane::hfevent
#endif
