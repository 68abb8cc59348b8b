#pragma once

namespace quillane
{
// C[4 x N] += A[4 x K] x B[K x N]: the building block of every layer of the
// band-history network, four output rows per call.
//
// C: 4 rows of N floats, rows ldc apart. A: 4 rows of K floats one after the
// other (row stride K). B: K rows of N floats, rows ldb apart. K >= 1.
// Every C[r][j] is summed in the order k = 0, 1, ... onto the value already
// in C, each product rounded before it is added (no fused multiply-add): the
// column blocking (16, then 8, then 4, then single columns) changes only the
// speed, never a bit of the result, so the four column slices of one network
// and a plain loop all agree exactly. Audio thread; allocates nothing.
void gemm4xN(float* C, int ldc, const float* A, const float* B, int ldb, int K, int N) noexcept;
} // namespace quillane
