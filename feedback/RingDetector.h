#pragma once

#include "feedback/BlockMaxIndex.h"
#include "feedback/RingBinState.h"
#include "feedback/RingDetectorConfig.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillane {

// Finds narrow spectral peaks that ring or build up into howl, tries each with
// a shallow cut, and confirms it as a feedback howl when its level falls under
// the cut (a tone that lives only in the source does not), keeping a deep cut
// per confirmed bin. Its output is one gain per bin, the per-bin cuts times a
// broadband gain that steps the whole curve down while a confirmed howl keeps
// rising under its full cut.
//
// Plain stage: prepare() sizes everything, reset() and processFrame() never
// allocate. Audio thread only, except prepare().
class RingDetector
{
public:
    // One probe notch in flight (dormant with the builder's settings).
    struct ProbeSlot
    {
        int32_t bin = -1;
        float time = 0.0f;
        float startLevel = 0.0f;
        float startSurroundDb = 0.0f;
        float segmentSec = 0.0f;
        int32_t segment = 0;
        uint8_t kind = 0;
    };

    static constexpr int maxProbes = 4;
    // A hop with a bin power above this (300 dB) or any non-finite value is
    // not analysed: it would leave the smoothed power infinite for good (or
    // deafen the detector for seconds). The hops that still hold the bad
    // samples in their analysis window are skipped with it.
    static constexpr float maxTrackedPower = 1e30f;

    // Sizes the state for fs, N and hop, sets the derived values and resets.
    void prepare (double sampleRate, int fftSize, int hopSize);

    // Initial run state; keeps the configuration, the prepared values,
    // randomState, confirmCount and repeatCount. No allocation.
    void reset() noexcept;

    // One hop. spectrum: 2 x numBins interleaved floats (re0, 0, re1, im1, ...);
    // powerSpectrum: numBins floats re^2 + im^2 of the same hop; engineActive
    // from the settings (0 or below: nothing triggers); howlGain: numBins floats,
    // every one written. Every passHops hops an analysis pass runs.
    void processFrame (const float* spectrum, const float* powerSpectrum, float engineActive, float* howlGain) noexcept;

    // How far the background around bin k has fallen since its test began (dB, >= 0).
    float backgroundFall (int k) const noexcept;

    RingDetectorConfig config;

    // Prepared values.
    int numBins = 0;
    int fftSize = 0;
    int hop = 0;
    int passHops = 1;
    float passSec = 0.0f;
    float binHz = 0.0f;
    float powerCoef = 0.0f;
    int scanLo = 0; // per-bin pass loops run over scanLo <= k < scanHi
    int scanHi = 0;
    std::vector<float> phaseAdvance; // expected phase step of each bin over one hop, wrapped to [-pi, pi]
    std::vector<float> maskDb;       // a pass's -20 log10(max(1e-4, binMask)), where the pass needs it

    RingBinState bins;
    BlockMaxIndex levelIndex;
    std::array<ProbeSlot, maxProbes> probes {};

    int32_t passCounter = 0;
    int32_t ringRow = 0;
    int32_t historyRow = 0;
    double clock = 0.0;
    double rangePower = 0.0; // smoothed power summed over the scan range in the last pass
    float broadbandGain = 1.0f;

    // Stepped broadband test.
    int32_t stepState = 0;
    int32_t stepBin = -1;
    float stepTime = 0.0f;
    float stepLevel = 0.0f;
    float stepCooldown = 0.0f;

    float proofHold = 0.0f;

    // Results of the last pass.
    float heldDepthMax = 0.0f;
    float ringingDepthMax = 0.0f;
    float maxConfirmedCut = 0.0f;
    float maxTonalDepth = 0.0f;
    float maxRingoutDepth = 0.0f;
    uint8_t howlPresent = 0;
    int32_t confirmCount = 0; // only grows, also across resets
    int32_t repeatCount = 0;  // only grows, also across resets
    int32_t skippedHops = 0;  // hops refused by the input guard since preparation
    int32_t guardHold = 0;    // hops still to skip after a refused one

    uint32_t randomState = 12345;

private:
    // Values one pass shares between its steps.
    struct PassContext
    {
        float engineActive = 0.0f;
        float trig = 1e9f;
        float globalMax = -200.0f;
        float bestLevel = -200.0f;
        int bestBin = -1;
        bool howlHop = false;
        bool forcedCandidates = false;
    };

    static bool inputIsUsable (const float* spectrum, const float* powerSpectrum, int numBins) noexcept;

    void runPass (float engineActive) noexcept;
    void updateLevelsAndCandidates (PassContext& pass) noexcept;
    void updateScores (PassContext& pass) noexcept;
    bool isHarmonic (int k, float x) const noexcept;
    void decideRingsAndDepths (PassContext& pass) noexcept;
    bool quietBinPass (int k, const PassContext& pass, bool maskTrig) noexcept;
    bool runTrial (int k, float peak) noexcept;
    void runObeyWatch (int k, bool ring, bool startedRinging, float peak) noexcept;
    void updateProbes (const PassContext& pass) noexcept;
    void proveLoop (int k, bool fromProbe) noexcept;
    void failProbeAt (int k) noexcept;
    void clearNoLoop (int k) noexcept;
    void updateRiseCut (const PassContext& pass) noexcept;
    void updateTonalCut (const PassContext& pass) noexcept;
    void updateRingoutCut (const PassContext& pass) noexcept;
    void updateBroadbandGain (const PassContext& pass) noexcept;
    void buildCutCurve() noexcept;

    float levelAround (int k, int halfWidth) const noexcept;
    float mirroredProminence (int k, int lowestIndex) const noexcept;
    float jitterOverRows (int k, int rows) const noexcept;
    float rmsDeviation (int k, int rows) const noexcept;
    double surroundPower (int k) const noexcept;
    double neighbourhoodPower (int k) const noexcept;
    float oldestHistoryMax (int k) const noexcept;
    float voiceAbsence (int k, float kneeDb) const noexcept;
    static float absenceFromMaskDb (float maskDecibels, float kneeDb) noexcept;
    bool nearHarmonic (int k, float f0, int maxHarmonic) const noexcept;
    float nextRandom (float a, float b) noexcept;
    bool largestOfThree (const std::vector<float>& v, int k) const noexcept;
};

} // namespace quillane
