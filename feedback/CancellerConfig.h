#pragma once

#include "dsp/EngineSettings.h"

#include <cstdint>

namespace quillane
{
// What the block entry copies from the settings for the feedback cancellers
// before each block. Starting values are those the settings builder leaves;
// afcDivergenceShrink has no settings source and keeps its starting value.
struct CancellerConfig
{
    float afcProcessNoise = 1e-8f;
    float afcInitialUncertainty = 1e-4f;
    float afcEchoPowerWeight = 0.5f;
    float afcErrorPowerSmoothing = 0.5f;
    bool afcWhiteningOn = true;
    int32_t afcPitchTaps = 3; // 0 or less: no long-term predictor; 1: one tap; else three
    int32_t afcConstraintsPerBlock = 4;
    int32_t afcConfidenceOn = 1;
    float afcConfidenceLowDb = 8.0f;
    float afcConfidenceHighDb = 14.0f;
    float afcLeadSkipGate = 0.995f;
    float afcConfidenceRiseSec = 0.5f;
    float afcBandHighHz = 10000.0f;
    float afcBandLowHz = 70.0f;
    float afcDivergenceMarginDb = 1.0f; // 50 or more: no divergence guard
    float afcDivergenceShrink = 0.8f;
    bool afcPowerRatioOn = false;
    float afcPartitionDecayDbPerSec = 0.0f;
    float afcEarlyTapSuppression = 0.0f;
    float afcLeakSec = 0.0f; // 0 or less: no leak
    float afcWarmupSec = 0.0f;
    int32_t afcConfidenceBands = 0;
};

// The block entry's copy: every field but afcDivergenceShrink from the
// settings field of the same name, switches as "source other than 0".
// Audio thread; no allocation.
void refreshCancellerConfig(CancellerConfig& config, const EngineSettings& settings) noexcept;
} // namespace quillane
