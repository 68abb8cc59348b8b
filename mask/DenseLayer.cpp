#include "mask/DenseLayer.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>

namespace quillane
{
namespace
{
// output += sum over the columns of transposedWeights row i times input[i],
// eight columns per pass over output: each output vector is loaded and stored
// once per eight rows read, and the eight rows stream side by side. Every
// element still adds its terms in column order.
constexpr std::size_t columnsPerPass = 8;

void accumulateColumns(const float* transposedWeights, const float* input, std::size_t rows, std::size_t columns,
                       float* output) noexcept
{
    const std::size_t vectorRows = rows & ~std::size_t { 7 };
    std::size_t i = 0;
    for (; i + columnsPerPass <= columns; i += columnsPerPass)
    {
        const float* w = transposedWeights + i * rows;
        __m256 x[columnsPerPass];
        for (std::size_t c = 0; c < columnsPerPass; ++c)
            x[c] = _mm256_set1_ps(input[i + c]);
        std::size_t j = 0;
        for (; j < vectorRows; j += 8)
        {
            __m256 y = _mm256_loadu_ps(output + j);
            for (std::size_t c = 0; c < columnsPerPass; ++c)
                y = _mm256_fmadd_ps(_mm256_loadu_ps(w + c * rows + j), x[c], y);
            _mm256_storeu_ps(output + j, y);
        }
        for (; j < rows; ++j)
        {
            float y = output[j];
            for (std::size_t c = 0; c < columnsPerPass; ++c)
                y = std::fma(w[c * rows + j], input[i + c], y);
            output[j] = y;
        }
    }
    for (; i < columns; ++i)
    {
        const float* w = transposedWeights + i * rows;
        const __m256 x = _mm256_set1_ps(input[i]);
        std::size_t j = 0;
        for (; j < vectorRows; j += 8)
            _mm256_storeu_ps(output + j, _mm256_fmadd_ps(_mm256_loadu_ps(w + j), x, _mm256_loadu_ps(output + j)));
        for (; j < rows; ++j)
            output[j] = std::fma(w[j], input[i], output[j]);
    }
}

float horizontalSum(__m256 v) noexcept
{
    const __m128 low = _mm256_castps256_ps128(v);
    const __m128 high = _mm256_extractf128_ps(v, 1);
    __m128 sum = _mm_add_ps(low, high);
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_movehdup_ps(sum));
    return _mm_cvtss_f32(sum);
}

float rowDot(const float* row, const float* input, std::size_t columns) noexcept
{
    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps();
    __m256 a3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= columns; i += 32)
    {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(row + i), _mm256_loadu_ps(input + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(row + i + 8), _mm256_loadu_ps(input + i + 8), a1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(row + i + 16), _mm256_loadu_ps(input + i + 16), a2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(row + i + 24), _mm256_loadu_ps(input + i + 24), a3);
    }
    for (; i + 8 <= columns; i += 8)
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(row + i), _mm256_loadu_ps(input + i), a0);
    float sum = horizontalSum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    for (; i < columns; ++i)
        sum = std::fma(row[i], input[i], sum);
    return sum;
}
} // namespace

void denseLayer(const float* weights, const float* bias, const float* input, int rows, int columns, float* output,
                const float* transposedWeights) noexcept
{
    if (rows < 1)
        return;
    const auto r = static_cast<std::size_t>(rows);
    if (transposedWeights != nullptr)
    {
        std::memcpy(output, bias, r * sizeof(float));
        if (columns >= 1)
            accumulateColumns(transposedWeights, input, r, static_cast<std::size_t>(columns), output);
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
} // namespace quillane
