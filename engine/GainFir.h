#pragma once

namespace quillane
{
// The sample-domain half of the gain filter: one output per sample as a dot
// product of the reversed taps with the input history,
//
//   out[i] = sum over j = 0 .. length - 1 of taps[j] x history[i + j],
//
// so history[i + length - 1] is the newest input of output i and taps[length - 1]
// weighs it (delay 0). length is a multiple of 8; history holds
// count + length - 1 floats.
//
// Every output is summed in the same order whatever count is and wherever the
// output sits in the run (eight lanes over j, then a fixed pairwise
// reduction), so cutting the signal into other pieces never changes a sample.
// Audio thread: no allocation, no state.
void firBlock(const float* taps, const float* history, int length, float* out, int count) noexcept;

// The same dot products with two tap sets over one history in one pass (the
// current and the previous filter of a crossfade); each output is bit-identical
// to what firBlock gives for its tap set.
void firBlockPair(const float* taps,
                  const float* previousTaps,
                  const float* history,
                  int length,
                  float* out,
                  float* previousOut,
                  int count) noexcept;
} // namespace quillane
