#pragma once

#include <cstdint>

namespace quillane
{
struct EngineSettings;

// The feedback reducer's own copy of its settings. The per-hop analysis
// rewrites it from the engine settings before every active hop
// (refreshFeedbackReducerConfig); the initial values are what the settings
// defaults give through the same conversions. Times keep the unit of their
// name: fields ending in Ms stay milliseconds and are divided where used.
// Plain data in declaration order; switches are bytes or integers.
struct FeedbackReducerConfig
{
    // Rule trigger: candidate peaks.
    float candidateProminenceDb = 12.0f;
    float maxJitterHz = 1.5f;
    float harmonicMarginDb = 12.0f;
    float strongProminenceDb = 24.0f;

    // Ring test of rule cuts. ringTestMinDepthDb and ringRestLimitDb have no
    // settings source and keep these values.
    uint8_t ringTestOn = 0;
    float ringTestMinDepthDb = 6.0f;
    float ringFallDb = 3.0f;
    float ringRestLimitDb = 3.0f;
    float ringStandSec = 0.25f;
    float ringBlockFirstSec = 1.0f;

    // Stand test, active gate, return watch.
    uint8_t standTestOn = 0;
    float standMinDepthDb = 12.0f;
    float standSec = 0.4f;
    float standFallDb = 1.0f;
    uint8_t activeGateOn = 0;
    float standWindowDb = 6.0f;
    uint8_t returnWatchOn = 0;

    // Scoring and rule cuts.
    int32_t jitterFrames = 24;
    int32_t triggerHits = 8;
    float cutOffsetDb = 3.0f;
    float maxDepthDb = 18.0f;
    float spreadSlopeDb = 6.0f;
    float cutHoldMs = 400.0f;
    float cutReleaseDbPerSec = 30.0f;
    float armedMemorySec = 10.0f;
    float lowHz = 150.0f;
    float highHz = 12000.0f;
    uint8_t usePitch = 1;

    // Broadband duck and residual floors.
    float duckDepthDb = 0.0f;
    float duckStandMs = 60.0f;
    float duckAttackMs = 10.0f;
    float duckReleaseMs = 300.0f;
    float duckWindowDb = 1.0f;
    float floorStepDb = 0.0f;
    float floorMaxDb = 12.0f;
    float floorDecayDbPerSec = 0.1f;
    float duckStepDb = 0.0f;
    float duckDecayDbPerSec = 2.0f;

    // Bell cuts.
    float slotDepthDb = 0.0f;
    float slotWidthOct = 0.33f;
    float slotHoldMs = 200.0f;
    float slotDecayMs = 400.0f;
    int32_t duckHoldMode = 0;
    float duckHoldLevel = 1.0f;

    // Recurrence rule and options of the rule trigger.
    float recTimeMs = 250.0f;
    float recHoldSec = 120.0f;
    int32_t recCountMin = 0;
    float recMemorySec = 4.0f;
    float recToleranceHz = 0.0f;
    float lowPitchJitterHz = 0.0f;
    float loudWindowDb = 0.0f;
    int32_t altGainOn = 0;
    float unstableMaxDepthDb = 0.0f;
    float growHoldMs = 0.0f;
    float riseDbPerMs = 0.0f;
    float lowPitchJitterTopHz = 0.0f;
    int32_t jitterCountMax = 0;
    float duckHoldMs = 0.0f;
    int32_t spreadBins = 1;
    int32_t harmonicMode = 0;
    float harmonicToleranceBins = 0.6f;
    float minHarmonicNumber = 0.75f;
    float restFallDb = 4.0f;
    float growDb = 3.0f;
    float belowTotalDb = 10.0f;
    float maskThresholdDb = 0.0f;

    // Tonal-persistence path.
    float persistDepthDb = 0.0f;
    float persistProminenceDb = 14.0f;
    float persistTimeSec = 0.4f;
    float persistThreshold = 0.5f;
    float persistSpreadHz = 1.0f;
    float persistSpreadPerHz = 0.002f;
    float persistLowHz = 300.0f;
    float persistHoldSec = 2.0f;
    int32_t persistArms = 0;

    // Trigger network and network cuts.
    float trigMaxHz = 1e9f;
    float nearHarmonicMs = 0.0f;
    float nearHarmonicBins = 0.6f;
    float nearHarmonicClarity = 0.5f;
    int32_t trigOn = 0;
    float trigThreshold = 0.9f;
    float trigEvidence = 2.0f;
    float trigDepthDb = 8.0f;
    float trigHoldMs = 150.0f;
    float trigReleaseDbPerSec = 60.0f;
    float trigMaxDepthDb = 0.0f;
    float trigStepDb = 3.0f;
    int32_t binTestMode = 0;
    float proofMs = 50.0f;
    float proofDb = 2.0f;
    int32_t embedOn = 0;

    // Proof of network cuts.
    int32_t proofMode = 0;
    float proofMemorySec = 20.0f;
    float lockInDepthDb = 0.7f;
    float lockInHz = 10.0f;
    float lockInMs = 250.0f;
    float lockInMinDb = 0.35f;
    float lockInRatio = 0.0f;
    float lockInMemorySec = 20.0f;
    int32_t lockInMaxTests = 4;

    bool operator==(const FeedbackReducerConfig&) const = default;
};

// Rewrites every field that has a settings source: sharedRingHoldMs becomes
// seconds, the five switches become 1 when their source is non-zero (the stand
// test, the active gate and the return watch only while ringOn is non-zero as
// well), everything else is copied unchanged. The two constants stay.
// Audio thread: a fixed set of word moves.
void refreshFeedbackReducerConfig(FeedbackReducerConfig& config, const EngineSettings& settings) noexcept;

// Raises the fields that the engine's input-activity value (0..1) boosts, after
// the refresh. Does nothing while the activity is 0, which is all the settings
// builder allows (its activity clock never runs).
void applyFeedbackReducerActivityBoost(FeedbackReducerConfig& config, float activity) noexcept;
} // namespace quillane
