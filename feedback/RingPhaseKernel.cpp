// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "feedback/RingPhaseKernel.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "feedback/RingPhaseKernel.h"
#include "platform/VectorTarget.h"

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE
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

void ringPhaseStep(const float* spectrum, const float* powerSpectrum, const float* advance, float coef,
                   float hzPerRadian, const RingPhaseBins& bins, int count) noexcept
{
    const hn::ScalableTag<float> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    constexpr float pi = 3.14159265358979324f;
    constexpr float twoPi = 6.28318530717958648f;
    auto stepAt = [&](auto dd, int k) {
        hn::Vec<decltype(dd)> re, im;
        hn::LoadInterleaved2(dd, spectrum + 2 * k, re, im);
        const auto phase = atan2(dd, im, re);
        hn::StoreU(phase, dd, bins.phase + k);
        const auto smoothed = hn::LoadU(dd, bins.smoothed + k);
        hn::StoreU(hn::MulAdd(hn::Set(dd, coef), smoothed,
                              hn::Mul(hn::Set(dd, 1.0f - coef), hn::LoadU(dd, powerSpectrum + k))),
                   dd, bins.smoothed + k);
        auto dev = hn::Sub(hn::Sub(phase, hn::LoadU(dd, bins.prevPhase + k)), hn::LoadU(dd, advance + k));
        dev = hn::NegMulAdd(hn::Set(dd, twoPi),
                            hn::Floor(hn::Mul(hn::Add(dev, hn::Set(dd, pi)), hn::Set(dd, 1.0f / twoPi))),
                            dev);
        hn::StoreU(phase, dd, bins.prevPhase + k);
        hn::StoreU(hn::MulAdd(dev, hn::Set(dd, hzPerRadian), hn::LoadU(dd, bins.deviationSum + k)), dd,
                   bins.deviationSum + k);
    };
    int k = 0;
    for (; k + lanes <= count; k += lanes)
        stepAt(d, k);
    // The state is updated in place, so the last bins go one by one.
    for (const hn::CappedTag<float, 1> d1; k < count; ++k)
        stepAt(d1, k);
}
} // namespace quillane::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane
{
void ringPhaseStep(const float* spectrum, const float* powerSpectrum, const float* advance, float coef,
                   float hzPerRadian, const RingPhaseBins& bins, int count) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(ringPhaseStep))(spectrum, powerSpectrum, advance, coef, hzPerRadian,
                                                                  bins, count);
}
} // namespace quillane
#endif
