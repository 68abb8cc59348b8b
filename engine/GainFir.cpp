#include "engine/GainFir.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace quillane
{
#if defined(__AVX2__) && defined(__FMA__)
namespace
{
// Four lane accumulators to four sums: lanes pairwise within each half, then
// the two halves. The single-output path below reduces in the same order.
inline __m128 reduceFour(__m256 a, __m256 b, __m256 c, __m256 d) noexcept
{
    const __m256 ab = _mm256_hadd_ps(a, b);
    const __m256 cd = _mm256_hadd_ps(c, d);
    const __m256 abcd = _mm256_hadd_ps(ab, cd);
    return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}

inline float reduceOne(__m256 a) noexcept
{
    __m128 low = _mm256_castps256_ps128(a);
    __m128 high = _mm256_extractf128_ps(a, 1);
    low = _mm_hadd_ps(low, low);
    low = _mm_hadd_ps(low, low);
    high = _mm_hadd_ps(high, high);
    high = _mm_hadd_ps(high, high);
    return _mm_cvtss_f32(_mm_add_ss(low, high));
}
} // namespace

void firBlock(const float* taps, const float* history, int length, float* out, int count) noexcept
{
    int i = 0;
    // Eight outputs share every tap load; eight independent chains keep both
    // FMA units busy.
    for (; i + 8 <= count; i += 8)
    {
        const float* h = history + i;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
        for (int j = 0; j < length; j += 8)
        {
            const __m256 t = _mm256_loadu_ps(taps + j);
            s0 = _mm256_fmadd_ps(t, _mm256_loadu_ps(h + j), s0);
            s1 = _mm256_fmadd_ps(t, _mm256_loadu_ps(h + j + 1), s1);
            s2 = _mm256_fmadd_ps(t, _mm256_loadu_ps(h + j + 2), s2);
            s3 = _mm256_fmadd_ps(t, _mm256_loadu_ps(h + j + 3), s3);
            s4 = _mm256_fmadd_ps(t, _mm256_loadu_ps(h + j + 4), s4);
            s5 = _mm256_fmadd_ps(t, _mm256_loadu_ps(h + j + 5), s5);
            s6 = _mm256_fmadd_ps(t, _mm256_loadu_ps(h + j + 6), s6);
            s7 = _mm256_fmadd_ps(t, _mm256_loadu_ps(h + j + 7), s7);
        }
        _mm_storeu_ps(out + i, reduceFour(s0, s1, s2, s3));
        _mm_storeu_ps(out + i + 4, reduceFour(s4, s5, s6, s7));
    }
    for (; i + 4 <= count; i += 4)
    {
        const float* h = history + i;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (int j = 0; j < length; j += 8)
        {
            const __m256 t = _mm256_loadu_ps(taps + j);
            s0 = _mm256_fmadd_ps(t, _mm256_loadu_ps(h + j), s0);
            s1 = _mm256_fmadd_ps(t, _mm256_loadu_ps(h + j + 1), s1);
            s2 = _mm256_fmadd_ps(t, _mm256_loadu_ps(h + j + 2), s2);
            s3 = _mm256_fmadd_ps(t, _mm256_loadu_ps(h + j + 3), s3);
        }
        _mm_storeu_ps(out + i, reduceFour(s0, s1, s2, s3));
    }
    for (; i < count; ++i)
    {
        const float* h = history + i;
        __m256 s = _mm256_setzero_ps();
        for (int j = 0; j < length; j += 8)
            s = _mm256_fmadd_ps(_mm256_loadu_ps(taps + j), _mm256_loadu_ps(h + j), s);
        out[i] = reduceOne(s);
    }
}

void firBlockPair(const float* taps,
                  const float* previousTaps,
                  const float* history,
                  int length,
                  float* out,
                  float* previousOut,
                  int count) noexcept
{
    int i = 0;
    // Four outputs of both filters: every history load feeds two FMAs.
    for (; i + 4 <= count; i += 4)
    {
        const float* h = history + i;
        __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0;
        __m256 p0 = c0, p1 = c0, p2 = c0, p3 = c0;
        for (int j = 0; j < length; j += 8)
        {
            const __m256 t = _mm256_loadu_ps(taps + j);
            const __m256 q = _mm256_loadu_ps(previousTaps + j);
            const __m256 h0 = _mm256_loadu_ps(h + j);
            const __m256 h1 = _mm256_loadu_ps(h + j + 1);
            const __m256 h2 = _mm256_loadu_ps(h + j + 2);
            const __m256 h3 = _mm256_loadu_ps(h + j + 3);
            c0 = _mm256_fmadd_ps(t, h0, c0);
            p0 = _mm256_fmadd_ps(q, h0, p0);
            c1 = _mm256_fmadd_ps(t, h1, c1);
            p1 = _mm256_fmadd_ps(q, h1, p1);
            c2 = _mm256_fmadd_ps(t, h2, c2);
            p2 = _mm256_fmadd_ps(q, h2, p2);
            c3 = _mm256_fmadd_ps(t, h3, c3);
            p3 = _mm256_fmadd_ps(q, h3, p3);
        }
        _mm_storeu_ps(out + i, reduceFour(c0, c1, c2, c3));
        _mm_storeu_ps(previousOut + i, reduceFour(p0, p1, p2, p3));
    }
    for (; i < count; ++i)
    {
        const float* h = history + i;
        __m256 c = _mm256_setzero_ps(), p = c;
        for (int j = 0; j < length; j += 8)
        {
            const __m256 x = _mm256_loadu_ps(h + j);
            c = _mm256_fmadd_ps(_mm256_loadu_ps(taps + j), x, c);
            p = _mm256_fmadd_ps(_mm256_loadu_ps(previousTaps + j), x, p);
        }
        out[i] = reduceOne(c);
        previousOut[i] = reduceOne(p);
    }
}
#else
namespace
{
// Portable form of the same order: eight lanes over j, then pairs.
float dot(const float* taps, const float* h, int length) noexcept
{
    float lane[8] {};
    for (int j = 0; j < length; j += 8)
        for (int l = 0; l < 8; ++l)
            lane[l] += taps[j + l] * h[j + l];
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}
} // namespace

void firBlock(const float* taps, const float* history, int length, float* out, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        out[i] = dot(taps, history + i, length);
}

void firBlockPair(const float* taps,
                  const float* previousTaps,
                  const float* history,
                  int length,
                  float* out,
                  float* previousOut,
                  int count) noexcept
{
    for (int i = 0; i < count; ++i)
    {
        out[i] = dot(taps, history + i, length);
        previousOut[i] = dot(previousTaps, history + i, length);
    }
}
#endif
} // namespace quillane
