/*
 * Sizes and clears the detector's per-bin arrays at three depths. resize() allocates and then
 * calls reset(), which writes the starting values of a run, and resetSignalTracking() clears just
 * what was measured from the signal. The last two work on the sizes that resize() left, so it has
 * to come first. A vector added to the struct needs a place in resize(), and in the other two
 * lists if its contents must not survive them.
 */
#include "feedback/RingBinState.h"

#include <algorithm>

namespace quillane {

namespace {

template <typename T>
void fill (std::vector<T>& v, T value) noexcept
{
    std::fill (v.begin(), v.end(), value);
}

} // namespace

void RingBinState::resize (int numBins, float binHz)
{
    // deviationAt() and historyRow() use binCount as their row stride, so it must match the size
    // the vectors get here. With 1025 bins, row 2, bin 5 is element 2055.
    binCount = numBins;
    const auto n = static_cast<size_t> (numBins);
    for (auto* v : { &phase, &prevPhase, &smoothedPower, &deviationSum, &levelDb, &ringScore, &toneScore,
                     &growPasses, &growSum, &steadyPasses, &howlDepth, &holdTimer, &deepTime, &testTime,
                     &testLevel, &testNearDb, &testFarDb, &blockTimer, &blockBackoff, &residualDepth,
                     &residualTimer, &residualTarget, &howlHz, &cutGain, &trialTimer, &trialLevel,
                     &trialBackTimer, &obeyTimer, &obeyLevel, &loopMemory, &secondChance, &probeDepth,
                     &probeBlock, &probeBackoff, &tonalDepth, &tonalHold, &riseDepth, &riseTime, &riseSum,
                     &riseTarget, &riseTimer, &ringoutWeight, &ringoutProminence, &ringoutDepth,
                     &ringoutStartProminence, &ringoutWeightedTime, &ringoutLock, &ringoutTime, &ringoutHz })
        v->assign (n, 0.0f);
    for (auto* v : { &harmonic, &ringing, &ringClass, &residualLatched, &trialActive, &obeyArmed, &ringoutDone })
        v->assign (n, uint8_t { 0 });
    confirmTime.assign (n, 0.0);
    deviationRing.assign (n * deviationRows, 0.0f);
    // An unused history row reads as -200 dB, because 0 would be a real level.
    levelHistory.assign (n * historyRows, -200.0f);
    candidate.assign (n + 2, 0);
    reset (binHz);
}

void RingBinState::reset (float binHz) noexcept
{
    for (auto* v : { &prevPhase, &smoothedPower, &deviationSum, &deviationRing, &ringScore, &toneScore,
                     &growPasses, &growSum, &steadyPasses, &howlDepth, &holdTimer, &deepTime, &testTime,
                     &testLevel, &testNearDb, &testFarDb, &blockTimer, &blockBackoff, &residualDepth,
                     &residualTimer, &residualTarget, &trialTimer, &trialLevel, &trialBackTimer, &obeyTimer,
                     &obeyLevel, &loopMemory, &secondChance, &probeDepth, &probeBlock, &probeBackoff,
                     &tonalDepth, &tonalHold, &riseDepth, &riseTime, &riseSum, &riseTarget, &riseTimer,
                     &ringoutWeight, &ringoutProminence, &ringoutDepth, &ringoutStartProminence,
                     &ringoutWeightedTime, &ringoutLock, &ringoutTime })
        fill (*v, 0.0f);
    for (auto* v : { &harmonic, &ringing, &ringClass, &residualLatched, &trialActive, &obeyArmed, &ringoutDone })
        fill (*v, uint8_t { 0 });
    fill (confirmTime, 0.0);
    fill (levelHistory, -200.0f);
    // cutGain is a linear factor that processFrame() multiplies into its output, so 1 means no cut
    // and the 0 from resize() would mute the bin.
    fill (cutGain, 1.0f);
    // Each frequency starts at its bin's centre: bin 10 at 46.875 Hz spacing gives 468.75 Hz. The
    // bound also serves ringoutHz, which resize() makes the same length.
    for (size_t k = 0; k < howlHz.size(); ++k)
    {
        howlHz[k] = static_cast<float> (k) * binHz;
        ringoutHz[k] = static_cast<float> (k) * binHz;
    }
}

// The row positions are kept by the detector and need not move, since after this the rows of each
// history are all alike.
void RingBinState::resetSignalTracking() noexcept
{
    for (auto* v : { &phase, &prevPhase, &smoothedPower, &deviationSum, &deviationRing, &levelDb })
        fill (*v, 0.0f);
    fill (levelHistory, -200.0f);
}

} // namespace quillane
