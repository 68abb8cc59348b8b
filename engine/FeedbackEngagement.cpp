#include "engine/VoiceEngine.h"

#include <algorithm>
#include <cmath>

// How strongly feedback is engaged, from what the ring detector cut (and,
// with a weight, from the confidence of the feedback cancellers). The
// loop-notch analysers and the reducer's arming read it.

namespace quillane
{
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
        float m = feedbackCanceller1.getConfidence();
        if (dualCancellerActive)
            m = std::max(m, feedbackCanceller2.getConfidence());
        return std::max(a, std::clamp(2.0f * weight * (m - 0.25f), 0.0f, 1.0f));
    }
    return a;
}
} // namespace quillane
