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
// How far ahead the vector kernels ask for their tiles: a step finds most of
// its weights out of cache (the rest of the hop ran in between), and several
// streams of a tile per instruction or two outrun the processor's own
// prefetch (measured: a cold live step about a quarter faster).
constexpr std::size_t prefetchAhead = 2048;

// Four bytes of a plane, columns 4q..4q+3, as one 32-bit word.
inline std::int32_t quadWord(const std::uint8_t* bytes, std::size_t q) noexcept
{
    std::int32_t word;
    std::memcpy(&word, bytes + 4 * q, sizeof(word));
    return word;
}

// Four 16-bit values, columns 4q..4q+3, as one 64-bit word.
inline long long quadValues(const std::int16_t* values, std::size_t q) noexcept
{
    long long word;
    std::memcpy(&word, values + 4 * q, sizeof(word));
    return word;
}

void productPlain(const QuantisedMatrix& m, const QuantisedVector& x, std::int32_t* sums) noexcept
{
    const std::size_t quads = m.quads();
    for (std::size_t r = 0; r < m.rows; ++r)
    {
        const std::int8_t* row = m.block(r / quantisedRowBlock) + (r % quantisedRowBlock) * 4;
        std::int64_t sum = 0;
        for (std::size_t q = 0; q < quads; ++q)
            for (std::size_t k = 0; k < 4; ++k)
                sum += static_cast<std::int64_t>(row[q * quantisedQuadBytes + k]) * x.values[4 * q + k];
        sums[r] = static_cast<std::int32_t>(sum);
    }
}

// Plain x86-64: weight bytes sign-extended to 16 bits (unpacked with
// themselves, shifted right) and multiplied and added in pairs against the
// 16-bit inputs; each 32-bit lane holds half of a row's quad, and the halves
// are added once per block.
void productSse2(const QuantisedMatrix& m, const QuantisedVector& input, std::int32_t* sums) noexcept
{
    const std::size_t quads = m.quads();
    const std::size_t blocks = m.rows / quantisedRowBlock;
    for (std::size_t b = 0; b < blocks; ++b)
    {
        const std::int8_t* tile = m.block(b);
        __m128i acc[8];
        for (auto& a : acc)
            a = _mm_setzero_si128();
        for (std::size_t q = 0; q < quads; ++q)
        {
            const __m128i x = _mm_set1_epi64x(quadValues(input.values, q));
            const std::int8_t* t = tile + q * quantisedQuadBytes;
            for (int u = 0; u < 4; ++u)
            {
                const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16 * u));
                const __m128i low = _mm_srai_epi16(_mm_unpacklo_epi8(w, w), 8);
                const __m128i high = _mm_srai_epi16(_mm_unpackhi_epi8(w, w), 8);
                acc[2 * u] = _mm_add_epi32(acc[2 * u], _mm_madd_epi16(low, x));
                acc[2 * u + 1] = _mm_add_epi32(acc[2 * u + 1], _mm_madd_epi16(high, x));
            }
        }
        for (int u = 0; u < 4; ++u)
        {
            const __m128 a = _mm_castsi128_ps(acc[2 * u]);
            const __m128 c = _mm_castsi128_ps(acc[2 * u + 1]);
            const __m128i even = _mm_castps_si128(_mm_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + b * quantisedRowBlock + 4 * u),
                             _mm_add_epi32(even, odd));
        }
    }
}

// AVX2: the same widening, four rows of a quad per instruction; the halves of
// each row are added once per block.
__attribute__((target("avx2"))) void productAvx2(const QuantisedMatrix& m, const QuantisedVector& input,
                                                 std::int32_t* sums) noexcept
{
    const std::size_t quads = m.quads();
    const std::size_t blocks = m.rows / quantisedRowBlock;
    for (std::size_t b = 0; b < blocks; ++b)
    {
        const std::int8_t* tile = m.block(b);
        __m256i acc[4];
        for (auto& a : acc)
            a = _mm256_setzero_si256();
        for (std::size_t q = 0; q < quads; ++q)
        {
            const __m256i x = _mm256_set1_epi64x(quadValues(input.values, q));
            const std::int8_t* t = tile + q * quantisedQuadBytes;
            _mm_prefetch(reinterpret_cast<const char*>(t + prefetchAhead), _MM_HINT_T0);
            for (int u = 0; u < 4; ++u)
            {
                const __m256i w = _mm256_cvtepi8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(t + 16 * u)));
                acc[u] = _mm256_add_epi32(acc[u], _mm256_madd_epi16(w, x));
            }
        }
        // Rows 0-3 and 4-7 (then 8-11 and 12-15): the pairwise sums come out
        // as 0 1 4 5 | 2 3 6 7 and are put back in order.
        for (int half = 0; half < 2; ++half)
        {
            const __m256i rows = _mm256_permute4x64_epi64(_mm256_hadd_epi32(acc[2 * half], acc[2 * half + 1]), 0xd8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + b * quantisedRowBlock + 8 * half), rows);
        }
    }
}

// The 8-bit dot products: each input byte plane against the weight bytes,
// then sum = 256 x (high-plane sum - 128 x row sum) + low-plane sum, in
// wrapping 32-bit arithmetic (the true sum fits, so the wrapped one is it).
// AVX-VNNI: 8 rows of a quad per instruction, two row blocks per pass.
__attribute__((target("avx2,avxvnni"))) void productAvxVnni(const QuantisedMatrix& m, const QuantisedVector& input,
                                                            std::int32_t* sums) noexcept
{
    const std::size_t quads = m.quads();
    const std::size_t blocks = m.rows / quantisedRowBlock;
    for (std::size_t b = 0; b < blocks; b += 2)
    {
        const bool both = b + 1 < blocks;
        const std::int8_t* t[2] = { m.block(b), both ? m.block(b + 1) : m.block(b) };
        __m256i low[4], high[4];
        for (int k = 0; k < 4; ++k)
            low[k] = high[k] = _mm256_setzero_si256();
        for (std::size_t q = 0; q < quads; ++q)
        {
            const __m256i xl = _mm256_set1_epi32(quadWord(input.lowBytes, q));
            const __m256i xh = _mm256_set1_epi32(quadWord(input.highBytes, q));
            const std::size_t at = q * quantisedQuadBytes;
            _mm_prefetch(reinterpret_cast<const char*>(t[0] + at + prefetchAhead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(t[1] + at + prefetchAhead), _MM_HINT_T0);
            for (int k = 0; k < 4; ++k)
            {
                const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(t[k / 2] + at + 32 * (k % 2)));
                low[k] = _mm256_dpbusd_avx_epi32(low[k], xl, w);
                high[k] = _mm256_dpbusd_avx_epi32(high[k], xh, w);
            }
        }
        for (int k = 0; k < (both ? 4 : 2); ++k)
        {
            const std::size_t row = b * quantisedRowBlock + 8 * static_cast<std::size_t>(k);
            const __m256i offset = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m.offsetSums + row));
            const __m256i sum
                = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(high[k], offset), _mm256_set1_epi32(256)), low[k]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + row), sum);
        }
    }
}

// AVX-512 VNNI: a whole 16-row tile per instruction, four row blocks per pass.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void
productAvx512Vnni(const QuantisedMatrix& m, const QuantisedVector& input, std::int32_t* sums) noexcept
{
    const std::size_t quads = m.quads();
    const std::size_t blocks = m.rows / quantisedRowBlock;
    std::size_t b = 0;
    for (; b < blocks;)
    {
        const std::size_t count = blocks - b >= 4 ? 4 : 1;
        const std::int8_t* t[4] = { m.block(b), m.block(b + (count > 1 ? 1 : 0)), m.block(b + (count > 1 ? 2 : 0)),
                                    m.block(b + (count > 1 ? 3 : 0)) };
        __m512i low[4], high[4];
        for (int k = 0; k < 4; ++k)
            low[k] = high[k] = _mm512_setzero_si512();
        if (count == 4)
            for (std::size_t q = 0; q < quads; ++q)
            {
                const __m512i xl = _mm512_set1_epi32(quadWord(input.lowBytes, q));
                const __m512i xh = _mm512_set1_epi32(quadWord(input.highBytes, q));
                const std::size_t at = q * quantisedQuadBytes;
                for (int k = 0; k < 4; ++k)
                {
                    _mm_prefetch(reinterpret_cast<const char*>(t[k] + at + prefetchAhead), _MM_HINT_T0);
                    const __m512i w = _mm512_load_si512(t[k] + at);
                    low[k] = _mm512_dpbusd_epi32(low[k], xl, w);
                    high[k] = _mm512_dpbusd_epi32(high[k], xh, w);
                }
            }
        else
            for (std::size_t q = 0; q < quads; ++q)
            {
                const __m512i w = _mm512_load_si512(t[0] + q * quantisedQuadBytes);
                low[0] = _mm512_dpbusd_epi32(low[0], _mm512_set1_epi32(quadWord(input.lowBytes, q)), w);
                high[0] = _mm512_dpbusd_epi32(high[0], _mm512_set1_epi32(quadWord(input.highBytes, q)), w);
            }
        for (std::size_t k = 0; k < count; ++k)
        {
            const std::size_t row = (b + k) * quantisedRowBlock;
            const __m512i offset = _mm512_loadu_si512(m.offsetSums + row);
            const __m512i sum
                = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_sub_epi32(high[k], offset), _mm512_set1_epi32(256)), low[k]);
            _mm512_storeu_si512(sums + row, sum);
        }
        b += count;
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

void quantisedProductWith(QuantisedKernel kernel, const QuantisedMatrix& matrix, const QuantisedVector& values,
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

void quantisedProduct(const QuantisedMatrix& matrix, const QuantisedVector& values, std::int32_t* sums) noexcept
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
