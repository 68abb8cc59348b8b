/*
 * Packs the nonzero weights of a dense row-major matrix into four arrays laid end to end in one
 * block the caller owns, and multiplies by that form. The count of nonzeros sizes the block and
 * places the arrays inside it, so sizing and building must see the same weights. The returned view
 * only points into the block, which must outlive it.
 */
#include "mask/SparseMatrix.h"

#include <cstring>

namespace quillane
{
namespace
{
std::size_t roundUp64(std::size_t bytes) noexcept
{
    // 0 stays 0, 64 stays 64 and 65 becomes 128, so each array starts on a 64-byte boundary when
    // storage does.
    return (bytes + 63) / 64 * 64;
}
} // namespace

std::size_t countNonzeroWeights(const float* weights, std::size_t rows, std::size_t columns) noexcept
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < rows * columns; ++i)
        count += weights[i] != 0.0f ? 1 : 0;
    return count;
}

bool sparseFormPays(std::size_t nonzeros, std::size_t rows, std::size_t columns) noexcept
{
    // Multiplying keeps the limit exact: a 16 x 64 matrix passes with 32 nonzeros (1024 <= 1024)
    // and fails with 33.
    return rows > 0 && columns > 0 && 32 * nonzeros <= rows * columns;
}

std::size_t sparseMatrixBytes(std::size_t rows, std::size_t nonzeros) noexcept
{
    // At most min(rows, nonzeros) rows are listed; room for all of them.
    return roundUp64(rows * sizeof(std::uint32_t)) + roundUp64((rows + 1) * sizeof(std::uint32_t))
           + roundUp64(nonzeros * sizeof(std::uint32_t)) + roundUp64(nonzeros * sizeof(float));
}

SparseMatrix buildSparseMatrix(const float* weights, std::size_t rows, std::size_t columns,
                               std::byte* storage) noexcept
{
    const std::size_t nonzeros = countNonzeroWeights(weights, rows, columns);
    auto* rowOf = reinterpret_cast<std::uint32_t*>(storage);
    auto* starts = reinterpret_cast<std::uint32_t*>(storage + roundUp64(rows * sizeof(std::uint32_t)));
    auto* columnOf = reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::byte*>(starts)
                                                      + roundUp64((rows + 1) * sizeof(std::uint32_t)));
    auto* values = reinterpret_cast<float*>(reinterpret_cast<std::byte*>(columnOf)
                                            + roundUp64(nonzeros * sizeof(std::uint32_t)));
    std::uint32_t at = 0;
    std::size_t listed = 0;
    for (std::size_t r = 0; r < rows; ++r)
    {
        const std::uint32_t first = at;
        for (std::size_t c = 0; c < columns; ++c)
        {
            const float w = weights[r * columns + c];
            // Drops -0.0 as well, but keeps NaN, which compares unequal to zero, matching the
            // count above.
            if (w == 0.0f)
                continue;
            columnOf[at] = static_cast<std::uint32_t>(c);
            values[at] = w;
            ++at;
        }
        if (at == first)
            continue;
        rowOf[listed] = static_cast<std::uint32_t>(r);
        starts[listed] = first;
        ++listed;
    }
    // Closes the last listed row; with no rows listed it writes starts[0] = 0.
    starts[listed] = at;
    return { rowOf, starts, columnOf, values, rows, listed };
}

void sparseProduct(const SparseMatrix& matrix, const float* bias, const float* input, float* output) noexcept
{
    // Output is overwritten before input is read, so the two must not overlap.
    std::memcpy(output, bias, matrix.rows * sizeof(float));
    for (std::size_t i = 0; i < matrix.listed; ++i)
    {
        float sum = 0.0f;
        for (std::uint32_t k = matrix.starts[i]; k < matrix.starts[i + 1]; ++k)
            sum += matrix.values[k] * input[matrix.columns[k]];
        output[matrix.rowOf[i]] += sum;
    }
}
} // namespace quillane
