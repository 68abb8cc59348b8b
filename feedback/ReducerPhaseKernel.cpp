// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further vector target, so this path
// must keep naming this very file.
#define HWY_TARGET_INCLUDE "feedback/ReducerPhaseKernel.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "feedback/ReducerPhaseKernel.h"
#include "feedback/VectorAtan2-inl.h"
#include "platform/VectorLoops-inl.h"
#include "platform/VectorTarget.h"

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

void reducerPhaseStep(const float* spectrum, float expectedAdvance, float toHz, const ReducerPhaseBins& bins,
                      int count) noexcept
{
    constexpr float pi = 3.14159265358979324f;
    constexpr float twoPi = 6.28318530717958648f;
    // The spectrum holds two floats per bin, so its offset is 2 * k, while the arrays in bins are
    // indexed by k.
    vectorloops::inLaneGroups(count, [&](auto d, int k) {
        hn::Vec<decltype(d)> re, im;
        hn::LoadInterleaved2(d, spectrum + 2 * k, re, im);
        const auto phase = vectormath::atan2(d, im, re);
        hn::StoreU(phase, d, bins.phase + k);
        // The bin index as a float is exact (far below 2^24 bins), as the
        // scalar loop's cast is.
        const auto own = hn::Mul(hn::Iota(d, static_cast<float>(k)), hn::Set(d, expectedAdvance));
        // prevPhase must be read here, before the store below replaces it with this hop's phase.
        const auto advance = hn::Add(own, hn::Sub(phase, hn::LoadU(d, bins.prevPhase + k)));
        // Counts the whole turns to take off. An advance of 4.0 gives floor(7.14 / 6.28) = 1, so
        // it wraps to 4.0 - 6.28 = -2.28.
        const auto turns = hn::Floor(hn::Div(hn::Add(advance, hn::Set(d, pi)), hn::Set(d, twoPi)));
        const auto wrapped = hn::NegMulAdd(hn::Set(d, twoPi), turns, advance);
        hn::StoreU(phase, d, bins.prevPhase + k);
        hn::StoreU(hn::Mul(wrapped, hn::Set(d, toHz)), d, bins.deviation + k);
    });
}
} // namespace quillane::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane
{
// HWY_ONCE holds in just one of the repeated passes, so this entry point is defined once, while
// each target's version lives in its own namespace.
void reducerPhaseStep(const float* spectrum, float expectedAdvance, float toHz, const ReducerPhaseBins& bins,
                      int count) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(reducerPhaseStep))(spectrum, expectedAdvance, toHz, bins, count);
}
} // namespace quillane
#endif
