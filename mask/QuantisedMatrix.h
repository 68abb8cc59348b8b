#pragma once

// The 8-bit compute form of a mask weight matrix, and the 16-bit form of the
// vector it multiplies. The mask is bound by the bytes of weights it reads
// per step, so the step reads one byte per weight instead of four: each row
// is scaled to +-127 by its own largest magnitude (one float scale per row),
// the input vector by its own largest magnitude to as many 16-bit levels as
// the sum can hold, and the product is an exact 32-bit integer sum, then
// scaled back. The inputs keep 16 bits: with 8-bit inputs the embedded
// models' gains on voices moved by up to 0.4, forty times the tolerance of
// 0.01 (the features and states span a wide range, and small values that
// carry a decision round away). Integer sums are exact, so every processor
// computes the same products, whichever instructions it has.
//
// Layout: rows in blocks of 16; a block holds its columns in quads, each quad
// one 64-byte tile of 16 rows x 4 bytes (row r of the tile is bytes 4r..4r+3,
// columns 4q..4q+3), which is what the 8-bit dot-product instructions take
// against four inputs; the columns are padded with zeros to a whole quad.
// Those instructions multiply unsigned bytes by signed ones, so the 16-bit
// inputs go in as two byte planes: the low bytes (unsigned as they stand)
// and the high bytes offset by 128, whose extra 128 x the row's sum is kept
// per row and taken off again.

#include <cstddef>
#include <cstdint>

namespace quillane
{
inline constexpr std::size_t quantisedRowBlock = 16;
inline constexpr std::size_t quantisedQuadBytes = 4 * quantisedRowBlock; // one tile
inline constexpr float quantisedWeightLevels = 127.0f;

constexpr std::size_t quantisedPaddedColumns(std::size_t columns) noexcept
{
    return (columns + 3) / 4 * 4;
}

// Bytes of a matrix's tiles (rows must be a whole number of row blocks).
constexpr std::size_t quantisedTileBytes(std::size_t rows, std::size_t columns) noexcept
{
    return rows * quantisedPaddedColumns(columns);
}

// Values a quantised input vector needs: the padded columns, rounded up to a
// whole 32.
constexpr std::size_t quantisedVectorValues(std::size_t columns) noexcept
{
    return (quantisedPaddedColumns(columns) + 31) / 32 * 32;
}

// The input levels of a matrix: the most that keeps every sum of
// 127 x levels x columns inside 32 bits (32767 up to 516 columns).
constexpr float quantisedInputLevels(std::size_t columns) noexcept
{
    const std::size_t padded = quantisedPaddedColumns(columns) == 0 ? 1 : quantisedPaddedColumns(columns);
    const std::size_t most = 2147483647ull / (127ull * padded);
    return static_cast<float>(most < 32767 ? most : 32767);
}

// A read-only view of one converted matrix.
struct QuantisedMatrix
{
    const std::int8_t* tiles = nullptr;       // 64-byte aligned
    const float* rowScales = nullptr;         // rows: weight = scale x stored value
    const std::int32_t* offsetSums = nullptr; // rows: 128 x the sum of the row's stored values
    std::size_t rows = 0;                     // a multiple of 16
    std::size_t columns = 0;
    // The rows that do not hold in 8 bits (stored as zeros, scale 0): the
    // product computes them in float.
    const std::int32_t* floatRows = nullptr;
    std::size_t floatRowCount = 0;
    // Every weight is zero: the product is the bias, and nothing need be read.
    bool zero = false;
    // The fine part, when the matrix keeps one (see quantisedFineLimit): a
    // second 8-bit matrix of what the first leaves over, in the same layout
    // with its own row scales, so weight = scale x stored + fine scale x fine
    // stored, about 15 bits a weight; null otherwise.
    const std::int8_t* fineTiles = nullptr;
    const float* fineScales = nullptr;
    const std::int32_t* fineOffsetSums = nullptr;

    std::size_t quads() const noexcept { return quantisedPaddedColumns(columns) / 4; }
    const std::int8_t* block(std::size_t rowBlock) const noexcept
    {
        return tiles + rowBlock * quads() * quantisedQuadBytes;
    }
    float inputLevels() const noexcept { return quantisedInputLevels(columns); }
    bool empty() const noexcept { return tiles == nullptr; }
    bool hasFinePart() const noexcept { return fineTiles != nullptr; }
    // The fine part as a matrix of its own, for the same product kernels.
    QuantisedMatrix finePart() const noexcept
    {
        QuantisedMatrix fine;
        fine.tiles = fineTiles;
        fine.rowScales = fineScales;
        fine.offsetSums = fineOffsetSums;
        fine.rows = rows;
        fine.columns = columns;
        return fine;
    }
};

// How far a row's 8-bit form may stand from its float weights and still be
// used: the root of the squared weight errors summed over the row, which is
// the product's RMS error for inputs of unit size and random signs (the GRU
// states and the dense layer's outputs are within +-1, the features are
// normalised). Trained rows of evenly spread weights come out a few
// hundredths off at most (about 0.13 x their deviation for 384 columns);
// a row built by hand around a cancellation (a weight of 1250 beside one of
// -125 whose sum with the bias must be exact) comes out units off and is
// computed in float, from the row-major float weights.
inline constexpr float quantisedRowErrorLimit = 0.05f;

// A matrix whose 8-bit rows stand further than this from their float weights
// (the same measure, its largest row) keeps a fine part. Trained weights as
// training leaves them come out about 0.01 off a row, and a trained
// recurrent model carries that far enough from step to step to move its
// gains by up to 0.02 (over the 0.01 the mask is held to; each of the five
// matrices alone moves them by 0.005 to 0.01), while the fine part leaves
// about a hundredth of the error. The shipped tables, hand-built of values
// the 8 bits hold or trained and then put on the 8-bit grid
// (tools/training/put_on_grid.py), come out 0 off and read one byte a
// weight; the fine part keeps any other table right.
inline constexpr float quantisedFineLimit = 1e-3f;

// Writes a matrix whose weights lie on their rows' 8-bit grids (each weight
// a whole number of steps of its row's largest magnitude / 127, within float
// rounding) as levels column by column (columnLevels[c x rows + r], rows x
// columns bytes) and its row scales (rows floats), and returns true; returns
// false, with the outputs unspecified, when a weight stands off its grid or a
// row holds a non-finite value. Runs at load.
bool columnLevelsOnGrid(const float* weights, std::size_t rows, std::size_t columns, std::int8_t* columnLevels,
                        float* rowScales) noexcept;

// The input of a product in its two forms: the 16-bit values, and their low
// bytes and offset high bytes (value = 256 x (high - 128) + low); each
// quantisedVectorValues(n) long.
struct QuantisedVector
{
    std::int16_t* values = nullptr;
    std::uint8_t* lowBytes = nullptr;
    std::uint8_t* highBytes = nullptr;
};

// Converts a row-major float matrix into the layout above. tiles must hold
// quantisedTileBytes(rows, columns) bytes, rowScales, offsetSums and
// floatRows rows values each. A row of zeros gets scale 0; a row holding a
// non-finite value gets a NaN scale, so the products it gives are NaN, as
// the float product's would be. A row whose error is above
// quantisedRowErrorLimit is stored as zeros with scale 0 and listed in
// floatRows, in order; returns how many were listed. Runs at load, never on
// the audio thread.
std::size_t quantiseMatrix(const float* weights, std::size_t rows, std::size_t columns, std::int8_t* tiles,
                           float* rowScales, std::int32_t* offsetSums, std::int32_t* floatRows) noexcept;

// The largest row error (as for quantisedRowErrorLimit) of the 8-bit rows of
// a converted matrix against its row-major float weights; rows computed in
// float or holding a non-finite value are left out. Runs at load.
float largestQuantisedRowError(const float* weights, const QuantisedMatrix& matrix) noexcept;

// Writes the fine part of a converted matrix: what each 8-bit row leaves of
// its float weights, scaled to +-127 by the row's own largest remainder, in
// the layout of the tiles. fineTiles holds quantisedTileBytes(rows, columns)
// bytes, fineScales and fineOffsetSums rows values each. Rows computed in
// float, non-finite rows and rows held exactly get scale 0 and zeros. Runs at
// load.
void quantiseRemainder(const float* weights, const QuantisedMatrix& matrix, std::int8_t* fineTiles,
                       float* fineScales, std::int32_t* fineOffsetSums) noexcept;

// Converts n input values to +-levels into both forms of vector (the padding
// zero) and returns the scale: input = scale x value.
// A vector of zeros has scale 0; a non-finite value makes the scale NaN (and
// every product NaN, so the network sees it). Rounds to nearest, the same on
// every processor.
float quantiseVector(const float* input, std::size_t n, float levels, const QuantisedVector& vector) noexcept;

// output[r] = bias[r] + rowScales[r] x inputScale x sums[r] for r < rows, in
// the same rounding on every processor (no fused multiply-add).
// With fineSums (the sums of the matrix's fine part against the same
// vector), output[r] = bias[r] + (rowScales[r] x inputScale x sums[r]
// + fineScales[r] x inputScale x fineSums[r]).
void finishQuantisedProduct(const std::int32_t* sums, const QuantisedMatrix& matrix, float inputScale,
                            const float* bias, float* output, const std::int32_t* fineSums = nullptr) noexcept;
} // namespace quillane
