// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "analysis/SuppressionGainLaw.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "analysis/ShortPolynomials-inl.h"
#include "analysis/SuppressionGainLaw.h"
#include "platform/VectorTarget.h"

#include <cmath>

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// Bins k .. k + Lanes(d) - 1; every lane on its own, so a bin's value does
// not depend on the vector it is computed in.
template <class D>
HWY_INLINE void lawAt(D d, const SuppressionLawInputs& in, float reverbWeight, float noiseWeight, float depthDb,
                      float* gain, int32_t k) noexcept
{
    const auto interference =
        hn::MulAdd(hn::Set(d, reverbWeight), hn::LoadU(d, in.reverb + k),
                   hn::Mul(hn::Set(d, noiseWeight), hn::Max(hn::LoadU(d, in.noise + k), hn::LoadU(d, in.noiseFloor + k))));
    const auto ratio = hn::Div(hn::Max(hn::LoadU(d, in.spread + k), hn::Set(d, 1e-20f)),
                               hn::Max(interference, hn::Set(d, 1e-12f)));
    const auto snrDb = hn::Mul(hn::Set(d, 10.0f), hn::Log10(d, ratio));
    const auto knee =
        hn::Min(hn::Set(d, 1.0f), hn::Max(hn::Zero(d), hn::Mul(hn::Sub(hn::Set(d, 6.0f), snrDb), hn::Set(d, 1.0f / 6.0f))));
    // -depthDb x ln 10 / 20: the gain is e^(depth x knee).
    hn::StoreU(hn::Exp(d, hn::Mul(hn::Set(d, -depthDb * 0.115129255f), knee)), d, gain + k);
}

// The same law in base 2 with the short polynomials: snrDb / 6 is
// 10 log10(2) / 6 x log2(ratio), and the gain 2^(-depthDb log2(10) / 20 x
// knee). Whatever the ratio's bits, the logarithm's reduction gives the
// exponent the vector library's gives (infinity and NaN included), so every
// ratio falls on the same side of the knee as before.
template <class D>
HWY_INLINE void base2LawAt(D d, const SuppressionLawInputs& in, float reverbWeight, float noiseWeight,
                           float depthLog2, float* gain, int32_t k) noexcept
{
    const auto interference =
        hn::MulAdd(hn::Set(d, reverbWeight), hn::LoadU(d, in.reverb + k),
                   hn::Mul(hn::Set(d, noiseWeight), hn::Max(hn::LoadU(d, in.noise + k), hn::LoadU(d, in.noiseFloor + k))));
    const auto ratio = hn::Div(hn::Max(hn::LoadU(d, in.spread + k), hn::Set(d, 1e-20f)),
                               hn::Max(interference, hn::Set(d, 1e-12f)));
    const auto r = shortpoly::reduceForLog(d, ratio);
    // (6 - snrDb) / 6 = 1 - 10 log10(2) / 6 (exponent + log2(1 + t)).
    constexpr float perOctave = 0.501716659f;
    const auto unclamped = hn::MulAdd(hn::Set(d, -perOctave * 1.442695041f), shortpoly::log1pReduced(d, r.t),
                                      hn::MulAdd(hn::Set(d, -perOctave), r.exponent, hn::Set(d, 1.0f)));
    const auto knee = hn::Min(hn::Set(d, 1.0f), hn::Max(hn::Zero(d), unclamped));
    hn::StoreU(shortpoly::exp2InRange(d, hn::Mul(hn::Set(d, depthLog2), knee)), d, gain + k);
}

template <class Law>
HWY_INLINE void overBins(int32_t count, Law law) noexcept
{
    const hn::ScalableTag<float> d;
    const auto lanes = static_cast<int32_t>(hn::Lanes(d));
    int32_t k = 0;
    for (; k + lanes <= count; k += lanes)
        law(d, k);
    if (k == count)
        return;
    // The last bins again as one whole vector ending at count: no partial
    // vector and no read past the end; a short run goes bin by bin.
    if (count >= lanes)
        law(d, count - lanes);
    else
        for (const hn::CappedTag<float, 1> d1; k < count; ++k)
            law(d1, k);
}

void suppressionGainLaw(const SuppressionLawInputs& in, float reverbWeight, float noiseWeight, float depthDb,
                        float* gain, int32_t count) noexcept
{
    // -depthDb log2(10) / 20: the gain is 2^(that x knee), in the short
    // exponential's range for any depth short of 750 dB.
    const float depthLog2 = -depthDb * 0.166096404f;
    if (HWY_LIKELY(std::abs(depthLog2) <= 126.0f))
    {
        overBins(count, [&](auto d, int32_t k) { base2LawAt(d, in, reverbWeight, noiseWeight, depthLog2, gain, k); });
        return;
    }
    overBins(count, [&](auto d, int32_t k) { lawAt(d, in, reverbWeight, noiseWeight, depthDb, gain, k); });
}

} // namespace quillane::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane
{
void suppressionGainLaw(const SuppressionLawInputs& in, float reverbWeight, float noiseWeight, float depthDb,
                        float* gain, int32_t count) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(suppressionGainLaw))(in, reverbWeight, noiseWeight, depthDb, gain,
                                                                       count);
}
} // namespace quillane
#endif
