#pragma once

namespace quillane
{
// The element-wise maths of the minimum-phase design, on the vector target
// chosen at load. Audio thread: no allocation, no state.

// values[i] = ln(values[i]) for positive values.
void naturalLogInPlace(float* values, int count) noexcept;

// Each interleaved pair (re, im) = (log magnitude, phase) becomes the complex
// value e^re (cos im, sin im).
void polarFromLogInPlace(float* interleaved, int count) noexcept;
} // namespace quillane
