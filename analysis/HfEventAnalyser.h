#pragma once

#include "dsp/EngineSettings.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quillane
{
// The analyser's tuning: 50 floats in this order (Live values; the Ensemble
// configuration changes six of them, see HfEventAnalyser).
struct HfEventConfig
{
    float analysisLowHz = 2500.0f;
    float smoothstepWidthHz = 1000.0f;
    float analysisHighHz = 21000.0f;
    float boxWidthHz = 250.0f;
    float boxSmoothMs = 2.0f;
    float levelBandLowHz = 4000.0f;
    float onsetJumpDb = 12.0f;
    float onsetOverTrackerDb = 15.0f;
    float onsetOverLowBandDb = 6.0f;
    float tailDelayMs = 6.0f;
    float tailSlopeShortDbPerMs = 1.2f;
    float tailSlopeLongDbPerMs = 0.5f;
    float tailStartDb = 10.0f;
    float tailMaxDb = 50.0f;
    float tailFloorDb = 30.0f;
    float longEventMs = 45.0f;
    float peakHoldDb = 4.0f;
    float decayStartDb = 6.0f;
    float interruptJumpDb = 8.0f;
    float tailMaxMs = 400.0f;
    float eventAttackMs = 1.5f;
    float eventReleaseMs = 40.0f;
    float lowDominanceOffsetDb = 3.0f;
    float lowDominanceFullDb = 10.0f;
    float tonalLowHz = 2800.0f;
    float sideProminenceDb = 13.0f;
    float floorProminenceDb = 18.0f;
    float harmonicProminenceDb = 30.0f;
    float tonalOnsetMs = 10.0f;
    float fastCutMaxDb = 24.0f;
    float fastCutAttackMs = 4.0f;
    float fastCutReleaseMs = 60.0f;
    float heldCutMaxDb = 6.0f;
    float heldCutMarginDb = 2.0f;
    float heldCutMinDb = 2.0f;
    float heldCutOnsetMs = 40.0f;
    float heldCutHoldSec = 3.0f;
    float heldCutReleaseDbPerSec = 1.0f;
    float spreadStepDb = 3.0f;
    float persistenceOffsetDb = 8.0f;
    float persistenceMinMs = 35.0f;
    float persistenceCount = 3.0f;
    float persistenceSpanHz = 900.0f;
    float persistenceBoostDb = 3.0f;
    float persistenceSmoothMs = 15.0f;
    float historyReliefFactor = 2.7f;
    float preDuckDepthDb = 6.0f;
    float tailLevelOffsetDb = 9.0f;
    float tailLevelMinDb = 3.0f;
    float tailLevelHoldSec = 10.0f;

    bool operator==(const HfEventConfig&) const = default;
};
static_assert(sizeof(HfEventConfig) == 50 * sizeof(float));

// The upper spectrum's events, 2.5 kHz to 21 kHz, as one per-bin gain:
//
// 1. Transients and their room tail: a sudden rise of the 4..21 kHz level
//    holds its short-term spectrum as a reference; as the level falls, every
//    bin above that reference decayed along a fixed line is pulled toward the
//    line. Events that rang long before pre-duck the next one.
// 2. Narrow high tones: peaks well above their side bins and the local floor
//    that persist get a fast cut (up to 24 dB) and, when they last, a held
//    cut (up to 6 dB, held 3 s). Peaks on voice harmonics need far more
//    prominence.
//
// The Ensemble configuration starts the tonal detection at 8 kHz, raises its
// thresholds and turns the tail cut, the pre-duck and the persistence
// analysis off; in Ensemble with two or more live linked mics the analyser is
// off. Plain stage: prepare() sizes, reset() allocates nothing, step() is
// noexcept and allocates nothing.
class HfEventAnalyser
{
public:
    struct Inputs
    {
        std::span<const float> powerSpectrum;
        float pitchHz = 0.0f;
        float pitchClarity = 0.0f;
        int liveLinkedMics = 0;
        // hfEventAltConfig (1 in Ensemble) and hfEventAltLevel (the level L).
        uint8_t altConfig = 0;
        float altLevel = 0.0f;
        // The band-history stage's ratio per bin, or empty while that stage
        // does not run (it then relieves nothing).
        std::span<const float> bandHistoryRatio;
    };

    // The hop's inputs; the band-history ratio is passed on only while that
    // stage runs (bandHistoryAmount or bandHistoryActivityWeight above 0).
    static Inputs inputsFrom(const EngineSettings& settings, std::span<const float> powerSpectrum, float pitchHz,
                             float pitchClarity, int liveLinkedMics, std::span<const float> bandHistoryRatio) noexcept;

    void prepare(double sampleRate, int fftSize, int hopSize);
    void reset() noexcept;
    // Audio thread, one analysed hop.
    void step(const Inputs& inputs) noexcept;

    // The output: 1.0 outside firstBin..lastBin.
    std::vector<float> hfEventGain;
    // Its two factors: the transient gain and the smoothed tonal cut.
    std::vector<float> eventGain;
    std::vector<float> tonalGain;
    float maxCutDb = 0.0f;

    HfEventConfig activeConfig;
    HfEventConfig storedConfig;
    HfEventConfig liveConfig;
    uint8_t lastEnsemble = 0;

    // ---- Geometry (preparation) -----------------------------------------
    float binHz = 46.875f;
    float hopMs = 64000.0f / 48000.0f;
    int binCount = 513;
    int firstBin = 54;
    int lastBin = 448;
    int tonalFirstBin = 60;
    int levelFirstBin = 86;
    int lowBandFirstBin = 4;
    int lowBandLastBin = 53;
    int boxHalfWidth = 5;
    int ringLength = 19;
    int groupBins = 6;
    int groupCount = 86;
    int groupSpan = 7;
    int persistenceSpanBins = 19;

    // ---- Scalar state ---------------------------------------------------
    float eventPeakDb = -200.0f;
    float levelSmoothedDb = -200.0f;
    float sincePeakMs = 1e9f;
    float sinceDecayMs = 1e9f;
    float eventTimeMs = 1e9f;
    float eventDurationMs = 1e9f;
    float trackerDb = -100.0f;
    float lowDominance = 0.0f;
    float tailLevel = 0.0f;
    float tailLevelAgeSec = 1e9f;
    float preDuckDb = 0.0f;
    uint8_t inEvent = 0;
    uint8_t inTail = 0;
    uint8_t tailInterrupted = 0;
    int levelRingPos = 0;
    int activeHeldCuts = 0;

    // ---- Per-bin state --------------------------------------------------
    std::vector<float> heldSpectrum, boxSpectrum, fastSpectrum, slowSpectrum;
    std::vector<float> heldCutDb, onsetMs, fastCutDb, persistenceMs, tonalProminence;
    std::vector<float> heldCutAgeSec;
    std::vector<float> levelRing;

private:
    void switchConfiguration(uint8_t ensemble) noexcept;
    void updateTonalFirstBin() noexcept;
    void trackPersistence(float threshold, bool voiced, float pitchHz) noexcept;
    void updateTonalCuts(float threshold, bool voiced, float pitchHz) noexcept;
    bool nearHarmonic(int k, bool voiced, float pitchHz) const noexcept;

    // The transient gain's target per bin while a tail is cut or an event
    // ducked.
    struct TransientTarget
    {
        float duck = 1.0f;
        float tailFactor = 1.0f;
        float tailFloor = 1.0f;
        bool tailActive = false;
        float historyRelief = 0.0f;
        const float* bandHistoryRatio = nullptr; // null: no relief
        float exponentScale = 1.0f;
    };
    void smoothSpectra(const float* power, float boxC, float fastC, float slowC) noexcept;
    void findGroupFloors(int firstGroup, int lastGroup) noexcept;
    void followTransientTarget(const TransientTarget& target, float attack, float release) noexcept;
    void releaseTransientGain(float attack, float release) noexcept;
    void ageHeldCuts() noexcept;
    void formOutput(float level) noexcept;
    void findPeakCandidates(float threshold, float aSide, float aFloor) noexcept;
    void findPersistenceCandidates(float threshold) noexcept;
    void releaseQuietBins(bool persistenceOn, float fastRelease) noexcept;
    float sideMean(int first, int last) const noexcept;

    // Scratch rebuilt every hop.
    std::vector<double> powerPrefix;
    std::vector<float> groupMeans, groupTercile, groupFloor;
    std::vector<float> highBandWeight, binFloorThreshold, cutGain;
    std::vector<float> transientExponent;
    // Minima of the group means over runs of 1, 2, 4, 8 and 16 groups (the
    // widest window is 31 groups).
    static constexpr int minimaLevels = 5;
    std::vector<float> groupMinima;
    // Per bin: the means of the side windows, their product and the level
    // held against them (tonal range only).
    std::vector<float> windowMean, sideProduct, peakLevel;
    std::vector<int32_t> peakCandidate, persistenceCandidate, quietBin;
    std::vector<int> persistentPrefix;
    std::array<float, 31> sortScratch {};
};
} // namespace quillane
