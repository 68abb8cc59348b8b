#pragma once

// The dense products of the mask networks, on the vector target chosen at
// load (platform/VectorTarget.h).
// Audio thread: no allocation, no locks.

#include <cstdint>

namespace quillane
{
// output (rows) := bias + weights x input, with weights rows x columns,
// row-major. With transposedWeights (the columns x rows transpose) the
// product accumulates column by column in input order, reading the transposed
// copy front to back; without it, each output is one row dot product.
// The same arguments always give bit-identical results on one target.
void denseLayer(const float* weights, const float* bias, const float* input, int rows, int columns, float* output,
                const float* transposedWeights) noexcept;

// output (rows) := bias + rowScales x (levels x input) for a matrix whose
// weights are whole 8-bit levels of their row's scale (weight = scale x
// level), the levels stored column by column (columns x rows, one byte
// each). The input stays in float: this is the input layer's product, whose
// normalised features are unbounded and do not suit a 16-bit input. Reads a
// quarter of the float weights' bytes; accumulates column by column in input
// order, so the same arguments give bit-identical results on one target.
void denseLayerEightBitColumns(const std::int8_t* columnLevels, const float* rowScales, const float* bias,
                               const float* input, int rows, int columns, float* output) noexcept;
} // namespace quillane
