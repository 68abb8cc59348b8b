#pragma once

#include "dsp/EngineSettings.h"

namespace quillane
{
// The block entry's choice: whether an adaptive feedback subtraction wraps the
// chunk processor in this block. Skipped on a look-ahead child, with
// afcAmount <= 0, in analysis-only mode, and for distinct stereo unless the
// dual FeedbackCanceller variant serves it.
inline bool feedbackSubtractionRuns(const EngineSettings& s, bool isLookaheadChild, bool distinct) noexcept
{
    if (isLookaheadChild || !(s.afcAmount > 0.0f) || s.analysisOnly != 0)
        return false;
    if (distinct && (s.afcKind < 1 || s.afcDualCanceller < 1))
        return false;
    return true;
}

// The NlmsCanceller variant serves the subtraction when afcKind < 1.
inline bool nlmsVariantSelected(const EngineSettings& s) noexcept
{
    return s.afcKind < 1;
}

// The hop scheduler's overlap-add path replaces the gain filter.
inline bool overlapAddModeOn(const EngineSettings& s) noexcept
{
    return s.useMinPhaseFir != 1;
}
} // namespace quillane
