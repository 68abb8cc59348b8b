// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "analysis/SuppressionGainLaw.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "analysis/SuppressionGainLaw.h"
#include "platform/VectorTarget.h"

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

void suppressionGainLaw(const SuppressionLawInputs& in, float reverbWeight, float noiseWeight, float depthDb,
                        float* gain, int32_t count) noexcept
{
    const hn::ScalableTag<float> d;
    const auto lanes = static_cast<int32_t>(hn::Lanes(d));
    int32_t k = 0;
    for (; k + lanes <= count; k += lanes)
        lawAt(d, in, reverbWeight, noiseWeight, depthDb, gain, k);
    if (k == count)
        return;
    // The last bins again as one whole vector ending at count: no partial
    // vector and no read past the end; a short run goes bin by bin.
    if (count >= lanes)
        lawAt(d, in, reverbWeight, noiseWeight, depthDb, gain, count - lanes);
    else
        for (const hn::CappedTag<float, 1> d1; k < count; ++k)
            lawAt(d1, in, reverbWeight, noiseWeight, depthDb, gain, k);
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
