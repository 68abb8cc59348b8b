// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further target, so the path must
// resolve from the include directories and has to change if the file moves.
#define HWY_TARGET_INCLUDE "analysis/DesignMath.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "analysis/DesignMath.h"
#include "analysis/ShortPolynomials-inl.h"
#include "platform/VectorTarget.h"

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// Whole vectors go first, then single lanes, so nothing beyond count is read or written: with 8
// lanes and 1025 values, 128 vectors and one single step. A count of 0 does nothing.
void naturalLogInPlace(float* values, int count) noexcept
{
    const hn::ScalableTag<float> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    int i = 0;
    for (; i + lanes <= count; i += lanes)
        hn::StoreU(shortpoly::naturalLog(d, hn::LoadU(d, values + i)), d, values + i);
    for (const hn::CappedTag<float, 1> d1; i < count; ++i)
        hn::StoreU(shortpoly::naturalLog(d1, hn::LoadU(d1, values + i)), d1, values + i);
}

// count is in pairs, so the buffer holds 2 x count floats. The pair (0, pi/2) becomes about (0,
// 1).
void polarFromLogInPlace(float* interleaved, int count) noexcept
{
    auto polarAt = [interleaved](auto d, int k) {
        hn::Vec<decltype(d)> logMagnitude, phase;
        hn::LoadInterleaved2(d, interleaved + 2 * k, logMagnitude, phase);
        // The design's values are always in the short polynomials' range;
        // anything else (huge or non-finite) takes the vector library's
        // functions, so it comes out as it always has.
        const auto inRange = hn::And(hn::Le(hn::Abs(logMagnitude), hn::Set(d, 87.0f)),
                                     hn::Le(hn::Abs(phase), hn::Set(d, 4096.0f)));
        // One lane out of range sends the whole vector down the library path, its in-range
        // neighbours included. A NaN fails both comparisons and so goes there too. At the upper
        // limit e^87 is about 6e37, still finite in a float.
        if (HWY_LIKELY(hn::AllTrue(d, inRange)))
        {
            const auto magnitude = shortpoly::expInRange(d, logMagnitude);
            const auto polar = shortpoly::cosineAndSine(d, phase);
            hn::StoreInterleaved2(hn::Mul(magnitude, polar.cosine), hn::Mul(magnitude, polar.sine), d,
                                  interleaved + 2 * k);
            return;
        }
        const auto magnitude = hn::Exp(d, logMagnitude);
        hn::StoreInterleaved2(hn::Mul(magnitude, hn::Cos(d, phase)), hn::Mul(magnitude, hn::Sin(d, phase)), d,
                              interleaved + 2 * k);
    };
    const hn::ScalableTag<float> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    int k = 0;
    for (; k + lanes <= count; k += lanes)
        polarAt(d, k);
    // The remainder runs through the same lambda with one lane, so it gets the same range test and
    // the same two paths as the full vectors.
    for (const hn::CappedTag<float, 1> d1; k < count; ++k)
        polarAt(d1, k);
}
} // namespace quillane::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane
{
// Compiled in one pass only, after the per-target versions exist; callers link to this function,
// which forwards to the version picked for the machine.
void naturalLogInPlace(float* values, int count) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(naturalLogInPlace))(values, count);
}

void polarFromLogInPlace(float* interleaved, int count) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(polarFromLogInPlace))(interleaved, count);
}
} // namespace quillane
#endif
