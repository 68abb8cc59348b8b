#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillane {

// Per-bin state of the ring and howl detector, one element per bin (the
// deviation ring and the level history hold several rows of numBins).
// Sized only by resize(); reset() writes the initial values in place.
struct RingBinState
{
    static constexpr int deviationRows = 32;
    static constexpr int historyRows = 10;

    // Signal tracking, rewritten every hop or pass.
    std::vector<float> phase;
    std::vector<float> prevPhase;
    std::vector<float> smoothedPower;
    std::vector<float> deviationSum;
    std::vector<float> deviationRing; // deviationRows x numBins, row-major
    std::vector<float> levelDb;
    std::vector<float> levelHistory;  // historyRows x numBins, row-major
    std::vector<int32_t> candidate;   // numBins + 2

    // Scores.
    std::vector<float> ringScore;
    std::vector<float> toneScore;
    std::vector<float> growPasses;
    std::vector<float> growSum;
    std::vector<float> steadyPasses;
    std::vector<uint8_t> harmonic;

    // Class machine and depths.
    std::vector<uint8_t> ringing;
    std::vector<uint8_t> ringClass;
    std::vector<float> howlDepth;
    std::vector<float> holdTimer;
    std::vector<float> deepTime;
    std::vector<float> testTime;
    std::vector<float> testLevel;
    std::vector<float> testNearDb;
    std::vector<float> testFarDb;
    std::vector<float> blockTimer;
    std::vector<float> blockBackoff;
    std::vector<double> confirmTime;
    std::vector<float> residualDepth;
    std::vector<float> residualTimer;
    std::vector<float> residualTarget;
    std::vector<uint8_t> residualLatched;
    std::vector<float> howlHz;
    std::vector<float> cutGain;

    // Trials, obey watch, loop memory and probes (dormant).
    std::vector<uint8_t> trialActive;
    std::vector<float> trialTimer;
    std::vector<float> trialLevel;
    std::vector<float> trialBackTimer;
    std::vector<uint8_t> obeyArmed;
    std::vector<float> obeyTimer;
    std::vector<float> obeyLevel;
    std::vector<float> loopMemory;
    std::vector<float> secondChance;
    std::vector<float> probeDepth;
    std::vector<float> probeBlock;
    std::vector<float> probeBackoff;

    // Tonal, rise and ring-out cuts (dormant).
    std::vector<float> tonalDepth;
    std::vector<float> tonalHold;
    std::vector<float> riseDepth;
    std::vector<float> riseTime;
    std::vector<float> riseSum;
    std::vector<float> riseTarget;
    std::vector<float> riseTimer;
    std::vector<float> ringoutWeight;
    std::vector<float> ringoutProminence;
    std::vector<float> ringoutDepth;
    std::vector<float> ringoutStartProminence;
    std::vector<float> ringoutWeightedTime;
    std::vector<float> ringoutLock;
    std::vector<float> ringoutTime;
    std::vector<float> ringoutHz;
    std::vector<uint8_t> ringoutDone;

    // Allocates every vector for numBins bins with its initial value. Preparation only.
    void resize (int numBins, float binHz);

    // Initial values in place; phase, levelDb and candidate keep their contents
    // (they are rewritten before they are read). No allocation.
    void reset (float binHz) noexcept;

    // Forgets what the signal left in the tracking state (powers, phases,
    // deviations, levels), keeping cuts, classes and timers. No allocation.
    void resetSignalTracking() noexcept;

    float& deviationAt (int row, int bin) noexcept { return deviationRing[static_cast<std::size_t> (row * binCount + bin)]; }
    float deviationAt (int row, int bin) const noexcept { return deviationRing[static_cast<std::size_t> (row * binCount + bin)]; }
    float* historyRow (int row) noexcept { return levelHistory.data() + static_cast<std::size_t> (row * binCount); }
    const float* historyRow (int row) const noexcept { return levelHistory.data() + static_cast<std::size_t> (row * binCount); }

    int binCount = 0;
};

} // namespace quillane
