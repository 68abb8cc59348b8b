#pragma once

// The dense products of the mask networks, on the vector target chosen at
// load (platform/VectorTarget.h).
// Audio thread: no allocation, no locks.

namespace quillane
{
// output (rows) := bias + weights x input, with weights rows x columns,
// row-major. With transposedWeights (the columns x rows transpose) the
// product accumulates column by column in input order, reading the transposed
// copy front to back; without it, each output is one row dot product.
// The same arguments always give bit-identical results on one target.
void denseLayer(const float* weights, const float* bias, const float* input, int rows, int columns, float* output,
                const float* transposedWeights) noexcept;
} // namespace quillane
