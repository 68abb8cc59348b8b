// Compiled for plain x86-64 only (no per-target copies): the conversions and
// the scaling back must round alike on every processor, and SSE2 is part of
// x86-64 itself.
#include "mask/QuantisedMatrix.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quillane
{
std::size_t quantiseMatrix(const float* weights, std::size_t rows, std::size_t columns, std::int8_t* tiles,
                           float* rowScales, std::int32_t* offsetSums, std::int32_t* floatRows) noexcept
{
    std::size_t floatRowCount = 0;
    const std::size_t quads = quantisedPaddedColumns(columns) / 4;
    std::memset(tiles, 0, quantisedTileBytes(rows, columns));
    for (std::size_t r = 0; r < rows; ++r)
    {
        const float* row = weights + r * columns;
        float largest = 0.0f;
        bool finite = true;
        for (std::size_t c = 0; c < columns; ++c)
        {
            finite = finite && std::isfinite(row[c]);
            largest = std::max(largest, std::abs(row[c]));
        }
        if (!finite)
        {
            // The float product of this row is NaN too: nothing is lost.
            rowScales[r] = std::numeric_limits<float>::quiet_NaN();
            offsetSums[r] = 0;
            continue;
        }
        rowScales[r] = largest / quantisedWeightLevels;
        const float toLevels = largest > 0.0f ? quantisedWeightLevels / largest : 0.0f;
        std::int8_t* block = tiles + (r / quantisedRowBlock) * quads * quantisedQuadBytes + (r % quantisedRowBlock) * 4;
        double squaredError = 0.0;
        std::int32_t sum = 0;
        for (std::size_t c = 0; c < columns; ++c)
        {
            const float level = std::clamp(std::nearbyint(row[c] * toLevels), -quantisedWeightLevels,
                                           quantisedWeightLevels);
            block[(c / 4) * quantisedQuadBytes + c % 4] = static_cast<std::int8_t>(level);
            sum += static_cast<std::int32_t>(level);
            const double error = static_cast<double>(level) * rowScales[r] - row[c];
            squaredError += error * error;
        }
        offsetSums[r] = 128 * sum;
        if (std::sqrt(squaredError) > quantisedRowErrorLimit)
        {
            for (std::size_t c = 0; c < columns; ++c)
                block[(c / 4) * quantisedQuadBytes + c % 4] = 0;
            rowScales[r] = 0.0f;
            offsetSums[r] = 0;
            floatRows[floatRowCount++] = static_cast<std::int32_t>(r);
        }
    }
    return floatRowCount;
}

namespace
{
// Where the stored value of row r, column c sits in the tile layout.
inline std::size_t storedIndex(std::size_t quads, std::size_t r, std::size_t c) noexcept
{
    return (r / quantisedRowBlock) * quads * quantisedQuadBytes + (r % quantisedRowBlock) * 4
         + (c / 4) * quantisedQuadBytes + c % 4;
}

// Whether row r of a converted matrix is held in 8 bits: not computed in
// float, and finite.
bool heldInEightBits(const QuantisedMatrix& matrix, std::size_t r) noexcept
{
    if (!std::isfinite(matrix.rowScales[r]))
        return false;
    for (std::size_t i = 0; i < matrix.floatRowCount; ++i)
        if (static_cast<std::size_t>(matrix.floatRows[i]) == r)
            return false;
    return true;
}
} // namespace

float largestQuantisedRowError(const float* weights, const QuantisedMatrix& matrix) noexcept
{
    const std::size_t quads = matrix.quads();
    const std::int8_t* tiles = matrix.tiles;
    double largest = 0.0;
    for (std::size_t r = 0; r < matrix.rows; ++r)
    {
        if (!heldInEightBits(matrix, r))
            continue;
        const float* row = weights + r * matrix.columns;
        double squaredError = 0.0;
        for (std::size_t c = 0; c < matrix.columns; ++c)
        {
            const double error = static_cast<double>(tiles[storedIndex(quads, r, c)]) * matrix.rowScales[r] - row[c];
            squaredError += error * error;
        }
        largest = std::max(largest, std::sqrt(squaredError));
    }
    return static_cast<float>(largest);
}

void quantiseRemainder(const float* weights, const QuantisedMatrix& matrix, std::int8_t* fineTiles,
                       float* fineScales, std::int32_t* fineOffsetSums) noexcept
{
    const std::size_t quads = matrix.quads();
    const std::int8_t* tiles = matrix.tiles;
    std::memset(fineTiles, 0, quantisedTileBytes(matrix.rows, matrix.columns));
    for (std::size_t r = 0; r < matrix.rows; ++r)
    {
        fineScales[r] = 0.0f;
        fineOffsetSums[r] = 0;
        if (!heldInEightBits(matrix, r))
            continue;
        const float* row = weights + r * matrix.columns;
        const float scale = matrix.rowScales[r];
        // The remainder in float, as the fine part is scaled back in float.
        float largest = 0.0f;
        for (std::size_t c = 0; c < matrix.columns; ++c)
            largest = std::max(largest, std::abs(row[c] - static_cast<float>(tiles[storedIndex(quads, r, c)]) * scale));
        if (largest == 0.0f)
            continue;
        fineScales[r] = largest / quantisedWeightLevels;
        const float toLevels = quantisedWeightLevels / largest;
        std::int32_t sum = 0;
        for (std::size_t c = 0; c < matrix.columns; ++c)
        {
            const float remainder = row[c] - static_cast<float>(tiles[storedIndex(quads, r, c)]) * scale;
            const float level
                = std::clamp(std::nearbyint(remainder * toLevels), -quantisedWeightLevels, quantisedWeightLevels);
            fineTiles[storedIndex(quads, r, c)] = static_cast<std::int8_t>(level);
            sum += static_cast<std::int32_t>(level);
        }
        fineOffsetSums[r] = 128 * sum;
    }
}

bool columnLevelsOnGrid(const float* weights, std::size_t rows, std::size_t columns, std::int8_t* columnLevels,
                        float* rowScales) noexcept
{
    for (std::size_t r = 0; r < rows; ++r)
    {
        const float* row = weights + r * columns;
        float largest = 0.0f;
        for (std::size_t c = 0; c < columns; ++c)
        {
            if (!std::isfinite(row[c]))
                return false;
            largest = std::max(largest, std::abs(row[c]));
        }
        // The same scale the 8-bit conversion takes, so a table put on the
        // grid comes back level for level.
        const float scale = largest / quantisedWeightLevels;
        const float toLevels = largest > 0.0f ? quantisedWeightLevels / largest : 0.0f;
        rowScales[r] = scale;
        for (std::size_t c = 0; c < columns; ++c)
        {
            const float level
                = std::clamp(std::nearbyint(row[c] * toLevels), -quantisedWeightLevels, quantisedWeightLevels);
            if (std::abs(level * scale - row[c]) > 1e-6f * largest)
                return false;
            columnLevels[c * rows + r] = static_cast<std::int8_t>(level);
        }
    }
    return true;
}

namespace
{
// The byte planes of values 0..n-1; the padding stays as set (0 and 128).
void splitBytes(const QuantisedVector& vector, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
    {
        const auto bits = static_cast<std::uint16_t>(vector.values[i]);
        vector.lowBytes[i] = static_cast<std::uint8_t>(bits & 0xffu);
        vector.highBytes[i] = static_cast<std::uint8_t>((bits >> 8) ^ 0x80u);
    }
}
} // namespace

float quantiseVector(const float* input, std::size_t n, float levels, const QuantisedVector& vector) noexcept
{
    const std::size_t length = quantisedVectorValues(n);
    std::int16_t* values = vector.values;
    std::memset(values, 0, length * sizeof(std::int16_t));
    std::memset(vector.lowBytes, 0, length);
    std::memset(vector.highBytes, 0x80, length);
    float largest = 0.0f;
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i)
    {
        finite = finite && std::abs(input[i]) <= std::numeric_limits<float>::max();
        largest = std::max(largest, std::abs(input[i]));
    }
    if (!finite)
        return std::numeric_limits<float>::quiet_NaN();
    if (largest == 0.0f)
        return 0.0f;

    // Round to nearest in the processor's conversion, four values at a time;
    // the pack saturates, which with |x| / largest <= 1 only trims rounding.
    const __m128 toLevels = _mm_set1_ps(levels / largest);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const __m128i level = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(input + i), toLevels));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(values + i), _mm_packs_epi32(level, level));
    }
    const int most = static_cast<int>(levels);
    for (; i < n; ++i)
    {
        const int level = _mm_cvtss_si32(_mm_mul_ss(_mm_set_ss(input[i]), toLevels));
        values[i] = static_cast<std::int16_t>(std::clamp(level, -most, most));
    }
    splitBytes(vector, n);
    return largest / levels;
}

void finishQuantisedProduct(const std::int32_t* sums, const QuantisedMatrix& matrix, float inputScale,
                            const float* bias, float* output, const std::int32_t* fineSums) noexcept
{
    if (fineSums != nullptr && matrix.hasFinePart())
    {
        for (std::size_t r = 0; r < matrix.rows; ++r)
        {
            const float coarse = matrix.rowScales[r] * inputScale * static_cast<float>(sums[r]);
            const float fine = matrix.fineScales[r] * inputScale * static_cast<float>(fineSums[r]);
            output[r] = bias[r] + (coarse + fine);
        }
        return;
    }
    for (std::size_t r = 0; r < matrix.rows; ++r)
    {
        const float scale = matrix.rowScales[r] * inputScale;
        output[r] = bias[r] + scale * static_cast<float>(sums[r]);
    }
}
} // namespace quillane
