#pragma once

#include <cstddef>

// The element-wise maths of the mask networks, on the vector target chosen at
// load (platform/VectorTarget.h). Audio thread: no allocation, no locks.
namespace quillane::maskmath
{
// In place over n values; n need not be a multiple of the vector width.
void tanhInPlace(float* values, std::size_t n) noexcept;
void sigmoidInPlace(float* values, std::size_t n) noexcept;
void expInPlace(float* values, std::size_t n) noexcept;

// The recurrent update of one gated layer of h units: the gate blocks hold
// the reset, update and candidate sums (3h values each, input and hidden
// parts apart) and state the h previous values, replaced by the next ones:
//   r = sigmoid(in_r + hid_r), z = sigmoid(in_z + hid_z),
//   n = tanh(in_n + r hid_n), state = (1 - z) n + z state.
void gatedUpdate(const float* inputGates, const float* hiddenGates, float* state, std::size_t h) noexcept;
} // namespace quillane::maskmath
