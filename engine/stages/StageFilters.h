#pragma once

namespace quillane
{
// Second-order sections of the sample-path stages, designed in double
// precision and stored as floats, used in transposed direct form II:
//   y = b0 x + z1;  z1 = b1 x - a1 y + z2;  z2 = b2 x - a2 y.
struct BiquadCoefficients
{
    float b0 = 0.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
};

struct BiquadState
{
    float z1 = 0.0f;
    float z2 = 0.0f;
};

// Highest corner a stage may place, as a fraction of the sample rate: above it
// the bilinear design folds over Nyquist and the section stops being the filter
// it was meant to be (or becomes unstable).
inline constexpr double maxCornerFraction = 0.45;

// Butterworth sections of the RBJ cookbook with alpha = sin(w0) / 1.4142 (the
// constant as tuned, not the exact square root of 2). The corner is taken as it
// is; callers keep it below maxCornerFraction x sampleRate.
BiquadCoefficients butterworthHighPass(double cornerHz, double sampleRate) noexcept;
BiquadCoefficients butterworthLowPass(double cornerHz, double sampleRate) noexcept;

// The high-pass of a level measurement above cornerHz. When the corner does
// not lie below maxCornerFraction x sampleRate there is nothing above it to
// measure at this rate: the section is all zeros and its output silence.
BiquadCoefficients levelPathHighPass(double cornerHz, double sampleRate) noexcept;

// Audio thread: one sample through a section in single precision.
inline float processBiquad(const BiquadCoefficients& c, BiquadState& s, float x) noexcept
{
    const float y = c.b0 * x + s.z1;
    s.z1 = c.b1 * x - c.a1 * y + s.z2;
    s.z2 = c.b2 * x - c.a2 * y;
    return y;
}
} // namespace quillane
