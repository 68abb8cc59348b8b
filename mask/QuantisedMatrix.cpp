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
// Gives each row its own scale, so that its largest magnitude lands on the top level and the
// others round to the nearest one. Rows that lose too much are listed in floatRows, in rising
// order, and their number is returned; floatRows needs room for every row, since all may end
// there.
std::size_t quantiseMatrix(const float* weights, std::size_t rows, std::size_t columns, std::int8_t* tiles,
                           float* rowScales, std::int32_t* offsetSums, std::int32_t* floatRows) noexcept
{
    std::size_t floatRowCount = 0;
    const std::size_t quads = quantisedPaddedColumns(columns) / 4;
    // Padding columns and rows with a non-finite weight are not written below, so their tiles must
    // already be zero.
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
        // A row of zeros takes 0 here instead of dividing by zero. As an example with 127 levels
        // and a largest weight of 0.5, the factor is 254: a weight of 0.25 gives 63.5, rounds to
        // level 64 and scales back to about 0.252.
        const float toLevels = largest > 0.0f ? quantisedWeightLevels / largest : 0.0f;
        // Points at the row's first four columns; each further group of four lies
        // quantisedQuadBytes later.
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
        // The input's high bytes are stored with 128 added (see splitBytes), so a row's product
        // with them is too large by 128 times the sum of its levels. Levels 3, -1 and 4 give 128 x
        // 6 = 768.
        offsetSums[r] = 128 * sum;
        // The measure is the root of the summed squares, so many small errors can fail a long row
        // just as one large error can. A failed row gets zero tiles, scale and offset, which makes
        // its integer product contribute nothing.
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
    // Has to agree with the index quantiseMatrix writes to. With more than one row to a block, row
    // 1, column 5 lies in the second group of four columns: quantisedQuadBytes + 4 for the row + 1
    // for the column.
    return (r / quantisedRowBlock) * quads * quantisedQuadBytes + (r % quantisedRowBlock) * 4
         + (c / 4) * quantisedQuadBytes + c % 4;
}

// Whether row r of a converted matrix is held in 8 bits: not computed in
// float, and finite.
bool heldInEightBits(const QuantisedMatrix& matrix, std::size_t r) noexcept
{
    // A NaN scale is the mark quantiseMatrix leaves on a row with a non-finite weight.
    if (!std::isfinite(matrix.rowScales[r]))
        return false;
    for (std::size_t i = 0; i < matrix.floatRowCount; ++i)
        if (static_cast<std::size_t>(matrix.floatRows[i]) == r)
            return false;
    return true;
}
} // namespace

// Applies the error measure of quantiseMatrix to the finished tiles and returns the worst row's.
// Rows not held in 8 bits are passed over, so a matrix without any held row gives 0. The weights
// must be the table the matrix was made from.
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

// Converts what the first conversion left over, again with one scale per row. Rounding leaves at
// most about half a coarse step, so with 127 levels the fine step is about 1/254 of the coarse one
// or smaller.
void quantiseRemainder(const float* weights, const QuantisedMatrix& matrix, std::int8_t* fineTiles,
                       float* fineScales, std::int32_t* fineOffsetSums) noexcept
{
    const std::size_t quads = matrix.quads();
    const std::int8_t* tiles = matrix.tiles;
    std::memset(fineTiles, 0, quantisedTileBytes(matrix.rows, matrix.columns));
    for (std::size_t r = 0; r < matrix.rows; ++r)
    {
        // Set before the tests below, so a row that is skipped or already exact adds nothing when
        // the fine sums are scaled back.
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
        // The coarse levels hit this row exactly; going on would divide by zero.
        if (largest == 0.0f)
            continue;
        fineScales[r] = largest / quantisedWeightLevels;
        const float toLevels = quantisedWeightLevels / largest;
        std::int32_t sum = 0;
        for (std::size_t c = 0; c < matrix.columns; ++c)
        {
            // The same expression as in the search for the largest, so no remainder exceeds it in
            // magnitude.
            const float remainder = row[c] - static_cast<float>(tiles[storedIndex(quads, r, c)]) * scale;
            const float level
                = std::clamp(std::nearbyint(remainder * toLevels), -quantisedWeightLevels, quantisedWeightLevels);
            fineTiles[storedIndex(quads, r, c)] = static_cast<std::int8_t>(level);
            sum += static_cast<std::int32_t>(level);
        }
        // The fine tiles meet the same offset high bytes, so they carry a correction of their own.
        fineOffsetSums[r] = 128 * sum;
    }
}

// Succeeds for the whole table or not at all: after false, columnLevels and rowScales may be
// partly filled and must not be used.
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
            // The tolerance follows the row's largest weight, leaving room for float rounding
            // only: with 0.5 it is 5e-7, so the 0.25 that comes back as 0.252 in the 127-level
            // example is refused. A row of zeros passes, as 0 is not above 0.
            if (std::abs(level * scale - row[c]) > 1e-6f * largest)
                return false;
            // Stored column by column, so the levels one input value multiplies lie together: with
            // 64 rows, row 2 of column 3 is at 3 x 64 + 2 = 194.
            columnLevels[c * rows + r] = static_cast<std::int8_t>(level);
        }
    }
    return true;
}

namespace
{
// The byte planes of values 0..length-1, padding included (a zero value
// gives 0 and 128), sixteen values at a time; length is a multiple of 32.
void splitBytes(const QuantisedVector& vector, std::size_t length) noexcept
{
    // A value equals (high - 128) x 256 + low. For -300, which is 0xFED4, the low byte is 212 and
    // the high byte 0xFE with its top bit flipped, 126: (126 - 128) x 256 + 212 = -300.
    const __m128i lowMask = _mm_set1_epi16(0xff);
    const __m128i highOffset = _mm_set1_epi16(0x80);
    for (std::size_t i = 0; i < length; i += 16)
    {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vector.values + i));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vector.values + i + 8));
        const __m128i low = _mm_packus_epi16(_mm_and_si128(first, lowMask), _mm_and_si128(second, lowMask));
        // The shift must bring in zeros: with the sign kept, a negative value would stay negative
        // and the unsigned pack would turn it into 0.
        const __m128i high = _mm_packus_epi16(_mm_xor_si128(_mm_srli_epi16(first, 8), highOffset),
                                              _mm_xor_si128(_mm_srli_epi16(second, 8), highOffset));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(vector.lowBytes + i), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(vector.highBytes + i), high);
    }
}

// The largest magnitude of n values, and whether every one is finite, four
// at a time: a magnitude's bits order as the magnitude does, and any above
// the largest finite float's are an infinity or a NaN.
float largestMagnitude(const float* input, std::size_t n, bool& finite) noexcept
{
    const __m128i magnitudeMask = _mm_set1_epi32(0x7fffffff);
    const __m128i largestFinite = _mm_set1_epi32(0x7f7fffff);
    __m128i beyond = _mm_setzero_si128();
    __m128 largest4 = _mm_setzero_ps();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        // With the sign bit cleared the bits are never negative as integers, so the signed
        // comparison below orders them rightly.
        const __m128i bits = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i)), magnitudeMask);
        beyond = _mm_or_si128(beyond, _mm_cmpgt_epi32(bits, largestFinite));
        largest4 = _mm_max_ps(largest4, _mm_castsi128_ps(bits));
    }
    // When this is false the returned magnitude means nothing, and the caller has to test it
    // first.
    finite = _mm_movemask_epi8(beyond) == 0;
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, largest4);
    float largest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    for (; i < n; ++i)
    {
        // A NaN fails this comparison just as an infinity does.
        finite = finite && std::abs(input[i]) <= std::numeric_limits<float>::max();
        largest = std::max(largest, std::abs(input[i]));
    }
    return largest;
}
} // namespace

// Returns the input value of one level. With levels = 1000, the inputs 2 and -0.5 are stored as
// 1000 and -250, and the result is 2 / 1000 = 0.002.
float quantiseVector(const float* input, std::size_t n, float levels, const QuantisedVector& vector) noexcept
{
    const std::size_t length = quantisedVectorValues(n);
    std::int16_t* values = vector.values;
    bool finite = true;
    const float largest = largestMagnitude(input, n, finite);
    // Both cases store plain zeros, in the byte form splitBytes would give them, and avoid
    // dividing by zero; the returned scale alone tells them apart.
    if (!finite || largest == 0.0f)
    {
        std::memset(values, 0, length * sizeof(std::int16_t));
        std::memset(vector.lowBytes, 0, length);
        std::memset(vector.highBytes, 0x80, length);
        return finite ? 0.0f : std::numeric_limits<float>::quiet_NaN();
    }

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
        // The single-value form of the same conversion, so an input gets the same level wherever
        // it stands; the clamp takes the place of the pack's saturation.
        const int level = _mm_cvtss_si32(_mm_mul_ss(_mm_set_ss(input[i]), toLevels));
        values[i] = static_cast<std::int16_t>(std::clamp(level, -most, most));
    }
    // The padding is split into bytes too, and the buffer may still hold a longer input from an
    // earlier product.
    std::memset(values + n, 0, (length - n) * sizeof(std::int16_t));
    splitBytes(vector, length);
    return largest / levels;
}

// Four rows at a time, each as the plain expression: a product of two
// multiplies and an add, rounded after each (no fused multiply-add).
void finishQuantisedProduct(const std::int32_t* sums, const QuantisedMatrix& matrix, float inputScale,
                            const float* bias, float* output, const std::int32_t* fineSums) noexcept
{
    // Each output is bias + row scale x input scale x sum: 0.3 + 0.01 x 0.002 x 5000 = 0.4.
    const __m128 input4 = _mm_set1_ps(inputScale);
    auto sumsAt = [](const std::int32_t* at) {
        return _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    };
    const std::size_t rows = matrix.rows;
    const std::size_t vectorRows = rows / 4 * 4;
    if (fineSums != nullptr && matrix.hasFinePart())
    {
        for (std::size_t r = 0; r < vectorRows; r += 4)
        {
            const __m128 coarse = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(matrix.rowScales + r), input4), sumsAt(sums + r));
            const __m128 fine
                = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(matrix.fineScales + r), input4), sumsAt(fineSums + r));
            _mm_storeu_ps(output + r, _mm_add_ps(_mm_loadu_ps(bias + r), _mm_add_ps(coarse, fine)));
        }
        // The last one to three rows repeat the vector loop's order of operations, coarse plus
        // fine before the bias, because float results depend on that order and a row must not
        // round differently by its position.
        for (std::size_t r = vectorRows; r < rows; ++r)
        {
            const float coarse = matrix.rowScales[r] * inputScale * static_cast<float>(sums[r]);
            const float fine = matrix.fineScales[r] * inputScale * static_cast<float>(fineSums[r]);
            output[r] = bias[r] + (coarse + fine);
        }
        return;
    }
    for (std::size_t r = 0; r < vectorRows; r += 4)
    {
        const __m128 scale = _mm_mul_ps(_mm_loadu_ps(matrix.rowScales + r), input4);
        _mm_storeu_ps(output + r, _mm_add_ps(_mm_loadu_ps(bias + r), _mm_mul_ps(scale, sumsAt(sums + r))));
    }
    for (std::size_t r = vectorRows; r < rows; ++r)
    {
        const float scale = matrix.rowScales[r] * inputScale;
        output[r] = bias[r] + scale * static_cast<float>(sums[r]);
    }
}
} // namespace quillane
