#pragma once

// Vectorised exp, sigmoid and tanh for the mask networks (AVX2, FMA): a step
// takes about 3000 of them, which with the scalar library functions would cost
// a fifth of the step. Accurate to a few units in the last place; NaN stays
// NaN, so a non-finite state is still seen. Include only in code compiled
// with -mavx2 -mfma.

#include <immintrin.h>

#include <cstddef>

namespace quillane::maskmath
{
// e^x with the range reduction x = n ln 2 + r, |r| <= ln 2 / 2, and a degree-6
// polynomial for e^r. Inputs beyond +-87 are clamped (the result is then
// beyond the float range that matters to a gate).
inline __m256 exp(__m256 x) noexcept
{
    // min/max return their second operand when either is NaN: keep x second.
    x = _mm256_max_ps(_mm256_set1_ps(-87.0f), _mm256_min_ps(_mm256_set1_ps(87.0f), x));
    const __m256 n = _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i exponent = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(exponent));
}

inline __m256 sigmoid(__m256 x) noexcept
{
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_div_ps(one, _mm256_add_ps(one, exp(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// Odd Taylor series below |x| = 0.4 (no cancellation near 0), else
// 1 - 2 / (e^2|x| + 1); |x| is clamped at 10, beyond the point (about 9)
// where tanh rounds to 1 in floats.
inline __m256 tanh(__m256 x) noexcept
{
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    const __m256 sign = _mm256_and_ps(x, signMask);
    const __m256 a = _mm256_min_ps(_mm256_set1_ps(10.0f), _mm256_andnot_ps(signMask, x));

    const __m256 a2 = _mm256_mul_ps(a, a);
    __m256 p = _mm256_set1_ps(-1382.0f / 155925.0f);
    p = _mm256_fmadd_ps(p, a2, _mm256_set1_ps(62.0f / 2835.0f));
    p = _mm256_fmadd_ps(p, a2, _mm256_set1_ps(-17.0f / 315.0f));
    p = _mm256_fmadd_ps(p, a2, _mm256_set1_ps(2.0f / 15.0f));
    p = _mm256_fmadd_ps(p, a2, _mm256_set1_ps(-1.0f / 3.0f));
    const __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, a2), a, a);

    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 e = exp(_mm256_add_ps(a, a));
    const __m256 large = _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, one)));

    // NaN compares false and so takes the series, which keeps it NaN.
    const __m256 useLarge = _mm256_cmp_ps(a, _mm256_set1_ps(0.4f), _CMP_GE_OQ);
    return _mm256_or_ps(_mm256_blendv_ps(small, large, useLarge), sign);
}

// In place over n values; n need not be a multiple of 8.
template <__m256 (*Function)(__m256) noexcept>
inline void applyInPlace(float* values, std::size_t n) noexcept
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(values + i, Function(_mm256_loadu_ps(values + i)));
    const std::size_t rest = n - i;
    if (rest > 0 && rest < 8)
    {
        alignas(32) float tail[8] = {};
        for (std::size_t j = 0; j < rest; ++j)
            tail[j] = values[i + j];
        _mm256_store_ps(tail, Function(_mm256_load_ps(tail)));
        for (std::size_t j = 0; j < rest; ++j)
            values[i + j] = tail[j];
    }
}
} // namespace quillane::maskmath
