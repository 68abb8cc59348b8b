// Each kernel is compiled for its own instruction set through a function
// attribute; the file itself builds for plain x86-64 and a kernel only runs
// once the processor is known to have its instructions.
#include "mask/QuantisedProduct.h"

#include "platform/VectorTarget.h"

#include <immintrin.h>

#include <cstring>

namespace quillane
{
namespace
{
// Two inputs of the vector, columns 2p and 2p + 1, as one 32-bit word.
inline std::int32_t pairWord(const std::int16_t* values, std::size_t p) noexcept
{
    std::int32_t word;
    std::memcpy(&word, values + 2 * p, sizeof(word));
    return word;
}

void productPlain(const QuantisedMatrix& m, const std::int16_t* values, std::int32_t* sums) noexcept
{
    const std::size_t pairs = m.pairs();
    for (std::size_t r = 0; r < m.rows; ++r)
    {
        const std::int8_t* row = m.block(r / quantisedRowBlock) + (r % quantisedRowBlock) * 2;
        std::int32_t sum = 0;
        for (std::size_t p = 0; p < pairs; ++p)
            for (std::size_t k = 0; k < 2; ++k)
                sum += static_cast<std::int32_t>(row[p * quantisedPairBytes + k]) * values[2 * p + k];
        sums[r] = sum;
    }
}

// Plain x86-64: bytes sign-extended to 16 bits (unpacked with themselves,
// shifted right), four rows of a pair per multiply-add.
void productSse2(const QuantisedMatrix& m, const std::int16_t* values, std::int32_t* sums) noexcept
{
    const std::size_t pairs = m.pairs();
    const std::size_t blocks = m.rows / quantisedRowBlock;
    for (std::size_t b = 0; b < blocks; ++b)
    {
        const std::int8_t* tile = m.block(b);
        __m128i acc[4];
        for (auto& a : acc)
            a = _mm_setzero_si128();
        for (std::size_t p = 0; p < pairs; ++p)
        {
            const __m128i x = _mm_set1_epi32(pairWord(values, p));
            const std::int8_t* t = tile + p * quantisedPairBytes;
            for (int half = 0; half < 2; ++half)
            {
                const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16 * half));
                const __m128i low = _mm_srai_epi16(_mm_unpacklo_epi8(w, w), 8);
                const __m128i high = _mm_srai_epi16(_mm_unpackhi_epi8(w, w), 8);
                acc[2 * half] = _mm_add_epi32(acc[2 * half], _mm_madd_epi16(low, x));
                acc[2 * half + 1] = _mm_add_epi32(acc[2 * half + 1], _mm_madd_epi16(high, x));
            }
        }
        for (int k = 0; k < 4; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + b * quantisedRowBlock + 4 * k), acc[k]);
    }
}

// AVX2 and AVX-VNNI: 8 rows of a pair per instruction. Two row blocks per
// pass (four accumulators), with even and odd pairs on separate accumulators
// so the additions do not wait on each other. A macro, as the two
// instruction sets need the same loop compiled twice.
#define QUILLANE_PRODUCT_256(ACCUMULATE)                                                                     \
    const std::size_t pairs = m.pairs();                                                                    \
    const std::size_t blocks = m.rows / quantisedRowBlock;                                                  \
    for (std::size_t b = 0; b < blocks; b += 2)                                                             \
    {                                                                                                       \
        const bool both = b + 1 < blocks;                                                                   \
        const std::int8_t* t[2] = { m.block(b), both ? m.block(b + 1) : m.block(b) };                      \
        __m256i acc[2][4];                                                                                  \
        for (int k = 0; k < 4; ++k)                                                                         \
            acc[0][k] = acc[1][k] = _mm256_setzero_si256();                                                 \
        for (std::size_t p = 0; p < pairs; ++p)                                                             \
        {                                                                                                   \
            __m256i* a = acc[p & 1];                                                                        \
            const __m256i x = _mm256_set1_epi32(pairWord(values, p));                                       \
            const std::size_t at = p * quantisedPairBytes;                                                  \
            for (int k = 0; k < 4; ++k)                                                                     \
            {                                                                                               \
                const __m256i w = _mm256_cvtepi8_epi16(                                                     \
                    _mm_load_si128(reinterpret_cast<const __m128i*>(t[k / 2] + at + 16 * (k % 2))));        \
                a[k] = ACCUMULATE(a[k], w, x);                                                              \
            }                                                                                               \
        }                                                                                                   \
        std::int32_t* out = sums + b * quantisedRowBlock;                                                   \
        for (int k = 0; k < (both ? 4 : 2); ++k)                                                            \
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * k), _mm256_add_epi32(acc[0][k], acc[1][k])); \
    }

#define QUILLANE_PAIRWISE_MULTIPLY_ADD(acc, w, x) _mm256_add_epi32(acc, _mm256_madd_epi16(w, x))

__attribute__((target("avx2"))) void productAvx2(const QuantisedMatrix& m, const std::int16_t* values,
                                                 std::int32_t* sums) noexcept
{
    QUILLANE_PRODUCT_256(QUILLANE_PAIRWISE_MULTIPLY_ADD)
}

__attribute__((target("avx2,avxvnni"))) void productAvxVnni(const QuantisedMatrix& m, const std::int16_t* values,
                                                            std::int32_t* sums) noexcept
{
    QUILLANE_PRODUCT_256(_mm256_dpwssd_avx_epi32)
}

#undef QUILLANE_PAIRWISE_MULTIPLY_ADD
#undef QUILLANE_PRODUCT_256

// AVX-512 VNNI: a whole 16-row tile per instruction, four row blocks per
// pass with even and odd pairs apart.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void
productAvx512Vnni(const QuantisedMatrix& m, const std::int16_t* values, std::int32_t* sums) noexcept
{
    const std::size_t pairs = m.pairs();
    const std::size_t blocks = m.rows / quantisedRowBlock;
    std::size_t b = 0;
    for (; b + 4 <= blocks; b += 4)
    {
        const std::int8_t* t[4] = { m.block(b), m.block(b + 1), m.block(b + 2), m.block(b + 3) };
        __m512i acc[2][4];
        for (int k = 0; k < 4; ++k)
            acc[0][k] = acc[1][k] = _mm512_setzero_si512();
        for (std::size_t p = 0; p < pairs; ++p)
        {
            __m512i* a = acc[p & 1];
            const __m512i x = _mm512_set1_epi32(pairWord(values, p));
            const std::size_t at = p * quantisedPairBytes;
            for (int k = 0; k < 4; ++k)
            {
                const __m512i w = _mm512_cvtepi8_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(t[k] + at)));
                a[k] = _mm512_dpwssd_epi32(a[k], w, x);
            }
        }
        for (int k = 0; k < 4; ++k)
            _mm512_storeu_si512(sums + (b + k) * quantisedRowBlock, _mm512_add_epi32(acc[0][k], acc[1][k]));
    }
    for (; b < blocks; ++b)
    {
        const std::int8_t* tile = m.block(b);
        __m512i acc = _mm512_setzero_si512();
        for (std::size_t p = 0; p < pairs; ++p)
        {
            const __m512i w = _mm512_cvtepi8_epi16(
                _mm256_load_si256(reinterpret_cast<const __m256i*>(tile + p * quantisedPairBytes)));
            acc = _mm512_dpwssd_epi32(acc, w, _mm512_set1_epi32(pairWord(values, p)));
        }
        _mm512_storeu_si512(sums + b * quantisedRowBlock, acc);
    }
}

struct ProcessorKernels
{
    bool avx2;
    bool avxVnni;
    bool avx512Vnni;
};

const ProcessorKernels& processorKernels() noexcept
{
    static const ProcessorKernels kernels = [] {
        __builtin_cpu_init();
        // The vector targets already check the processor and the operating
        // system for AVX2 and AVX-512; each adds its dot-product flag here.
        const bool avx2 = vectorTargetAvailable(VectorTarget::avx2);
        return ProcessorKernels { avx2, avx2 && __builtin_cpu_supports("avxvnni") != 0,
                                  vectorTargetAvailable(VectorTarget::avx512)
                                      && __builtin_cpu_supports("avx512vnni") != 0 };
    }();
    return kernels;
}
} // namespace

QuantisedKernel activeQuantisedKernel() noexcept
{
    const ProcessorKernels& has = processorKernels();
    switch (activeVectorTarget())
    {
        case VectorTarget::avx512:
            if (has.avx512Vnni)
                return QuantisedKernel::avx512Vnni;
            [[fallthrough]];
        case VectorTarget::avx2:
            if (has.avxVnni)
                return QuantisedKernel::avxVnni;
            return has.avx2 ? QuantisedKernel::avx2 : QuantisedKernel::sse2;
        case VectorTarget::baseline: break;
    }
    return QuantisedKernel::sse2;
}

bool quantisedKernelAvailable(QuantisedKernel kernel) noexcept
{
    const ProcessorKernels& has = processorKernels();
    switch (kernel)
    {
        case QuantisedKernel::plain:
        case QuantisedKernel::sse2: return true;
        case QuantisedKernel::avx2: return has.avx2;
        case QuantisedKernel::avxVnni: return has.avxVnni;
        case QuantisedKernel::avx512Vnni: return has.avx512Vnni;
    }
    return false;
}

void quantisedProductWith(QuantisedKernel kernel, const QuantisedMatrix& matrix, const std::int16_t* values,
                          std::int32_t* sums) noexcept
{
    if (!quantisedKernelAvailable(kernel))
        kernel = QuantisedKernel::plain;
    switch (kernel)
    {
        case QuantisedKernel::plain: productPlain(matrix, values, sums); return;
        case QuantisedKernel::sse2: productSse2(matrix, values, sums); return;
        case QuantisedKernel::avx2: productAvx2(matrix, values, sums); return;
        case QuantisedKernel::avxVnni: productAvxVnni(matrix, values, sums); return;
        case QuantisedKernel::avx512Vnni: productAvx512Vnni(matrix, values, sums); return;
    }
}

void quantisedProduct(const QuantisedMatrix& matrix, const std::int16_t* values, std::int32_t* sums) noexcept
{
    quantisedProductWith(activeQuantisedKernel(), matrix, values, sums);
}

const char* quantisedKernelName(QuantisedKernel kernel) noexcept
{
    switch (kernel)
    {
        case QuantisedKernel::plain: return "plain";
        case QuantisedKernel::sse2: return "sse2";
        case QuantisedKernel::avx2: return "avx2";
        case QuantisedKernel::avxVnni: return "avx-vnni";
        case QuantisedKernel::avx512Vnni: return "avx512-vnni";
    }
    return "plain";
}
} // namespace quillane
