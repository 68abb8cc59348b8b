// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "analysis/BandHistoryKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include "analysis/BandHistoryKernels.h"
#include "mask/MaskActivations-inl.h"
#include "platform/VectorLoops-inl.h"
#include "platform/VectorTarget.h"

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE::bandmath
{
namespace hn = hwy::HWY_NAMESPACE;

// Calls step(d, c) over columns 0 .. width - 1 in the shared lane groups (a
// slice is 37 bands wide, so a band's result must not depend on where it
// falls in the slice). Nothing past the width is read or written: the
// state's rows run on into the next slice's bands.
template <class Step>
HWY_INLINE void alongColumns(int width, Step step) noexcept
{
    vectorloops::inLaneGroups(width, step);
}

void tanhRows(float* values, int rows, int ld, int width) noexcept
{
    for (int r = 0; r < rows; ++r)
    {
        float* row = values + r * ld;
        alongColumns(width, [row](auto d, int c) { hn::StoreU(maskmath::tanh(d, hn::LoadU(d, row + c)), d, row + c); });
    }
}

bool gruUpdate(const float* gates, const float* candidateInput, const float* candidateHidden, float* state,
               int units, int width, int ld, int stateStride) noexcept
{
    bool finite = true;
    for (int u = 0; u < units; ++u)
    {
        const float* resetRow = gates + u * ld;
        const float* updateRow = gates + (units + u) * ld;
        const float* inputRow = candidateInput + u * ld;
        const float* hiddenRow = candidateHidden + u * ld;
        float* stateRow = state + u * stateStride;
        alongColumns(width, [&](auto d, int c) {
            const auto one = hn::Set(d, 1.0f);
            const auto reset = maskmath::sigmoid(d, hn::LoadU(d, resetRow + c));
            const auto update = maskmath::sigmoid(d, hn::LoadU(d, updateRow + c));
            const auto candidate
                = maskmath::tanh(d, hn::Add(hn::LoadU(d, inputRow + c), hn::Mul(reset, hn::LoadU(d, hiddenRow + c))));
            const auto h = hn::Add(hn::Mul(update, hn::LoadU(d, stateRow + c)), hn::Mul(hn::Sub(one, update), candidate));
            hn::StoreU(h, d, stateRow + c);
            // Finite: h - h is 0 (inf - inf and NaN give NaN).
            finite = finite && hn::AllTrue(d, hn::Eq(hn::Sub(h, h), hn::Zero(d)));
        });
    }
    return finite;
}

void lagWeights(const float* outputs, int lags, int width, int ld, float* weights, int weightStride) noexcept
{
    const float* commonRow = outputs + lags * ld;
    for (int j = 0; j < lags; ++j)
    {
        const float* row = outputs + j * ld;
        float* out = weights + j * weightStride;
        alongColumns(width, [&](auto d, int c) {
            // Clamped with the value second in Max and Min, so a NaN output
            // stays NaN (the state check has already seen it).
            const auto common = hn::Max(hn::Set(d, -6.0f), hn::Min(hn::Set(d, 3.0f), hn::LoadU(d, commonRow + c)));
            const auto lag = hn::Max(hn::Set(d, -16.0f), hn::Min(hn::Set(d, 3.0f), hn::LoadU(d, row + c)));
            hn::StoreU(maskmath::exp(d, hn::Add(lag, common)), d, out + c);
        });
    }
}
} // namespace quillane::HWY_NAMESPACE::bandmath
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane::bandmath
{
void tanhRows(float* values, int rows, int ld, int width) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(bandmath::tanhRows))(values, rows, ld, width);
}

bool gruUpdate(const float* gates, const float* candidateInput, const float* candidateHidden, float* state,
               int units, int width, int ld, int stateStride) noexcept
{
    return pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(bandmath::gruUpdate))(gates, candidateInput, candidateHidden,
                                                                               state, units, width, ld, stateStride);
}

void lagWeights(const float* outputs, int lags, int width, int ld, float* weights, int weightStride) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(bandmath::lagWeights))(outputs, lags, width, ld, weights,
                                                                        weightStride);
}
} // namespace quillane::bandmath
#endif
