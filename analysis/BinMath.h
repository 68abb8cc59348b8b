#pragma once

#include <cstddef>

// Per-bin decibel and power maths for the stages' spectrum loops, on the
// vector target chosen at load (the vector library's log and exp, within a
// few units in the last place of the scalar functions; a power as the exp of
// a log, within about 1e-6 of std::pow). A loop computes these in a pass of
// its own over the bins, beside its branchy scalar part. Audio thread: no
// allocation, no state; in and out may be the same array.
namespace quillane::binmath
{
// out[i] = scale x log10(std::max(floor, in[i])), floor > 0: a NaN counts
// as the floor, as it does there.
void decibels(const float* in, float* out, std::size_t n, float scale, float floor) noexcept;

// out[i] = log10(in[i]) for any value: a positive one (subnormals included)
// as the scalar function within a few units in the last place, 0 gives -inf,
// +inf stays +inf, and a negative value or NaN gives NaN, as there.
void log10Of(const float* in, float* out, std::size_t n) noexcept;
// The same for the natural logarithm (std::log).
void naturalLogOf(const float* in, float* out, std::size_t n) noexcept;

// out[i] = 10^(in[i] / scale).
void fromDecibels(const float* in, float* out, std::size_t n, float scale) noexcept;

// values[i] = std::max(floor, values[i])^exponent, floor > 0 (a NaN counts
// as the floor).
void powInPlace(float* values, std::size_t n, float exponent, float floor) noexcept;
} // namespace quillane::binmath
