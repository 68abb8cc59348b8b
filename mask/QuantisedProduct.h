#pragma once

// The exact integer product of an 8-bit mask matrix and a 16-bit vector
// (layout in QuantisedMatrix.h), on the instructions this processor has: the
// 8-bit dot products (AVX-512 VNNI, AVX-VNNI) take the vector's two byte
// planes against the weight bytes; without them (AVX2, and SSE2 on plain
// x86-64) the weight bytes are widened to 16 bits and multiplied and added in
// pairs. The sums are exact, so every kernel gives the same result bit for
// bit.
// Audio thread: no allocation, no locks.

#include "mask/QuantisedMatrix.h"

#include <cstdint>

namespace quillane
{
enum class QuantisedKernel : int
{
    plain,      // the loop every kernel must equal
    sse2,       // plain x86-64
    avx2,       // 256-bit pairwise multiply-adds
    avxVnni,    // 256-bit 8-bit dot products
    avx512Vnni  // 512-bit 8-bit dot products
};

// sums[r] = sum over c of values[c] x stored[r][c], for r < matrix.rows.
// values holds both forms of quantisedVectorValues(matrix.columns) values,
// padding zero, each within +-matrix.inputLevels() (quantiseVector).
void quantisedProduct(const QuantisedMatrix& matrix, const QuantisedVector& values, std::int32_t* sums) noexcept;

// The kernel quantisedProduct runs now: the widest this processor has within
// the active vector target (platform/VectorTarget.h).
QuantisedKernel activeQuantisedKernel() noexcept;

// For the tests and the benchmark: whether the processor runs a kernel, and
// one kernel's product.
bool quantisedKernelAvailable(QuantisedKernel kernel) noexcept;
void quantisedProductWith(QuantisedKernel kernel, const QuantisedMatrix& matrix, const QuantisedVector& values,
                          std::int32_t* sums) noexcept;
const char* quantisedKernelName(QuantisedKernel kernel) noexcept;
} // namespace quillane
