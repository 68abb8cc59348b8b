/*
 * Sizes and clears the working memory for analysing 4096-sample frames. prepare() allocates and
 * must come first; softReset() and reset() only refill what it sized, so they can run without
 * allocating.
 */
#include "engine/stages/HarmonicExcessStage.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
void HarmonicExcessStage::prepare(double rate, int bins)
{
    sampleRate = rate;
    numBins = bins;
    // The plan is kept once built: preparing again allocates nothing.
    ensureFftPlan(plan, 12);
    frame.assign(frameSize, 0.0f);
    window.resize(frameSize);
    // Dividing by frameSize, not frameSize - 1, makes the window periodic: window[0] is 0,
    // window[2048] is 1, and two copies half a frame apart add up to 1.
    for (int i = 0; i < frameSize; ++i)
        window[i] = 0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(i) / static_cast<float>(frameSize));
    transformA.assign(2 * frameSize, 0.0f);
    transformB.assign(2 * frameSize, 0.0f);
    levelDb.assign(frameSize / 2 + 1, -200.0f);
    for (std::vector<float>& h : harmonics)
        h.assign(harmonicCount, 0.0f);
    guardGain.assign(static_cast<std::size_t>(std::max(bins, 0)), 1.0f);
    blockSeconds = static_cast<float>(1024.0 / rate);
    blockDecay = std::exp(-blockSeconds / 10.0f);
    flags = {};
    counter = 0;
    pair = {};
    runningValue = 0.0f;
}

// levelDb, flags and runningValue keep their values here; reset() adds only runningValue.
void HarmonicExcessStage::softReset() noexcept
{
    std::fill(frame.begin(), frame.end(), 0.0f);
    std::fill(transformA.begin(), transformA.end(), 0.0f);
    std::fill(transformB.begin(), transformB.end(), 0.0f);
    for (std::vector<float>& h : harmonics)
        std::fill(h.begin(), h.end(), 0.0f);
    std::fill(guardGain.begin(), guardGain.end(), 1.0f);
    counter = 0;
    pair = {};
}

void HarmonicExcessStage::reset() noexcept
{
    softReset();
    runningValue = 0.0f;
}
} // namespace quillane
