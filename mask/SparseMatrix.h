#pragma once

// The compute form of a matrix that is nearly all zeros: the rows that hold
// a nonzero weight, and those weights with their columns. The hand-built
// models are built of a few units per band, and under one weight in a
// hundred of theirs is not zero: their 8-bit and float products read the
// zeros too, and at several hundred kilobytes a step that was most of what a
// refinement step cost. Read in this form a step touches a few kilobytes.
// Trained models are dense and never take it.

#include <cstddef>
#include <cstdint>

namespace quillane
{
struct SparseMatrix
{
    const std::uint32_t* rowOf = nullptr;     // the listed rows, rising
    const std::uint32_t* starts = nullptr;    // listed + 1: listed row i's weights are [starts[i], starts[i + 1])
    const std::uint32_t* columns = nullptr;   // the column of each weight
    const float* values = nullptr;            // the weights, row by row, columns rising
    std::size_t rows = 0;                     // all the rows, listed or not
    std::size_t listed = 0;                   // the rows that hold a nonzero weight

    bool empty() const noexcept { return starts == nullptr; }
    std::size_t nonzeros() const noexcept { return empty() ? 0 : starts[listed]; }
};

// The nonzero weights of a row-major matrix (a NaN or infinity counts: its
// product is not zero).
std::size_t countNonzeroWeights(const float* weights, std::size_t rows, std::size_t columns) noexcept;

// Whether the sparse form pays: it reads about eight bytes a nonzero weight,
// and it is taken only where that is at most a quarter of the matrix's bytes
// in 8 bits (one weight in 32 or fewer not zero), so that its scattered reads
// still win and a dense trained matrix never moves to it.
bool sparseFormPays(std::size_t nonzeros, std::size_t rows, std::size_t columns) noexcept;

// The bytes the sparse form of a matrix takes at most (a multiple of 64).
std::size_t sparseMatrixBytes(std::size_t rows, std::size_t nonzeros) noexcept;

// Writes the sparse form into storage (sparseMatrixBytes long, 64-byte
// aligned) and returns its view. Runs at load, never on the audio thread.
SparseMatrix buildSparseMatrix(const float* weights, std::size_t rows, std::size_t columns,
                               std::byte* storage) noexcept;

// output (rows) := bias + the matrix x input. A row's products are added in
// the order of their columns, and the sum then to its bias, as the float
// product does; a row of zeros is its bias. A zero weight reads nothing, so a
// non-finite input reaches only the rows that weigh it.
void sparseProduct(const SparseMatrix& matrix, const float* bias, const float* input, float* output) noexcept;
} // namespace quillane
