#include "analysis/Gemm4xN.h"

#include <immintrin.h>

// Built with contraction off (engine/CMakeLists.txt): the compiler would
// otherwise fuse the product and the sum below into one rounding, and the
// result would depend on the machine. Every block keeps its 4 x W sums in
// registers and broadcasts one A value per row and k; the products are added
// one by one in the order of k, as the plain loop does.

namespace quillane
{
namespace
{
void block16(float* C, int ldc, const float* A, const float* B, int ldb, int K, int j) noexcept
{
    __m256 c[4][2];
    for (int r = 0; r < 4; ++r)
    {
        c[r][0] = _mm256_loadu_ps(C + r * ldc + j);
        c[r][1] = _mm256_loadu_ps(C + r * ldc + j + 8);
    }
    for (int k = 0; k < K; ++k)
    {
        const __m256 b0 = _mm256_loadu_ps(B + k * ldb + j);
        const __m256 b1 = _mm256_loadu_ps(B + k * ldb + j + 8);
        for (int r = 0; r < 4; ++r)
        {
            const __m256 a = _mm256_broadcast_ss(A + r * K + k);
            c[r][0] = _mm256_add_ps(c[r][0], _mm256_mul_ps(a, b0));
            c[r][1] = _mm256_add_ps(c[r][1], _mm256_mul_ps(a, b1));
        }
    }
    for (int r = 0; r < 4; ++r)
    {
        _mm256_storeu_ps(C + r * ldc + j, c[r][0]);
        _mm256_storeu_ps(C + r * ldc + j + 8, c[r][1]);
    }
}

void block8(float* C, int ldc, const float* A, const float* B, int ldb, int K, int j) noexcept
{
    __m256 c[4];
    for (int r = 0; r < 4; ++r)
        c[r] = _mm256_loadu_ps(C + r * ldc + j);
    for (int k = 0; k < K; ++k)
    {
        const __m256 b = _mm256_loadu_ps(B + k * ldb + j);
        for (int r = 0; r < 4; ++r)
            c[r] = _mm256_add_ps(c[r], _mm256_mul_ps(_mm256_broadcast_ss(A + r * K + k), b));
    }
    for (int r = 0; r < 4; ++r)
        _mm256_storeu_ps(C + r * ldc + j, c[r]);
}

void block4(float* C, int ldc, const float* A, const float* B, int ldb, int K, int j) noexcept
{
    __m128 c[4];
    for (int r = 0; r < 4; ++r)
        c[r] = _mm_loadu_ps(C + r * ldc + j);
    for (int k = 0; k < K; ++k)
    {
        const __m128 b = _mm_loadu_ps(B + k * ldb + j);
        for (int r = 0; r < 4; ++r)
            c[r] = _mm_add_ps(c[r], _mm_mul_ps(_mm_broadcast_ss(A + r * K + k), b));
    }
    for (int r = 0; r < 4; ++r)
        _mm_storeu_ps(C + r * ldc + j, c[r]);
}

void column(float* C, int ldc, const float* A, const float* B, int ldb, int K, int j) noexcept
{
    for (int r = 0; r < 4; ++r)
    {
        float s = C[r * ldc + j];
        for (int k = 0; k < K; ++k)
            s = s + A[r * K + k] * B[k * ldb + j];
        C[r * ldc + j] = s;
    }
}
} // namespace

void gemm4xN(float* C, int ldc, const float* A, const float* B, int ldb, int K, int N) noexcept
{
    int j = 0;
    for (; j + 16 <= N; j += 16)
        block16(C, ldc, A, B, ldb, K, j);
    for (; j + 8 <= N; j += 8)
        block8(C, ldc, A, B, ldb, K, j);
    for (; j + 4 <= N; j += 4)
        block4(C, ldc, A, B, ldb, K, j);
    for (; j < N; ++j)
        column(C, ldc, A, B, ldb, K, j);
}
} // namespace quillane
