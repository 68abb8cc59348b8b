#pragma once

// The element-wise maths of one band-history slice, on the vector target
// chosen at load: the slice holds its values in rows of maxSliceWidth floats,
// one column per band, and each call runs along the rows, a band per lane.
// The exp, sigmoid and tanh are the mask's (a few units in the last place of
// the library functions). Audio thread: no allocation, no state.

namespace quillane::bandmath
{
// values[r x ld + c] = tanh(values[r x ld + c]) for r < rows, c < width.
void tanhRows(float* values, int rows, int ld, int width) noexcept;

// The recurrent update of units hidden units over width bands:
//   r = sigmoid(gates[u][c]), z = sigmoid(gates[units + u][c]),
//   n = tanh(candidateInput[u][c] + r candidateHidden[u][c]),
//   state[u][c] = z state[u][c] + (1 - z) n,
// the slice's rows ld apart, the state's rows stateStride apart. Returns
// whether every new state value is finite.
bool gruUpdate(const float* gates, const float* candidateInput, const float* candidateHidden, float* state,
               int units, int width, int ld, int stateStride) noexcept;

// weights[j x weightStride + c] = exp(clamp(outputs[j][c], -16, 3)
// + clamp(outputs[lags][c], -6, 3)) for j < lags, c < width: the lag
// outputs with the common level of the row after them.
void lagWeights(const float* outputs, int lags, int width, int ld, float* weights, int weightStride) noexcept;
} // namespace quillane::bandmath
