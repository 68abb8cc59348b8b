// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mask/MaskKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include "mask/MaskActivations-inl.h"
#include "mask/MaskKernels.h"
#include "platform/VectorTarget.h"

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE::maskmath
{
// The last partial vector goes through a zero-padded copy, so every value is
// computed by the same vector code.
template <class Function>
HWY_INLINE void applyInPlace(float* values, std::size_t n, Function function) noexcept
{
    const hn::ScalableTag<float> d;
    const std::size_t lanes = hn::Lanes(d);
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(function(d, hn::LoadU(d, values + i)), d, values + i);
    if (i < n)
    {
        // The lane count is not a constant on every target, so the buffer takes the largest
        // possible size; HWY_ALIGN is needed for the aligned Load and Store. With 19 values and 8
        // lanes, 3 values are copied in beside 5 zeros, and only those 3 are copied back, since
        // the padding also yields results, such as 0.5 from sigmoid.
        HWY_ALIGN float tail[HWY_MAX_BYTES / sizeof(float)] = {};
        std::copy(values + i, values + n, tail);
        hn::Store(function(d, hn::Load(d, tail)), d, tail);
        std::copy(tail, tail + (n - i), values + i);
    }
}

void tanhInPlace(float* values, std::size_t n) noexcept
{
    applyInPlace(values, n, [](auto d, auto v) { return tanh(d, v); });
}

void sigmoidInPlace(float* values, std::size_t n) noexcept
{
    applyInPlace(values, n, [](auto d, auto v) { return sigmoid(d, v); });
}

void expInPlace(float* values, std::size_t n) noexcept
{
    applyInPlace(values, n, [](auto d, auto v) { return exp(d, v); });
}

// Both gate arrays hold three blocks of h values: r from 0, z from h and the candidate from 2h, so
// each needs 3h elements. State is updated in place, which works because element i depends on no
// other element of state.
void gatedUpdate(const float* inputGates, const float* hiddenGates, float* state, std::size_t h) noexcept
{
    // The models refuse any h that is not a multiple of 16, so whole vectors
    // (at most 16 lanes) cover it.
    const hn::ScalableTag<float> d;
    const std::size_t lanes = hn::Lanes(d);
    const auto one = hn::Set(d, 1.0f);
    for (std::size_t i = 0; i + lanes <= h; i += lanes)
    {
        const auto r = sigmoid(d, hn::Add(hn::LoadU(d, inputGates + i), hn::LoadU(d, hiddenGates + i)));
        const auto z = sigmoid(d, hn::Add(hn::LoadU(d, inputGates + h + i), hn::LoadU(d, hiddenGates + h + i)));
        // Only the hidden part of the candidate is scaled by r; the input part enters the tanh in
        // full.
        const auto hiddenCandidate = hn::Mul(r, hn::LoadU(d, hiddenGates + 2 * h + i));
        const auto n = tanh(d, hn::Add(hn::LoadU(d, inputGates + 2 * h + i), hiddenCandidate));
        const auto previous = hn::LoadU(d, state + i);
        // A z near 1 keeps the old state, near 0 takes the candidate. With z = 0.75, a previous
        // value of 0.4 and a candidate of 0.8, the new state is 0.2 + 0.3 = 0.5.
        hn::StoreU(hn::Add(hn::Mul(hn::Sub(one, z), n), hn::Mul(z, previous)), d, state + i);
    }
}
} // namespace quillane::HWY_NAMESPACE::maskmath
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane::maskmath
{
// The callable versions, defined in one compilation only; each forwards to the same-named function
// built for the chosen target.
void tanhInPlace(float* values, std::size_t n) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(maskmath::tanhInPlace))(values, n);
}

void sigmoidInPlace(float* values, std::size_t n) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(maskmath::sigmoidInPlace))(values, n);
}

void expInPlace(float* values, std::size_t n) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(maskmath::expInPlace))(values, n);
}

void gatedUpdate(const float* inputGates, const float* hiddenGates, float* state, std::size_t h) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(maskmath::gatedUpdate))(inputGates, hiddenGates, state, h);
}
} // namespace quillane::maskmath
#endif
