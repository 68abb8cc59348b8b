#pragma once

#include "feedback/FeedbackReducerConfig.h"

// The reducer's configuration as the settings builder gives it for Live and
// for Ensemble (before any scene blend): the fixed columns the reducer is
// tested with, and what refreshFeedbackReducerConfig must produce from the
// builder's records.

namespace quillane::test
{
inline FeedbackReducerConfig withBuilderCommonValues()
{
    FeedbackReducerConfig c;
    c.ringTestOn = 1;
    c.returnWatchOn = 1;
    c.jitterFrames = 16;
    c.triggerHits = 3;
    c.spreadSlopeDb = 4.0f;
    c.cutHoldMs = 60000.0f;
    c.cutReleaseDbPerSec = 0.1f;
    c.highHz = 16000.0f;
    c.duckDepthDb = 4.0f;
    c.duckReleaseMs = 500.0f;
    c.floorStepDb = 6.0f;
    c.floorMaxDb = 15.0f;
    c.floorDecayDbPerSec = 0.005f;
    c.recTimeMs = 1e9f;
    c.duckHoldMs = 300.0f;
    c.spreadBins = 2;
    c.harmonicMode = 2;
    c.persistArms = 1;
    c.trigOn = 1;
    c.trigDepthDb = 6.0f;
    c.trigHoldMs = 80.0f;
    return c;
}

inline FeedbackReducerConfig liveColumn()
{
    FeedbackReducerConfig c = withBuilderCommonValues();
    c.trigMaxHz = 5000.0f;
    c.nearHarmonicMs = 200.0f;
    return c;
}

inline FeedbackReducerConfig ensembleColumn()
{
    FeedbackReducerConfig c = withBuilderCommonValues();
    c.trigMaxHz = 1e9f;
    c.nearHarmonicMs = 0.0f;
    c.embedOn = 1;
    c.proofMode = 3;
    c.proofMemorySec = 0.0f;
    c.lockInMaxTests = 0;
    return c;
}
} // namespace quillane::test
