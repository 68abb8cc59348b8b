#pragma once

namespace quillane
{
class FeedbackReducer;

// The two per-hop updates that the per-hop analysis makes inside the feedback
// reducer together with its configuration refresh. Audio thread; no allocation.

// Scene statistics of the embedding inputs: the smoothed band-history gain (only
// when that network runs; pass null otherwise), the slow level, the running
// maximum with its ring of 24 rows advanced every 32 hops, and the share of time
// each bin held a peak. Reads the reducer's level spectrum and peak map.
void updateFeedbackReducerSceneInputs(FeedbackReducer& reducer, const float* bandHistoryGainPerBin) noexcept;

// Ensemble coupling with the band-history network: smooths its per-bin gain
// inside the reducer and, where it exceeds `threshold`, raises the lock-in
// memory of the five bins around to at least `memorySec`, so network firings
// there cut without a test.
void raiseFeedbackReducerLockInMemory(FeedbackReducer& reducer, const float* bandHistoryGainPerBin, float threshold,
                                      float memorySec) noexcept;
} // namespace quillane
