// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for the further targets, so it must go on naming this
// file.
#define HWY_TARGET_INCLUDE "feedback/RingPhaseKernel.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "feedback/RingPhaseKernel.h"
#include "feedback/VectorAtan2-inl.h"
#include "platform/VectorTarget.h"

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

void ringPhaseStep(const float* spectrum, const float* powerSpectrum, const float* advance, float coef,
                   float hzPerRadian, const RingPhaseBins& bins, int count) noexcept
{
    const hn::ScalableTag<float> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    constexpr float pi = 3.14159265358979324f;
    constexpr float twoPi = 6.28318530717958648f;
    auto stepAt = [&](auto dd, int k) {
        hn::Vec<decltype(dd)> re, im;
        // Bin k has its two parts at 2k and 2k + 1; they are split into one vector each.
        hn::LoadInterleaved2(dd, spectrum + 2 * k, re, im);
        const auto phase = vectormath::atan2(dd, im, re);
        hn::StoreU(phase, dd, bins.phase + k);
        const auto smoothed = hn::LoadU(dd, bins.smoothed + k);
        // With coef = 0.9, an old value of 1 and a power of 2 give 1.1; a coef nearer 1 smooths
        // more slowly.
        hn::StoreU(hn::MulAdd(hn::Set(dd, coef), smoothed,
                              hn::Mul(hn::Set(dd, 1.0f - coef), hn::LoadU(dd, powerSpectrum + k))),
                   dd, bins.smoothed + k);
        // Reads the old phase, so it has to come before the store to prevPhase below.
        auto dev = hn::Sub(hn::Sub(phase, hn::LoadU(dd, bins.prevPhase + k)), hn::LoadU(dd, advance + k));
        // Subtracts the whole turns: for 4 rad, (4 + pi) / 2 pi is 1.14, the floor is 1 and -2.28
        // remains; -4 rad becomes 2.28.
        dev = hn::NegMulAdd(hn::Set(dd, twoPi),
                            hn::Floor(hn::Mul(hn::Add(dev, hn::Set(dd, pi)), hn::Set(dd, 1.0f / twoPi))),
                            dev);
        hn::StoreU(phase, dd, bins.prevPhase + k);
        hn::StoreU(hn::MulAdd(dev, hn::Set(dd, hzPerRadian), hn::LoadU(dd, bins.deviationSum + k)), dd,
                   bins.deviationSum + k);
    };
    int k = 0;
    // Ten bins on eight lanes take one vector step and two single ones. A last vector overlapping
    // the first would smooth and sum some bins twice.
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
    // bins is passed on by reference, and the results land in the arrays its pointers name.
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(ringPhaseStep))(spectrum, powerSpectrum, advance, coef, hzPerRadian,
                                                                  bins, count);
}
} // namespace quillane
#endif
