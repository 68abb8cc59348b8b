// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
// The vector library's foreach_target.h includes the file named here once more for each further
// target, so this must stay the path by which the file finds itself.
#define HWY_TARGET_INCLUDE "mask/DenseLayer.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include "mask/DenseLayer.h"
#include "platform/VectorTarget.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Functions between this and HWY_AFTER_NAMESPACE are compiled with the current target's
// instruction set; a function using its vectors has to stay inside.
HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// y + w x with the target's own rounding (fused where it has FMA), for the
// elements past the last whole vector.
HWY_INLINE float mulAddOne(float w, float x, float y) noexcept
{
    const hn::CappedTag<float, 1> d1;
    // A plain w * x + y would leave fusing to the compiler, so an element could round differently
    // in the tail than in a whole vector.
    return hn::GetLane(hn::MulAdd(hn::Set(d1, w), hn::Set(d1, x), hn::Set(d1, y)));
}

// The columns of a matrix stored column by column, as the product reads
// them: float weights, or 8-bit levels widened to float as they are read.
struct FloatColumns
{
    const float* weights;
    template <class D>
    HWY_INLINE hn::Vec<D> load(D d, std::size_t at) const noexcept { return hn::LoadU(d, weights + at); }
    float at(std::size_t at) const noexcept { return weights[at]; }
};

struct LevelColumns
{
    const std::int8_t* levels;
    template <class D>
    HWY_INLINE hn::Vec<D> load(D d, std::size_t at) const noexcept
    {
        // Rebind keeps the lane count, so with 8 float lanes only 8 bytes are read and the last
        // load of a column stays within it. Every 8-bit level converts to float exactly.
        const hn::Rebind<std::int32_t, D> d32;
        const hn::Rebind<std::int8_t, D> d8;
        return hn::ConvertTo(d, hn::PromoteTo(d32, hn::LoadU(d8, levels + at)));
    }
    float at(std::size_t at) const noexcept { return static_cast<float>(levels[at]); }
};

// output += sum over the columns i of column i times input[i], eight columns
// per pass over output: each output vector is loaded and stored once per
// eight columns read, and the eight columns stream side by side. Every
// element still adds its terms in column order.
constexpr std::size_t columnsPerPass = 8;

// Adds onto what output already holds, so the caller must set it first. Output must not overlap
// input, which later passes still read. With 8 lanes, 20 rows and 19 columns, two passes take 16
// columns and the last loop the other 3; in each, rows 0 to 15 go by vector and 16 to 19 one by
// one.
template <class Columns>
void accumulateColumns(const Columns& w, const float* input, std::size_t rows, std::size_t columns,
                       float* output) noexcept
{
    const hn::ScalableTag<float> d;
    const std::size_t lanes = hn::Lanes(d);
    const std::size_t vectorRows = rows - rows % lanes;
    std::size_t i = 0;
    for (; i + columnsPerPass <= columns; i += columnsPerPass)
    {
        // Column i + c starts at first + c * rows. With 20 rows, i = 8, c = 2 and j = 16 the index
        // is 160 + 40 + 16 = 216: column 10, row 16.
        const std::size_t first = i * rows;
        hn::Vec<decltype(d)> x[columnsPerPass];
        for (std::size_t c = 0; c < columnsPerPass; ++c)
            x[c] = hn::Set(d, input[i + c]);
        std::size_t j = 0;
        for (; j < vectorRows; j += lanes)
        {
            auto y = hn::LoadU(d, output + j);
            // The terms are chained through y one after another, not summed apart and then added,
            // so an element gets the same roundings as in the single-column loop below.
            for (std::size_t c = 0; c < columnsPerPass; ++c)
                y = hn::MulAdd(w.load(d, first + c * rows + j), x[c], y);
            hn::StoreU(y, d, output + j);
        }
        for (; j < rows; ++j)
        {
            float y = output[j];
            for (std::size_t c = 0; c < columnsPerPass; ++c)
                y = mulAddOne(w.at(first + c * rows + j), input[i + c], y);
            output[j] = y;
        }
    }
    for (; i < columns; ++i)
    {
        const std::size_t first = i * rows;
        const auto x = hn::Set(d, input[i]);
        std::size_t j = 0;
        for (; j < vectorRows; j += lanes)
            hn::StoreU(hn::MulAdd(w.load(d, first + j), x, hn::LoadU(d, output + j)), d, output + j);
        for (; j < rows; ++j)
            output[j] = mulAddOne(w.at(first + j), input[i], output[j]);
    }
}

// Four separate sums let multiply-adds overlap instead of each waiting for the one before. With 8
// lanes and 77 columns, two rounds cover 64, one single vector reaches 72 and the last 5 go one by
// one. The grouping depends on the lane count, so the last bits can differ between targets.
float rowDot(const float* row, const float* input, std::size_t columns) noexcept
{
    const hn::ScalableTag<float> d;
    const std::size_t lanes = hn::Lanes(d);
    auto a0 = hn::Zero(d);
    auto a1 = a0;
    auto a2 = a0;
    auto a3 = a0;
    std::size_t i = 0;
    for (; i + 4 * lanes <= columns; i += 4 * lanes)
    {
        a0 = hn::MulAdd(hn::LoadU(d, row + i), hn::LoadU(d, input + i), a0);
        a1 = hn::MulAdd(hn::LoadU(d, row + i + lanes), hn::LoadU(d, input + i + lanes), a1);
        a2 = hn::MulAdd(hn::LoadU(d, row + i + 2 * lanes), hn::LoadU(d, input + i + 2 * lanes), a2);
        a3 = hn::MulAdd(hn::LoadU(d, row + i + 3 * lanes), hn::LoadU(d, input + i + 3 * lanes), a3);
    }
    for (; i + lanes <= columns; i += lanes)
        a0 = hn::MulAdd(hn::LoadU(d, row + i), hn::LoadU(d, input + i), a0);
    // The sums are folded into one float before the tail, whose terms are then added in column
    // order.
    float sum = hn::GetLane(hn::SumOfLanes(d, hn::Add(hn::Add(a0, a1), hn::Add(a2, a3))));
    for (; i < columns; ++i)
        sum = mulAddOne(row[i], input[i], sum);
    return sum;
}

void denseLayerEightBitColumns(const std::int8_t* columnLevels, const float* rowScales, const float* bias,
                               const float* input, int rows, int columns, float* output) noexcept
{
    // Must come before the cast: a negative count would turn into a huge unsigned one.
    if (rows < 1)
        return;
    const auto r = static_cast<std::size_t>(rows);
    // Output serves as scratch for the unscaled sums, so it must not overlap input, rowScales or
    // bias. The sums start at 0 rather than at the bias because the row scale is applied to all
    // they hold.
    std::fill_n(output, r, 0.0f);
    if (columns >= 1)
        accumulateColumns(LevelColumns { columnLevels }, input, r, static_cast<std::size_t>(columns), output);
    // The row scales last: output = bias + scale x the sum of levels x input.
    const hn::ScalableTag<float> d;
    const std::size_t lanes = hn::Lanes(d);
    std::size_t j = 0;
    // One multiplication per row replaces one per weight: a level sum of 6 with scale 0.5 and bias
    // 1 gives 4.
    for (; j + lanes <= r; j += lanes)
        hn::StoreU(hn::MulAdd(hn::LoadU(d, rowScales + j), hn::LoadU(d, output + j), hn::LoadU(d, bias + j)), d, output + j);
    for (; j < r; ++j)
        output[j] = mulAddOne(rowScales[j], output[j], bias[j]);
}

// When transposedWeights is given, weights is not read at all, so both must describe the same
// matrix. The two paths add their terms in different orders and can differ in the last bits;
// results that must match exactly need the same choice on every call.
void denseLayer(const float* weights, const float* bias, const float* input, int rows, int columns, float* output,
                const float* transposedWeights) noexcept
{
    if (rows < 1)
        return;
    const auto r = static_cast<std::size_t>(rows);
    if (transposedWeights != nullptr)
    {
        // Here the bias is the starting value and the products are added onto it, whereas the row
        // path adds it last to a finished sum.
        std::memcpy(output, bias, r * sizeof(float));
        if (columns >= 1)
            accumulateColumns(FloatColumns { transposedWeights }, input, r, static_cast<std::size_t>(columns), output);
        return;
    }
    if (columns < 1)
    {
        std::memcpy(output, bias, r * sizeof(float));
        return;
    }
    const auto c = static_cast<std::size_t>(columns);
    for (std::size_t j = 0; j < r; ++j)
        output[j] = bias[j] + rowDot(weights + j * c, input, c);
}
} // namespace quillane::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane
{
// HWY_ONCE holds in just one of the repeated compilations, so the public functions are defined
// once, while the per-target versions above exist for each target.
void denseLayer(const float* weights, const float* bias, const float* input, int rows, int columns, float* output,
                const float* transposedWeights) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(denseLayer))(weights, bias, input, rows, columns, output,
                                                               transposedWeights);
}

void denseLayerEightBitColumns(const std::int8_t* columnLevels, const float* rowScales, const float* bias,
                               const float* input, int rows, int columns, float* output) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(denseLayerEightBitColumns))(columnLevels, rowScales, bias, input,
                                                                              rows, columns, output);
}
} // namespace quillane
#endif
