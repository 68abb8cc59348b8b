#pragma once

#include <cstdint>

namespace quillane
{
// The loop-notch analyser's noise floor from its stored minima, on the vector
// target chosen at load, over bins first .. end - 1:
//   lowest = second[k]; for each row: lowest = std::min(lowest, history[row * stride + k]);
//   floor[k] = std::max(lowestFloor, lowest);
// with the same comparisons in the same order, so exact to the bit (a NaN
// included). Audio thread: no allocation, no state.
struct StoredMinima
{
    const float* second;  // this second's minima
    const float* history; // rows of earlier seconds' minima
    int32_t rows;
    int32_t stride;
};

void floorOfMinima(const StoredMinima& minima, float lowestFloor, float* floor, int32_t first, int32_t end) noexcept;
} // namespace quillane
