#include "analysis/Gemm4xN.h"

// Built with contraction off (engine/CMakeLists.txt): the compiler would
// otherwise fuse the product and the sum below into one rounding on machines
// with FMA, and the result would depend on the machine.

namespace quillane
{
namespace
{
// One block of W columns: 4 x W accumulators, one A value broadcast per row
// and k.
template <int W>
inline void block(float* C, int ldc, const float* A, const float* B, int ldb, int K, int j) noexcept
{
    float acc[4][W];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < W; ++c)
            acc[r][c] = C[r * ldc + j + c];
    for (int k = 0; k < K; ++k)
    {
        const float* b = B + k * ldb + j;
        for (int r = 0; r < 4; ++r)
        {
            const float a = A[r * K + k];
            for (int c = 0; c < W; ++c)
                acc[r][c] = acc[r][c] + a * b[c];
        }
    }
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < W; ++c)
            C[r * ldc + j + c] = acc[r][c];
}
} // namespace

void gemm4xN(float* C, int ldc, const float* A, const float* B, int ldb, int K, int N) noexcept
{
    int j = 0;
    for (; j + 16 <= N; j += 16)
        block<16>(C, ldc, A, B, ldb, K, j);
    for (; j + 8 <= N; j += 8)
        block<8>(C, ldc, A, B, ldb, K, j);
    for (; j + 4 <= N; j += 4)
        block<4>(C, ldc, A, B, ldb, K, j);
    for (; j < N; ++j)
        block<1>(C, ldc, A, B, ldb, K, j);
}
} // namespace quillane
