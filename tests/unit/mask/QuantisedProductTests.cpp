/*
 * Checks the integer matrix product from end to end: float weights become 8-bit rows with a scale
 * each, an input vector becomes 16-bit levels split into bytes, a kernel sums their products in 32
 * bits, and the sums are scaled back to floats and added to a bias. Expected values come from
 * plain loops written out in the tests or from inputs chosen so that the arithmetic is exact. Two
 * small storage types own the buffers, and the views passed to the product code point into them,
 * so the storage has to outlive its views. Each test seeds its own generator and shares no
 * changing state with the others.
 */
#include "mask/QuantisedMatrix.h"
#include "mask/QuantisedProduct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
// Lists kernels the running processor may lack; the test asks for availability before using one. A
// new kernel is covered only once it is added here.
constexpr QuantisedKernel everyKernel[] = { QuantisedKernel::plain, QuantisedKernel::sse2, QuantisedKernel::avx2,
                                            QuantisedKernel::avxVnni, QuantisedKernel::avx512Vnni };

// Storage for one converted matrix, 64-byte aligned as the model's is.
struct ConvertedMatrix
{
    // The row list starts at its worst case, one entry per row, because the conversion writes into
    // it before the number of listed rows is known.
    ConvertedMatrix(const std::vector<float>& weights, std::size_t rowCount, std::size_t columnCount)
        : tiles(static_cast<std::int8_t*>(::operator new(quantisedTileBytes(rowCount, columnCount),
                                                         std::align_val_t { 64 }))),
          scales(rowCount),
          offsets(rowCount),
          floatRows(rowCount)
    {
        // The conversion returns how many rows it listed, and the list is cut to that. The view is
        // built afterwards so that it takes the final size.
        floatRows.resize(quantiseMatrix(weights.data(), rowCount, columnCount, tiles, scales.data(), offsets.data(),
                                        floatRows.data()));
        view = { tiles, scales.data(), offsets.data(), rowCount, columnCount, floatRows.data(), floatRows.size() };
    }
    // Memory from the aligned operator new must go back through the delete that takes the same
    // alignment.
    ~ConvertedMatrix() { ::operator delete(tiles, std::align_val_t { 64 }); }
    // A copy would free the tiles twice, and its view would still point into the first object's
    // vectors.
    ConvertedMatrix(const ConvertedMatrix&) = delete;
    ConvertedMatrix& operator=(const ConvertedMatrix&) = delete;

    std::int8_t* tiles;
    std::vector<float> scales;
    std::vector<std::int32_t> offsets;
    std::vector<std::int32_t> floatRows;
    QuantisedMatrix view;
};

// The storage of one input vector in both forms.
struct VectorStorage
{
    // Every element starts at 99, which is neither the 0 nor the 128 that padding must hold, so
    // padding left unwritten shows up in a comparison. The length is the padded one, not the
    // column count.
    explicit VectorStorage(std::size_t columns)
        : values(quantisedVectorValues(columns), 99), low(values.size(), 99), high(values.size(), 99)
    {
    }
    QuantisedVector view() { return { values.data(), low.data(), high.data() }; }

    std::vector<std::int16_t> values;
    std::vector<std::uint8_t> low, high;
};

TEST(QuantisedProduct, EveryKernelGivesTheExactIntegerSumsOfThePlainLoop)
{
    // Rows are multiples of 16, the height of a tile block: 80 rows make 5 blocks (4 + 1) and 112
    // make 7 (4 + 2 + 1). Columns are free: 7 pad to 8 and 33 to 36.
    struct Shape
    {
        std::size_t rows, columns;
    };
    // The model shapes, odd block counts (a kernel's pass of 2 or 4 blocks
    // plus a remainder), and columns that pad to a whole quad.
    const Shape shapes[] = { { 16, 4 }, { 48, 7 }, { 80, 10 }, { 96, 768 }, { 1152, 384 }, { 384, 296 }, { 112, 33 } };
    std::mt19937 random(3);
    std::uniform_int_distribution<int> level(-127, 127);
    for (const Shape& shape : shapes)
    {
        SCOPED_TRACE(testing::Message() << shape.rows << " x " << shape.columns);
        // Integer weights with a +-127 in every row: each row's scale is 1 and
        // the stored values are the weights themselves. Row 0 is all +127 and
        // row 1 all -127, against inputs at the extremes of the levels: the
        // largest sums the layout allows.
        std::vector<float> weights(shape.rows * shape.columns);
        // From row 2 on, one column per row is pinned to +-127 so that the row's largest weight is
        // known. In the 48 x 7 shape, row 9 pins column 9 % 7 = 2 to -127, as 9 is odd.
        for (std::size_t r = 0; r < shape.rows; ++r)
            for (std::size_t c = 0; c < shape.columns; ++c)
                weights[r * shape.columns + c] = r == 0 ? 127.0f : r == 1 ? -127.0f
                                                : c == r % shape.columns ? (r % 2 == 0 ? 127.0f : -127.0f)
                                                                         : static_cast<float>(level(random));
        const ConvertedMatrix matrix(weights, shape.rows, shape.columns);

        // Integer inputs at +-levels from the matrix: the input scale is 1.
        const float levels = matrix.view.inputLevels();
        std::uniform_int_distribution<int> input16(-static_cast<int>(levels), static_cast<int>(levels));
        std::vector<float> input(shape.columns);
        // Column 0 is always at full level, so the largest input equals levels and the scale is
        // levels / levels = 1 for every shape.
        for (std::size_t c = 0; c < shape.columns; ++c)
            input[c] = c % 3 == 0 ? levels : static_cast<float>(input16(random));
        VectorStorage values(shape.columns);
        EXPECT_EQ(quantiseVector(input.data(), shape.columns, levels, values.view()), 1.0f);
        // The high byte is stored 128 too large to make it unsigned: 300 is low 44 and high 129,
        // and 256 * (129 - 128) + 44 = 300. The loop covers the padding too, where 0 is low 0 and
        // high 128.
        for (std::size_t c = 0; c < values.values.size(); ++c)
            ASSERT_EQ(values.values[c], 256 * (values.high[c] - 128) + values.low[c]) << c;

        std::vector<std::int32_t> expected(shape.rows);
        for (std::size_t r = 0; r < shape.rows; ++r)
        {
            EXPECT_EQ(matrix.scales[r], 1.0f);
            // Summed in 64 bits so that the reference itself can't overflow; the input levels are
            // limited so that the total fits the 32 bits it is then cut to.
            std::int64_t sum = 0;
            for (std::size_t c = 0; c < shape.columns; ++c)
                sum += static_cast<std::int64_t>(weights[r * shape.columns + c]) * static_cast<std::int64_t>(input[c]);
            expected[r] = static_cast<std::int32_t>(sum);
        }
        for (QuantisedKernel kernel : everyKernel)
        {
            if (!quantisedKernelAvailable(kernel))
                continue;
            SCOPED_TRACE(quantisedKernelName(kernel));
            std::vector<std::int32_t> sums(shape.rows, -1);
            quantisedProductWith(kernel, matrix.view, values.view(), sums.data());
            EXPECT_EQ(sums, expected);
        }
    }
}

TEST(QuantisedProduct, ConversionKeepsEachWeightWithinHalfAStepOfItsRowScale)
{
    // Two blocks of rows, and 21 columns, which pad to 24 and so leave three padding bytes per row
    // to check.
    constexpr std::size_t rows = 32, columns = 21;
    std::mt19937 random(4);
    std::normal_distribution<float> value(0.0f, 0.3f);
    std::vector<float> weights(rows * columns);
    for (float& w : weights)
        w = value(random);
    for (std::size_t c = 0; c < columns; ++c)
    {
        weights[5 * columns + c] = 0.0f; // a silent row
        weights[6 * columns + c] = 1e-30f * static_cast<float>(c); // a tiny one
    }
    // One non-finite weight makes the scale of its whole row NaN, which is how the row still
    // yields NaN after an integer product that can't represent it.
    weights[7 * columns + 3] = std::numeric_limits<float>::infinity();
    weights[8 * columns + 9] = std::numeric_limits<float>::quiet_NaN();
    const ConvertedMatrix matrix(weights, rows, columns);

    EXPECT_EQ(matrix.scales[5], 0.0f);
    EXPECT_TRUE(std::isnan(matrix.scales[7]));
    EXPECT_TRUE(std::isnan(matrix.scales[8]));
    for (std::size_t r = 0; r < rows; ++r)
    {
        if (r == 7 || r == 8)
            continue;
        // A block interleaves 16 rows, four columns at a time. Row 18 starts 2 * 4 = 8 bytes into
        // block 1, and its column 9 is byte 1 of quad 2, at 8 + 2 * quantisedQuadBytes + 1.
        const std::int8_t* row = matrix.view.block(r / 16) + (r % 16) * 4;
        std::int32_t sum = 0;
        for (std::size_t c = 0; c < columns; ++c)
        {
            const std::int8_t stored = row[(c / 4) * quantisedQuadBytes + c % 4];
            sum += stored;
            // Rounding to the nearest level is off by half a step at most; the extra 0.0001 allows
            // for float rounding in the check. For the silent row the tolerance is 0, so its
            // weights must come back exactly.
            EXPECT_NEAR(matrix.scales[r] * static_cast<float>(stored), weights[r * columns + c],
                        0.5001f * matrix.scales[r]) << r << ", " << c;
        }
        // High input bytes are 128 too large, which adds 128 times the row's weight sum to a
        // product over them; the offset is that excess. Stored weights 3, -1 and 5 sum to 7 and
        // give 896.
        EXPECT_EQ(matrix.offsets[r], 128 * sum);
        // The padding of the last quad is zero.
        for (std::size_t c = columns; c < quantisedPaddedColumns(columns); ++c)
            EXPECT_EQ(row[(c / 4) * quantisedQuadBytes + c % 4], 0);
    }

    // A product through a non-finite row, or of a non-finite input, is NaN,
    // as the float product would be; a zero input gives the bias alone.
    std::vector<float> input(columns, 0.5f);
    const float levels = matrix.view.inputLevels();
    VectorStorage values(columns);
    const float scale = quantiseVector(input.data(), columns, levels, values.view());
    std::vector<std::int32_t> sums(rows);
    quantisedProduct(matrix.view, values.view(), sums.data());
    std::vector<float> bias(rows, 0.25f), output(rows);
    finishQuantisedProduct(sums.data(), matrix.view, scale, bias.data(), output.data());
    EXPECT_TRUE(std::isnan(output[7]));
    EXPECT_TRUE(std::isfinite(output[6]));
    // A zero row scale cancels whatever the sum is, leaving exactly the bias.
    EXPECT_EQ(output[5], 0.25f);

    // Every matrix of up to 516 columns takes the full 16 bits; longer ones
    // as many levels as keep the sums inside 32 bits.
    EXPECT_EQ(quantisedInputLevels(296), 32767.0f);
    // The last length that fits: 32767 * 127 * 516 = 2147287044 is below 2147483647, while 517
    // columns would reach 2151448453.
    EXPECT_EQ(quantisedInputLevels(516), 32767.0f);
    EXPECT_LT(quantisedInputLevels(768) * 127.0 * 768.0, 2147483647.0);
    // The lower bound catches a limit that is needlessly strict: 768 columns leave room for about
    // 22017 levels.
    EXPECT_GT(quantisedInputLevels(768), 20000.0f);

    const std::vector<float> zeros(columns, 0.0f);
    // An all-zero input has no largest value to divide by, so its scale is 0 rather than NaN. The
    // storage is reused from here on, since only the returned scale matters.
    EXPECT_EQ(quantiseVector(zeros.data(), columns, levels, values.view()), 0.0f);
    input[11] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(quantiseVector(input.data(), columns, levels, values.view())));
    input[11] = -std::numeric_limits<float>::infinity();
    EXPECT_TRUE(std::isnan(quantiseVector(input.data(), columns, levels, values.view())));
}

TEST(QuantisedProduct, ARowBuiltAroundACancellationIsLeftToTheFloatProduct)
{
    // Evenly spread weights, as training leaves them, hold; a row whose
    // -125 must cancel the bias beside a 1250 (the hand-built construction)
    // would be off by units: it is listed, and stored as zeros.
    constexpr std::size_t rows = 64, columns = 384;
    std::mt19937 random(8);
    std::normal_distribution<float> value(0.0f, 0.2f);
    std::vector<float> weights(rows * columns);
    for (float& w : weights)
        w = value(random);
    EXPECT_TRUE(ConvertedMatrix(weights, rows, columns).floatRows.empty());
    for (std::size_t r : { 3u, 40u })
    {
        std::fill(weights.begin() + r * columns, weights.begin() + (r + 1) * columns, 0.0f);
        // In 8 bits this row's step would be 1250 / 127 = 9.84, so -125 would round to -13 steps,
        // or -127.95, almost 3 off.
        weights[r * columns] = 1250.0f;
        weights[r * columns + 2] = -125.0f;
    }
    const ConvertedMatrix matrix(weights, rows, columns);
    // The listed rows are expected in ascending order. They lie in blocks 0 and 2, so the list has
    // to hold matrix rows and not rows within a block.
    EXPECT_EQ(matrix.floatRows, (std::vector<std::int32_t> { 3, 40 }));
    for (std::size_t r : { 3u, 40u })
    {
        // With zero scale, offset and weights, the integer path adds nothing to a listed row, so a
        // float product can supply the whole value without counting anything twice.
        EXPECT_EQ(matrix.scales[r], 0.0f);
        EXPECT_EQ(matrix.offsets[r], 0);
        const std::int8_t* row = matrix.view.block(r / 16) + (r % 16) * 4;
        for (std::size_t c = 0; c < columns; ++c)
            EXPECT_EQ(row[(c / 4) * quantisedQuadBytes + c % 4], 0) << c;
    }
}

TEST(QuantisedProduct, TheFinePartTakesTheProductOfSpreadWeightsCloseToTheFloatOne)
{
    // Trained-like weights (a row of 384 spread ones stands about 0.01 off
    // in 8 bits) beside a row held exactly, a row in float and a zero row.
    constexpr std::size_t rows = 48, columns = 384;
    std::mt19937 random(12);
    std::normal_distribution<float> value(0.0f, 0.07f);
    std::vector<float> weights(rows * columns);
    for (float& w : weights)
        w = value(random);
    for (std::size_t c = 0; c < columns; ++c)
    {
        // 384 columns run through all 255 levels, so the row's largest weight is 127 / 64 and its
        // step exactly 1 / 64. Every weight is then a whole number of steps and leaves no
        // remainder.
        weights[2 * columns + c] = static_cast<float>(static_cast<int>(c % 255) - 127) / 64.0f; // exact levels
        weights[9 * columns + c] = 0.0f;
    }
    weights[17 * columns] = 1250.0f;
    weights[17 * columns + 2] = -125.0f;
    ConvertedMatrix matrix(weights, rows, columns);
    ASSERT_EQ(matrix.floatRows, (std::vector<std::int32_t> { 17 }));
    // The error must fall between the two limits: large enough for a fine part to have something
    // to mend, yet small enough to keep the spread rows out of the float list.
    const float coarseError = largestQuantisedRowError(weights.data(), matrix.view);
    EXPECT_GT(coarseError, quantisedFineLimit);
    EXPECT_LT(coarseError, quantisedRowErrorLimit);

    std::vector<std::int8_t> fineStore(quantisedTileBytes(rows, columns) + 64);
    // Rounds the address up to a multiple of 64, which skips at most 63 of the 64 spare bytes:
    // 1000 becomes 1063 / 64 * 64 = 1024.
    auto* fineTiles = reinterpret_cast<std::int8_t*>((reinterpret_cast<std::uintptr_t>(fineStore.data()) + 63) / 64 * 64);
    std::vector<float> fineScales(rows, -1.0f);
    std::vector<std::int32_t> fineOffsets(rows, -1);
    // Needs both the original weights and the coarse view, as it stores what the 8-bit rows left
    // over. The scales and offsets start at -1 so that a row it skipped would show.
    quantiseRemainder(weights.data(), matrix.view, fineTiles, fineScales.data(), fineOffsets.data());
    // Shares the coarse tiles and scales with matrix and only adds the fine pointers, so matrix
    // and the three fine buffers must outlive it.
    QuantisedMatrix refined = matrix.view;
    refined.fineTiles = fineTiles;
    refined.fineScales = fineScales.data();
    refined.fineOffsetSums = fineOffsets.data();
    // Rows 2 and 9 have no remainder, and row 17 belongs to the float product; a zero scale makes
    // the fine part add nothing to them.
    for (std::size_t r : { 2u, 9u, 17u })
        EXPECT_EQ(fineScales[r], 0.0f) << r;

    std::uniform_real_distribution<float> inputValue(-1.0f, 1.0f);
    std::vector<float> input(columns);
    for (float& x : input)
        x = inputValue(random);
    VectorStorage values(columns);
    const float scale = quantiseVector(input.data(), columns, matrix.view.inputLevels(), values.view());
    std::vector<std::int32_t> sums(rows), fineSums(rows);
    quantisedProduct(refined, values.view(), sums.data());
    // The fine part is multiplied as a matrix of its own with the same converted input, so one
    // input scale serves both sets of sums.
    quantisedProduct(refined.finePart(), values.view(), fineSums.data());
    const std::vector<float> bias(rows, 0.0f);
    std::vector<float> coarse(rows), fine(rows);
    finishQuantisedProduct(sums.data(), refined, scale, bias.data(), coarse.data());
    // Differs from the call above only in the fine sums; without them the same refined matrix
    // gives the coarse result.
    finishQuantisedProduct(sums.data(), refined, scale, bias.data(), fine.data(), fineSums.data());
    double coarseWorst = 0.0, fineWorst = 0.0;
    for (std::size_t r = 0; r < rows; ++r)
    {
        // Row 17 is stored as zeros, so its output here is the bias and can't be compared with the
        // true product.
        if (r == 17)
            continue;
        double exact = 0.0;
        for (std::size_t c = 0; c < columns; ++c)
            exact += static_cast<double>(weights[r * columns + c]) * input[c];
        coarseWorst = std::max(coarseWorst, std::abs(coarse[r] - exact));
        fineWorst = std::max(fineWorst, std::abs(fine[r] - exact));
        if (r == 2 || r == 9)
            EXPECT_EQ(fine[r], coarse[r]) << r;
    }
    // Shows that the coarse result is measurably off, without which the next check would mean
    // little. The factor of 50 leaves room for the rounding of the input, which a finer matrix
    // can't mend.
    EXPECT_GT(coarseWorst, 1e-3);
    EXPECT_LT(fineWorst, coarseWorst / 50.0);

    // Weights the 8 bits hold exactly need no fine part.
    std::vector<float> exactWeights(16 * columns);
    for (std::size_t i = 0; i < exactWeights.size(); ++i)
        exactWeights[i] = static_cast<float>(static_cast<int>(i % 255) - 127) * 0.5f;
    const ConvertedMatrix exact(exactWeights, 16, columns);
    EXPECT_EQ(largestQuantisedRowError(exactWeights.data(), exact.view), 0.0f);
}

TEST(QuantisedProduct, VectorConversionRoundsToNearestAndZeroesThePadding)
{
    // Values on, and near, levels of 1/1024 (exact in floats); one half-way
    // between two levels goes to the even one.
    const std::vector<float> input = { 1.0f, -1.0f, 0.5f, 10.0f / 1024.0f, -10.25f / 1024.0f, 10.75f / 1024.0f,
                                       0.0f, 11.5f / 1024.0f, 12.5f / 1024.0f };
    VectorStorage values(input.size());
    EXPECT_EQ(quantiseVector(input.data(), input.size(), 1024.0f, values.view()), 1.0f / 1024.0f);
    // Truncation would turn 10.75 into 10, and rounding halves away from zero would turn 12.5 into
    // 13; the expected 11 and 12 rule out both.
    const std::vector<int> expected = { 1024, -1024, 512, 10, -10, 11, 0, 12, 12 };
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(values.values[i], expected[i]) << i;
    for (std::size_t i = input.size(); i < values.values.size(); ++i)
    {
        EXPECT_EQ(values.values[i], 0) << i;
        EXPECT_EQ(values.low[i], 0) << i;
        EXPECT_EQ(values.high[i], 128) << i;
    }
}

// The vector conversion and scaling back against the plain loops they
// replaced, bit for bit: every length's tail, the padding, and the values
// that stop a conversion (NaN, infinities) or stand at its edges (zeros,
// subnormals, the largest floats).
TEST(QuantisedProduct, VectorConversionAndScalingEqualThePlainLoops)
{
    std::mt19937 random(17);
    std::normal_distribution<float> value(0.0f, 3.0f);
    const float largestFloat = std::numeric_limits<float>::max();
    // Short and odd lengths leave tails of different sizes after any vector loop. 771 is beyond
    // 516 columns, so it also runs with fewer than 32767 levels.
    for (const std::size_t n : { 1u, 3u, 4u, 5u, 31u, 33u, 296u, 384u, 771u })
    {
        SCOPED_TRACE(n);
        const float levels = quantisedInputLevels(n);
        for (int round = 0; round < 6; ++round)
        {
            std::vector<float> input(n);
            for (float& x : input)
                x = value(random);
            // The order matters for a single value: n / 2 is then 0, and the second assignment
            // leaves a vector holding only -0.0, which must count as all zero.
            if (round == 1)
                input[n / 2] = 1e-42f, input[0] = -0.0f;
            if (round == 2)
                input[n - 1] = std::numeric_limits<float>::quiet_NaN();
            if (round == 3)
                input[n / 3] = -std::numeric_limits<float>::infinity();
            if (round == 4)
                std::fill(input.begin(), input.end(), 0.0f);
            if (round == 5)
                input[n / 2] = -largestFloat;

            // The plain conversion.
            const std::size_t length = quantisedVectorValues(n);
            std::vector<std::int16_t> plain(length, 0);
            // 0 and 0x80 are the two bytes of the level 0. A zero or non-finite input keeps these
            // defaults, so the conversion is expected to write zeros even when it returns NaN.
            std::vector<std::uint8_t> plainLow(length, 0), plainHigh(length, 0x80);
            float largest = 0.0f;
            bool finite = true;
            for (const float x : input)
            {
                // The comparison is false for NaN as well as for both infinities, so one test
                // finds every non-finite value.
                finite = finite && std::abs(x) <= largestFloat;
                largest = std::max(largest, std::abs(x));
            }
            float plainScale = std::numeric_limits<float>::quiet_NaN();
            if (finite)
                plainScale = largest == 0.0f ? 0.0f : largest / levels;
            if (finite && largest != 0.0f)
                for (std::size_t i = 0; i < n; ++i)
                {
                    // The ratio is formed first and then multiplied; input * levels / largest
                    // could round differently and break the bit-for-bit comparison.
                    const float level = std::nearbyint(input[i] * (levels / largest));
                    plain[i] = static_cast<std::int16_t>(std::clamp(level, -levels, levels));
                    // Going through the unsigned type makes the shift well defined, and flipping
                    // the top bit adds 128 to the signed high byte: -300 is 0xfed4, which gives
                    // low 212 and high 126.
                    const auto bits = static_cast<std::uint16_t>(plain[i]);
                    plainLow[i] = static_cast<std::uint8_t>(bits & 0xffu);
                    plainHigh[i] = static_cast<std::uint8_t>((bits >> 8) ^ 0x80u);
                }

            VectorStorage values(n);
            const float scale = quantiseVector(input.data(), n, levels, values.view());
            if (std::isnan(plainScale))
                EXPECT_TRUE(std::isnan(scale));
            else
                EXPECT_EQ(scale, plainScale);
            EXPECT_EQ(values.values, plain);
            EXPECT_EQ(values.low, plainLow);
            EXPECT_EQ(values.high, plainHigh);
        }
    }

    // Scaling back, with and without a fine part, on any row count.
    for (const std::size_t rows : { 1u, 3u, 16u, 18u, 96u })
    {
        SCOPED_TRACE(rows);
        std::vector<float> scales(rows), fineScales(rows), bias(rows);
        std::vector<std::int32_t> sums(rows), fineSums(rows), offsets(rows, 0);
        // The sums come close to the 32-bit limits, far beyond the 24 bits a float holds exactly,
        // so the rounding of their conversion is compared too.
        std::uniform_int_distribution<std::int32_t> sum(-2000000000, 2000000000);
        for (std::size_t r = 0; r < rows; ++r)
        {
            scales[r] = std::abs(value(random)) * 1e-3f;
            fineScales[r] = std::abs(value(random)) * 1e-6f;
            bias[r] = value(random);
            sums[r] = sum(random);
            fineSums[r] = sum(random);
        }
        scales[0] = 0.0f;
        // With a single row this overwrites the zero scale, so that case tests NaN alone.
        scales[rows - 1] = std::numeric_limits<float>::quiet_NaN();
        // Sixteen bytes are too few for most of these row counts, so the tiles only fill the
        // pointer: scaling back has to work from the sums, scales and bias. The offsets are zero
        // for the same reason.
        std::vector<std::int8_t> tiles(16);
        QuantisedMatrix matrix;
        matrix.tiles = tiles.data();
        matrix.rowScales = scales.data();
        matrix.offsetSums = offsets.data();
        matrix.rows = rows;
        matrix.columns = 4;
        const float inputScale = 3.0e-5f;

        std::vector<float> output(rows), plain(rows);
        finishQuantisedProduct(sums.data(), matrix, inputScale, bias.data(), output.data());
        for (std::size_t r = 0; r < rows; ++r)
        {
            // The two scales are multiplied before the sum comes in; another grouping could round
            // differently in the last bit.
            const float rowScale = scales[r] * inputScale;
            plain[r] = bias[r] + rowScale * static_cast<float>(sums[r]);
        }
        // NaN is unequal to itself, so the row with the NaN scale needs the second condition.
        for (std::size_t r = 0; r < rows; ++r)
            EXPECT_TRUE(output[r] == plain[r] || (std::isnan(output[r]) && std::isnan(plain[r]))) << r;

        matrix.fineTiles = tiles.data();
        matrix.fineScales = fineScales.data();
        matrix.fineOffsetSums = offsets.data();
        finishQuantisedProduct(sums.data(), matrix, inputScale, bias.data(), output.data(), fineSums.data());
        for (std::size_t r = 0; r < rows; ++r)
        {
            const float coarse = scales[r] * inputScale * static_cast<float>(sums[r]);
            const float fine = fineScales[r] * inputScale * static_cast<float>(fineSums[r]);
            // Coarse and fine are added to each other before the bias. Adding them to the bias one
            // by one could round differently, so this order is part of what is checked.
            plain[r] = bias[r] + (coarse + fine);
        }
        for (std::size_t r = 0; r < rows; ++r)
            EXPECT_TRUE(output[r] == plain[r] || (std::isnan(output[r]) && std::isnan(plain[r]))) << r;
    }
}
} // namespace
} // namespace quillane
