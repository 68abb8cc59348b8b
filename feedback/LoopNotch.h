#pragma once

#include <cstdint>

namespace quillane
{
// One notch slot of a loop-notch analyser: a narrow peaking cut at freqHz whose
// applied depth follows targetDb. An empty slot holds the identity filter
// (b0 = 1, everything else 0), so filtering with it changes nothing.
struct LoopNotch
{
    static constexpr int32_t trial = 1;
    static constexpr int32_t held = 2;
    static constexpr int32_t releasing = 3;

    uint8_t active = 0;
    int32_t state = 0;
    int32_t trialSegment = 0; // 0 notched, 1 listening, 2 notched

    float freqHz = 0.0f;
    float appliedDb = 0.0f; // depth the filter has now
    float targetDb = 0.0f;  // depth it moves to
    float holdLeft = 0.0f;  // seconds
    float segmentTime = 0.0f;
    float lineFrames = 0.0f;
    float hits = 0.0f;
    float stepLeft = 0.0f; // seconds

    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;

    // Transposed direct form II states, channel 0 and channel 1.
    double z1[2] {};
    double z2[2] {};
};

// A frequency that a failed trial refused; remembered while timeLeft is above 0.
struct NoLoopMemory
{
    float freqHz = 0.0f;
    float timeLeft = 0.0f;
    float backoff = 0.0f;
};
} // namespace quillane
