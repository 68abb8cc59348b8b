#pragma once

#include <cstdint>

namespace quillane
{
// The ring detector's per-bin passes, on the vector target chosen at load.
// Each is the plain loop of its comment with the same comparisons in the
// same order, exact to the bit unless its comment says otherwise. Audio
// thread: no allocation, no state.

// Whether a hop may enter the tracking: every spectrum value (2 count) and
// bin power (count) finite, and the loudest power at most maxPower. The plain
// loop adds x * 0 of every value (0 for a finite x, NaN otherwise) and tests
// the sum, with the loudest power as std::max from 0.
bool ringHopIsUsable(const float* spectrum, const float* power, int32_t count, float maxPower) noexcept;

// level[k] *= 10 over 0 .. count - 1; returns std::max of the results from
// `start` (a NaN never wins).
float scaleLevelsAndFindLargest(float* level, int32_t count, float start) noexcept;

// candidate[k] for k = first .. end - 1 (first >= 9, end + 8 within the
// levels): 1 where level[k] is no lower than either neighbour and, unless
// `forced`, stands more than 16 dB over the mean of the twelve bins 3 to 8
// away on both sides (summed nearest pair first), else 0.
void markRingCandidates(const float* level, int32_t* candidate, int32_t first, int32_t end, bool forced) noexcept;

// cut[k] = 10^(-cut[k] / 20) over 0 .. count - 1, 1 exactly where the depth
// is 0; elsewhere within a few units in the last place of std::pow.
void cutDepthsToGains(float* cut, int32_t count) noexcept;
} // namespace quillane
