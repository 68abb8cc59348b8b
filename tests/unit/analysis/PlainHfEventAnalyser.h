#pragma once

#include "analysis/HfEventAnalyser.h"

namespace quillane::plain
{
// The analyser as it was written before its loops were reworked for speed,
// kept as the plain form the reworked one must match.
class PlainHfEventAnalyser
{
public:
    using Inputs = HfEventAnalyser::Inputs;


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

    void switchConfiguration(uint8_t ensemble) noexcept;
    void updateTonalFirstBin() noexcept;
    void trackPersistence(float threshold, bool voiced, float pitchHz) noexcept;
    void updateTonalCuts(float threshold, bool voiced, float pitchHz) noexcept;
    bool nearHarmonic(int k, bool voiced, float pitchHz) const noexcept;
    float sideMean(int first, int last) const noexcept;

    // Scratch rebuilt every hop.
    std::vector<double> powerPrefix;
    std::vector<float> groupMeans, groupTercile, groupFloor;
    std::vector<float> highBandWeight, binFloorThreshold, cutGain;
    std::vector<int> peakFlags;
    std::vector<int> persistentPrefix;
    std::array<float, 31> sortScratch {};
};
} // namespace quillane::plain
