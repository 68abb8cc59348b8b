#pragma once

#include <cstdint>

namespace quillane
{
// The feedback reducer's per-bin release loops, on the vector target chosen
// at load. Each is the plain loop of its comment, element by element, with
// the same comparisons in the same order, so that every value (a NaN
// included) takes the path it takes there and the results are the same to
// the bit. Audio thread: no allocation, no state.

// The release of the network cuts over bins 0 .. count - 1:
//   if (hold[k] > 0) hold[k] -= hopSeconds;
//   else if (cutDb[k] > 0)
//       cutDb[k] = std::max(0, cutDb[k] - (released[k] > 0.5 ? releasedStep : normalStep));
//   if (cutDb[k] <= 0) released[k] = 0;
// Returns std::max over the new cuts, starting from 0 (NaN never wins).
struct TriggerCutBins
{
    float* cutDb;
    float* hold;
    float* released;
};

float releaseTriggerCuts(const TriggerCutBins& bins, float hopSeconds, float releasedStep, float normalStep,
                         int32_t count) noexcept;

// The timers of the per-bin cut tests over bins first .. end - 1:
//   if (block[k] > 0) block[k] = std::max(0, block[k] - hopSeconds);
//   backoff[k] = std::max(0.5, backoff[k] - backoffStep);
struct BinTestTimers
{
    float* block;
    float* backoff;
};

void ageBinTestTimers(const BinTestTimers& bins, float hopSeconds, float backoffStep, int32_t first,
                      int32_t end) noexcept;

// The peak map over bins first .. end - 1 (8 bins of levels on either side):
//   isPeak[k] = level[k] > -100 && level[k] >= level[k - 1] && level[k] >= level[k + 1]
//               && level[k] - sum / 12 >= minProminence
// with sum the levels 3 to 8 bins away on both sides, nearest pair first.
void markReducerPeaks(const float* level, int32_t* isPeak, int32_t first, int32_t end, float minProminence) noexcept;

// Which bins hold a peak or any state of the rule cuts and their tests, over
// bins first .. end - 1:
//   busy[k] = isPeak[k] != 0 || any of the state values at k > 0 ? 1 : 0
// with the state values in the order of `state`.
struct ReducerBinState
{
    static constexpr int count = 10;
    const int32_t* isPeak;
    const float* values[count];
};

void markBusyBins(const ReducerBinState& state, int32_t* busy, int32_t first, int32_t end) noexcept;

// The rule cuts spread over their neighbours, for k = 0 .. count - 1:
//   d = centre[k]; for j = 1 .. spread:
//       d = std::max(d, padded[k - j] - j slope); d = std::max(d, padded[k + j] - j slope);
//   out[k] = d;
// where padded points at bin 0 of a copy with spread values on either side;
// a neighbour that takes no part (outside the bins, or not counted) is -inf
// there, which never wins a std::max, as skipping it never changes d.
void spreadCutDepths(const float* padded, const float* centre, float* out, int32_t count, int32_t spread,
                     float slope) noexcept;

// Whether any of values[0 .. count - 1] is above threshold (a NaN is not).
bool anyAbove(const float* values, int32_t count, float threshold) noexcept;

// The sum of count bin powers in double, in eight running sums of every
// eighth bin joined pairwise, then the last bins: the same on every target,
// within a few units in the last place of the double sum in bin order (whose
// serial additions would otherwise set the pace of the reducer's front end).
double sumOfPowers(const float* power, int32_t count) noexcept;
} // namespace quillane
