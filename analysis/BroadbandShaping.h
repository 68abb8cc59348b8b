#pragma once

#include "dsp/EngineSettings.h"

#include <cstdint>
#include <span>
#include <vector>

namespace quillane
{
// The stages that shape the gain curve as a whole once the per-bin voice
// gain is formed: the HF bell (shelfGain), the broadband gain (duckAgcGain:
// the reducer's gated duck, the leveller, the broadband limit and the floor)
// and, in Ensemble, the feedback-alert shelf on the total gain. They react to
// the feedback stages and to how much energy the voice gain takes away, so a
// loop being cut may pull the whole signal down a little, and nothing else can.

// "The bins from a to b Hz": int(a / binHz) up to, not including,
// min(numBins, int(b / binHz)).
struct BinRange
{
    int begin = 0;
    int end = 0;
};
BinRange binsBetween(float fromHz, float toHz, float binHz, int numBins) noexcept;

// ---- HF bell -------------------------------------------------------------

struct HfShelfConfig
{
    float maxDb = 0.0f;
    float baseDb = -1.0f;
    float allowDb = 0.0f;
    float scoreLow = 2.0f;
    float scoreHigh = 8.0f;
    float attackSec = 0.3f;
    float releaseSec = 20.0f;
    float centreHz = 6500.0f;
    float widthOct = 0.65f;
    bool engineActive = false;
};

void refreshHfShelfConfig(HfShelfConfig& config, const EngineSettings& settings) noexcept;

class HfShelf
{
public:
    // Marks the curve as never built, so the first hop builds it.
    void prepare() noexcept;
    // Audio thread. Full reset: the depth starts again from the resting depth.
    void reset() noexcept;

    // Audio thread, once per hop. ringScore and howlDepth are the ring
    // detector's per-bin vectors; allow is VoiceEngine::allowFactor.
    // shelfGain (numBins floats, sized at preparation) is rebuilt only when
    // the depth has moved by more than 0.05 dB, or the bell's shape changed.
    void update(const HfShelfConfig& config, std::span<const float> ringScore, std::span<const float> howlDepth,
                float allow, float binHz, float hopSeconds, std::span<float> shelfGain) noexcept;

    float shelfDepthDb = -1.0f; // -1: start from the resting depth
    float shelfBuiltDepthDb = -1.0f;
    float shelfBuiltCentreHz = -1.0f;
    float shelfBuiltWidth = -1.0f;

private:
    void rebuild(float binHz, std::span<float> shelfGain) const noexcept;
};

// ---- Broadband gain ------------------------------------------------------

struct BroadbandGainConfig
{
    bool gateAndFloorOn = false; // reducerBandCheckOn
    float duckGateHoldSec = 0.5f;
    float duckGateReleaseSec = 0.7f;
    float floorDb = 0.0f;
    float levellerMaxDb = 0.0f; // guardStageAmount
    float levellerSlope = 0.7f;
    float levellerOffsetDb = 0.0f;
    float levellerAttackSec = 0.005f;
    float levellerReleaseSec = 0.7f;
    bool levellerFollowsArm = false; // allowEnabled
    bool limitOn = false;            // ringProbeOn
    float limitQuietDb = 3.0f;       // guardPickA
    float limitEvidenceDb = 6.0f;    // guardPickB
    bool engineActive = false;
};

void refreshBroadbandGainConfig(BroadbandGainConfig& config, const EngineSettings& settings) noexcept;

// What the broadband gain reads of one hop.
struct BroadbandGainInputs
{
    std::span<const float> power;
    std::span<const float> netGain;
    std::span<const float> reducerGain; // FeedbackReducer::gain
    std::span<const float> howlGain;
    float duckDb = 0.0f;        // FeedbackReducer::duckDb
    float armLevel = 0.0f;      // FeedbackReducer::armLevel
    bool deepCut = false;       // the reducer's deep-cut flag of this hop
    bool howlAlert = false;     // the ring detector's howl alert of this hop
    float allow = 0.0f;         // VoiceEngine::allowFactor
    float armTimer = 0.0f;
    float ringBroadbandGain = 1.0f; // RingDetector::broadbandGain
    float binHz = 0.0f;
};

class BroadbandGain
{
public:
    // Audio thread. Full reset: also the leveller; soft reset: the duck gate only.
    void reset() noexcept;
    void softReset() noexcept;

    // Audio thread, once per hop: the hop's duckAgcGain.
    float update(const BroadbandGainConfig& config, const BroadbandGainInputs& in, float hopSeconds) noexcept;

    float duckGate = 1.0f;
    float duckGateHold = 0.0f;
    float agcDb = 0.0f;
};

// ---- Feedback-alert HF shelf (Ensemble) ----------------------------------

struct FeedbackAlertShelfConfig
{
    float amount = 0.0f;
    float maxDb = 6.0f;
    float attackMs = 150.0f;
    float releaseMs = 400.0f;
    float startHz = 4500.0f;
    bool hfCompensation = true;
};

void refreshFeedbackAlertShelfConfig(FeedbackAlertShelfConfig& config, const EngineSettings& settings) noexcept;

struct FeedbackAlertShelfInputs
{
    std::span<const float> power;
    std::span<const float> netGain;
    std::span<const float> reducerGain;
    std::span<const float> howlGain;
    std::span<const float> hfEventGain;
    float sceneBlend = 0.0f;
    float binHz = 0.0f;
};

class FeedbackAlertShelf
{
public:
    void reset() noexcept { sceneShelfDb = 0.0f; }

    // Audio thread, right after the total gain: turns totalGain down above
    // the start frequency while the scene blend says feedback is likely.
    void apply(const FeedbackAlertShelfConfig& config, const FeedbackAlertShelfInputs& in, std::span<float> totalGain,
               float hopSeconds) noexcept;

    float sceneShelfDb = 0.0f;
};
} // namespace quillane
