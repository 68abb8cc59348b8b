// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
// Must name this file itself, because foreach_target.h includes it again for each vector target.
#define HWY_TARGET_INCLUDE "feedback/LoopNotchSpectrumKernel.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "feedback/LoopNotchSpectrumKernel.h"
#include "feedback/VectorAtan2-inl.h"
#include "platform/VectorTarget.h"

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// Bins first to last, both included, are processed even after a bad value turns up. A false result
// therefore means the stored phase, smoothed power and minima may already hold non-finite values.
bool loopNotchSpectrumStep(const float* spectrum, int32_t first, int32_t last, const LoopNotchPhaseScale& scale,
                           bool tracksMinima, const LoopNotchBins& bins) noexcept
{
    constexpr float pi = 3.14159265f;
    constexpr float twoPi = 6.28318531f;
    bool finite = true;
    auto stepAt = [&](auto d, int32_t k) {
        using V = hn::Vec<decltype(d)>;
        V re, im;
        hn::LoadInterleaved2(d, spectrum + 2 * k, re, im);
        const V power = hn::MulAdd(re, re, hn::Mul(im, im));
        // Infinite or NaN: x - x is not zero.
        finite = finite && hn::AllTrue(d, hn::Eq(hn::Sub(power, power), hn::Zero(d)));
        // Keeps the logarithm finite for an empty bin, whose level becomes -200 dB.
        const V tiny = hn::Set(d, 1e-20f);
        hn::StoreU(hn::Mul(hn::Set(d, 10.0f), hn::Log10(d, hn::Add(power, tiny))), d, bins.levelDb + k);

        const V phase = vectormath::atan2(d, im, re);
        const V bin = hn::ConvertTo(d, hn::Iota(hn::RebindToSigned<decltype(d)>(), k));
        // Phase change since the previous frame, less the advance expected at the bin's centre.
        // The old phase must be read here before it is overwritten below.
        V dev = hn::NegMulAdd(hn::Set(d, scale.advancePerBin), bin, hn::Sub(phase, hn::LoadU(d, bins.lastPhase + k)));
        // Wraps the deviation into -pi to pi by taking off whole turns: 4.0 becomes 4.0 - 6.283 =
        // -2.283.
        dev = hn::NegMulAdd(hn::Set(d, twoPi), hn::Floor(hn::Div(hn::Add(dev, hn::Set(d, pi)), hn::Set(d, twoPi))), dev);
        hn::StoreU(phase, d, bins.lastPhase + k);
        // The deviation becomes a fraction of a bin: bin 100 with an offset of 0.2 and a binHz of
        // 10 gives 1002 Hz.
        hn::StoreU(hn::Mul(hn::MulAdd(dev, hn::Set(d, scale.phaseToBins), bin), hn::Set(d, scale.binHz)), d,
                   bins.instHz + k);

        // Each frame keeps 80 % of the old power, so after a sound stops 1.0 falls to 0.8, then
        // 0.64. The minima use this smoothed power, which stops one low frame from setting them
        // alone.
        const V smooth = hn::MulAdd(hn::Set(d, 0.8f), hn::LoadU(d, bins.smoothPower + k), hn::Mul(hn::Set(d, 0.2f), power));
        hn::StoreU(smooth, d, bins.smoothPower + k);
        if (tracksMinima)
        {
            const V level = hn::Mul(hn::Set(d, 10.0f), hn::Log10(d, hn::Add(smooth, tiny)));
            hn::StoreU(hn::Min(hn::LoadU(d, bins.secondMinDb + k), level), d, bins.secondMinDb + k);
        }
    };
    const hn::ScalableTag<float> d;
    const auto lanes = static_cast<int32_t>(hn::Lanes(d));
    int32_t k = first;
    // Only full groups run here: with 8 lanes and bins 3 to 20, groups start at 3 and 11, leaving
    // 19 and 20. An overlapping last group would smooth some bins twice and compare their phase
    // with itself.
    for (; k + lanes <= last + 1; k += lanes)
        stepAt(d, k);
    // The state is updated in place, so the last bins go one by one.
    for (const hn::CappedTag<float, 1> d1; k <= last; ++k)
        stepAt(d1, k);
    return finite;
}
} // namespace quillane::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane
{
bool loopNotchSpectrumStep(const float* spectrum, int32_t first, int32_t last, const LoopNotchPhaseScale& scale,
                           bool tracksMinima, const LoopNotchBins& bins) noexcept
{
    return pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(loopNotchSpectrumStep))(spectrum, first, last, scale,
                                                                                tracksMinima, bins);
}
} // namespace quillane
#endif
