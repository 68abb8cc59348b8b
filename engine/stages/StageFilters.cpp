/*
 * Designs second-order Butterworth sections for a corner and sample rate. High-pass and low-pass
 * share one prototype and differ in their numerators; the level-path variant checks its arguments
 * before it designs.
 */
#include "engine/stages/StageFilters.h"

#include <cmath>
#include <numbers>

namespace quillane
{
namespace
{
struct Prototype
{
    double cosW;
    double alpha;
    double a0;
};

Prototype butterworthPrototype(double cornerHz, double sampleRate) noexcept
{
    const double w = 2.0 * std::numbers::pi * cornerHz / sampleRate;
    const double alpha = std::sin(w) / 1.4142;
    // a0 is divided out of the coefficients later, since processBiquad has no term for it.
    return { std::cos(w), alpha, 1.0 + alpha };
}
} // namespace

BiquadCoefficients butterworthHighPass(double cornerHz, double sampleRate) noexcept
{
    const Prototype p = butterworthPrototype(cornerHz, sampleRate);
    BiquadCoefficients c;
    // The numerator sums to zero, which blocks a constant input; the gain at Nyquist is 1.
    c.b0 = static_cast<float>((1.0 + p.cosW) / 2.0 / p.a0);
    c.b1 = static_cast<float>(-(1.0 + p.cosW) / p.a0);
    c.b2 = c.b0;
    c.a1 = static_cast<float>(-2.0 * p.cosW / p.a0);
    c.a2 = static_cast<float>((1.0 - p.alpha) / p.a0);
    return c;
}

BiquadCoefficients butterworthLowPass(double cornerHz, double sampleRate) noexcept
{
    const Prototype p = butterworthPrototype(cornerHz, sampleRate);
    BiquadCoefficients c;
    c.b0 = static_cast<float>((1.0 - p.cosW) / 2.0 / p.a0);
    c.b1 = static_cast<float>((1.0 - p.cosW) / p.a0);
    c.b2 = c.b0;
    c.a1 = static_cast<float>(-2.0 * p.cosW / p.a0);
    c.a2 = static_cast<float>((1.0 - p.alpha) / p.a0);
    return c;
}

BiquadCoefficients levelPathHighPass(double cornerHz, double sampleRate) noexcept
{
    // Negated comparisons, so a NaN argument also ends in the all-zero section.
    if (!(sampleRate > 0.0) || !(cornerHz < maxCornerFraction * sampleRate))
        return {};
    return butterworthHighPass(cornerHz, sampleRate);
}
} // namespace quillane
