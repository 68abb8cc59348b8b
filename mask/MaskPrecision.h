#pragma once

// The arithmetic the mask networks step in, chosen once when the library
// loads: 8-bit weights (with a fine part of 8 more bits where a matrix needs
// it) and 16-bit inputs with exact integer products (the compute form the
// models convert their float tables into at load), unless the
// environment variable QUILLANE_MASK_PRECISION is "float", which keeps the
// float products: the reference the 8-bit form is measured against, and a way
// out should the 8-bit form ever misbehave on one machine. Both run on every
// processor.

namespace quillane
{
enum class MaskPrecision : int
{
    float32 = 0,
    int8 = 1
};

// One relaxed load: free on the audio thread.
MaskPrecision activeMaskPrecision() noexcept;

// For the tests and the benchmarks; returns the precision that was active.
MaskPrecision setMaskPrecisionForTest(MaskPrecision precision) noexcept;

const char* maskPrecisionName(MaskPrecision precision) noexcept;
} // namespace quillane
