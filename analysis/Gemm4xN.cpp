// Compiled once per vector target (see platform/VectorTargets.h), and with
// contraction off (engine/CMakeLists.txt): the compiler would otherwise fuse
// the product and the sum below into one rounding, and the result would
// depend on the machine. Every block keeps its 4 x W sums in registers and
// broadcasts one A value per row and k; the products are added one by one in
// the order of k, as the plain loop does, so every target gives the same bits.
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "analysis/Gemm4xN.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include "analysis/Gemm4xN.h"
#include "platform/VectorTarget.h"

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// Columns j .. j + Vectors x Lanes(d) - 1.
template <int Vectors, class D>
HWY_INLINE void block(D d, float* C, int ldc, const float* A, const float* B, int ldb, int K, int j) noexcept
{
    const int lanes = static_cast<int>(hn::Lanes(d));
    hn::Vec<D> c[4][Vectors];
    for (int r = 0; r < 4; ++r)
        for (int v = 0; v < Vectors; ++v)
            c[r][v] = hn::LoadU(d, C + r * ldc + j + v * lanes);
    for (int k = 0; k < K; ++k)
    {
        hn::Vec<D> b[Vectors];
        for (int v = 0; v < Vectors; ++v)
            b[v] = hn::LoadU(d, B + k * ldb + j + v * lanes);
        for (int r = 0; r < 4; ++r)
        {
            const auto a = hn::Set(d, A[r * K + k]);
            for (int v = 0; v < Vectors; ++v)
                c[r][v] = hn::Add(c[r][v], hn::Mul(a, b[v]));
        }
    }
    for (int r = 0; r < 4; ++r)
        for (int v = 0; v < Vectors; ++v)
            hn::StoreU(c[r][v], d, C + r * ldc + j + v * lanes);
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

void gemm4xN(float* C, int ldc, const float* A, const float* B, int ldb, int K, int N) noexcept
{
    const hn::ScalableTag<float> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    int j = 0;
    for (; j + 2 * lanes <= N; j += 2 * lanes)
        block<2>(d, C, ldc, A, B, ldb, K, j);
    for (; j + lanes <= N; j += lanes)
        block<1>(d, C, ldc, A, B, ldb, K, j);
    // Narrower vectors for what is left (on the wide targets).
    const hn::CappedTag<float, 8> d8;
    const hn::CappedTag<float, 4> d4;
    for (; j + 8 <= N && hn::Lanes(d8) == 8; j += 8)
        block<1>(d8, C, ldc, A, B, ldb, K, j);
    for (; j + 4 <= N && hn::Lanes(d4) == 4; j += 4)
        block<1>(d4, C, ldc, A, B, ldb, K, j);
    for (; j < N; ++j)
        column(C, ldc, A, B, ldb, K, j);
}
} // namespace quillane::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane
{
void gemm4xN(float* C, int ldc, const float* A, const float* B, int ldb, int K, int N) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(gemm4xN))(C, ldc, A, B, ldb, K, N);
}
} // namespace quillane
#endif
