/*
 * Keeps slowly changing per-bin statistics inside the reducer, rewriting its arrays in place with
 * one-pole smoothing. The scene update reads the current hop's levels and peaks, so the front end
 * must have filled them first; row length is numBins. The second function smooths a separate copy
 * of the network gain and raises lock-in memory from it. Both assume one call per hop, since their
 * decay factors come from hopSeconds.
 */
#include "feedback/FeedbackReducerSceneInputs.h"

#include "feedback/FeedbackReducer.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
constexpr int hopsPerSceneRow = 32;

// A keep of 1 holds the old value and 0 jumps to the target; exp(-hop / tau) gives a time constant
// of tau.
float towards(float value, float target, float keep) noexcept
{
    return target + (value - target) * keep;
}
} // namespace

void updateFeedbackReducerSceneInputs(FeedbackReducer& reducer, const float* bandHistoryGainPerBin) noexcept
{
    auto& s = reducer.scene;
    const auto& levels = reducer.frontEnd.levelDb;
    const auto& peaks = reducer.frontEnd.isPeak;
    const int n = reducer.numBins;
    if (n == 0)
        return;
    const float hopMs = reducer.hopSeconds * 1000.0f;

    if (bandHistoryGainPerBin != nullptr)
    {
        const float keep = std::exp(-hopMs / 40.0f);
        for (int k = 0; k < n; ++k)
            s.sceneBandGain[k] = towards(s.sceneBandGain[k], std::min(1.0f, bandHistoryGainPerBin[k]), keep);
    }

    // The first usable spectrum is copied whole, because a 3 s average would otherwise creep up
    // from its starting value.
    if (s.sceneFirst != 0 && reducer.frontEnd.deviationFill >= 1)
    {
        std::copy(levels.begin(), levels.end(), s.sceneSlowDb.begin());
        s.sceneFirst = 0;
    }
    else
    {
        const float keep = std::exp(-hopMs / 3000.0f);
        for (int k = 0; k < n; ++k)
            s.sceneSlowDb[k] = towards(s.sceneSlowDb[k], std::max(-120.0f, levels[k]), keep);
    }

    for (int k = 0; k < n; ++k)
        s.sceneMaxDb[k] = std::max(s.sceneMaxDb[k], levels[k]);

    const float shareKeep = std::exp(-hopMs / 4000.0f);
    for (int k = 1; k <= n - 2; ++k)
    {
        const bool peak = peaks[k - 1] != 0 || peaks[k] != 0 || peaks[k + 1] != 0;
        s.scenePeakShare[k] = towards(s.scenePeakShare[k], peak ? 1.0f : 0.0f, shareKeep);
    }

    if (++s.sceneRowHopCounter >= hopsPerSceneRow)
    {
        s.sceneRowHopCounter = 0;
        s.sceneRowPos = (s.sceneRowPos + 1) % FeedbackReducer::sceneRowCount;
        std::copy(s.sceneMaxDb.begin(), s.sceneMaxDb.end(),
                  s.sceneMaxRows.begin() + static_cast<std::ptrdiff_t>(s.sceneRowPos) * n);
        // Restarts from the current levels, so the new maximum already holds a real spectrum.
        std::copy(levels.begin(), levels.end(), s.sceneMaxDb.begin());
    }
}

void raiseFeedbackReducerLockInMemory(FeedbackReducer& reducer, const float* bandHistoryGainPerBin, float threshold,
                                      float memorySec) noexcept
{
    auto& smoothed = reducer.scene.bandHistoryGain;
    auto& memory = reducer.lockIn.lockInMemory;
    const int n = reducer.numBins;
    if (bandHistoryGainPerBin == nullptr || n < 7)
        return;
    const float keep = std::exp(-reducer.hopSeconds * 1000.0f / 40.0f);
    // Writes reach two bins either side: with n = 7 only i = 3 runs, touching bins 1 to 5.
    for (int i = 3; i <= n - 4; ++i)
    {
        smoothed[i] = towards(smoothed[i], std::min(1.0f, bandHistoryGainPerBin[i]), keep);
        if (smoothed[i] > threshold)
            for (int j = i - 2; j <= i + 2; ++j)
                memory[j] = std::max(memory[j], memorySec);
    }
}
} // namespace quillane
