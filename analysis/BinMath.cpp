// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes the file named here again for each vector target, so the
// path has to go on naming this very file if it is moved or renamed.
#define HWY_TARGET_INCLUDE "analysis/BinMath.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "analysis/BinMath.h"
#include "analysis/BinMath-inl.h"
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
    // Each group is read in full before it is written back to the same positions, which lets in
    // and out be one array. Loads and stores are the unaligned forms, so callers may pass any
    // float pointer.
    vectorloops::inLaneGroups(n, [&](auto d, std::size_t i) { hn::StoreU(function(d, hn::LoadU(d, in + i)), d, out + i); });
}

void decibels(const float* in, float* out, std::size_t n, float scale, float floor) noexcept
{
    // With scale 10 and floor 1e-12, an input of 0 is raised to the floor and comes out as 10 x
    // -12 = -120.
    map(in, out, n,
        [scale, floor](auto d, auto x) { return hn::Mul(hn::Set(d, scale), logOfFloored(d, x, floor, true)); });
}

template <bool Base10>
void logarithmOf(const float* in, float* out, std::size_t n) noexcept
{
    map(in, out, n, [](auto d, auto x) { return logarithmOfAny<Base10>(d, x); });
}

void log10Of(const float* in, float* out, std::size_t n) noexcept
{
    logarithmOf<true>(in, out, n);
}

void naturalLogOf(const float* in, float* out, std::size_t n) noexcept
{
    logarithmOf<false>(in, out, n);
}

// The scale must not be 0, since it divides. With scale 20, an input of -6 becomes -6 x 0.1151 =
// -0.691, and e^-0.691 is about 0.501.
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
    // The power is taken as e^(exponent x ln x): for 4 and exponent 0.5, ln 4 = 1.386 is halved to
    // 0.693, which gives 2. The floor keeps zero and negative values away from the logarithm.
    map(values, values, n, [exponent, floor](auto d, auto x) {
        return expKeepingNaN(d, hn::Mul(hn::Set(d, exponent), logOfFloored(d, x, floor, false)));
    });
}
} // namespace quillane::HWY_NAMESPACE::binmath
// The wrappers below are compiled in a single pass only, and each forwards to the per-target
// function of the same name, so a new function needs both halves.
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
