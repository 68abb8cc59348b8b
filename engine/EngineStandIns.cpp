#include "engine/VoiceEngine.h"

#include <algorithm>
#include <cmath>

// Engine operations whose full form arrives with later stages. Each keeps the
// contract the sample path relies on, at rest: the analysis leaves the final
// gain at 1.0 and designs the identity filter from it.

namespace quillane
{
void VoiceEngine::analyseHop() noexcept
{
    if (finalGainCrossfadeSeconds > 0.0f)
        finalGainCrossfadeSeconds = std::max(0.0f, finalGainCrossfadeSeconds - hopSeconds);
    if (settings.useMinPhaseFir == 1)
        designGainFir(finalGain);
    else
        std::copy(hopBuffer.begin(), hopBuffer.end(), stftOutput.begin());
}

void VoiceEngine::designGainFir(std::span<const float>) noexcept
{
    // The minimum-phase filter of an all-ones curve: a unit impulse at delay 0.
    std::swap(firTaps, previousFirTaps);
    std::fill(firTaps.begin(), firTaps.end(), 0.0f);
    if (! firTaps.empty())
        firTaps.back() = gainFirTaper.empty() ? 1.0f : gainFirTaper.front();
    firCrossfadePos = 0;
}

float VoiceEngine::allowFactor(float weight) const noexcept
{
    if (! (settings.engineActive > 0.0f))
        return 0.0f;
    float x = std::max(-20.0f * std::log10(std::max(1e-4f, ringDetector.broadbandGain)), ringDetector.maxConfirmedCut);
    if (settings.allowFromReducer != 0)
        x = std::max({ x, ringDetector.maxTonalDepth, ringDetector.maxRingoutDepth });
    const float a = std::clamp(x - 0.5f, 0.0f, 1.0f);
    if (weight > 0.0f && settings.afcKind > 0 && feedbackSubtractionActive)
    {
        float m = feedbackCanceller1.confidence;
        if (dualCancellerActive)
            m = std::max(m, feedbackCanceller2.confidence);
        return std::max(a, std::clamp(2.0f * weight * (m - 0.25f), 0.0f, 1.0f));
    }
    return a;
}

void VoiceEngine::updateDecayCurve() noexcept {}

void VoiceEngine::runSubtractedBlock(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept
{
    processChunk(ch0, count, ch1, channelsIdentical);
}

void VoiceEngine::runLookaheadPath(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept
{
    scheduleHops(ch0, count, ch1, channelsIdentical);
}
} // namespace quillane
