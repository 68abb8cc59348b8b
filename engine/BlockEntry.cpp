#include "engine/VoiceEngine.h"

namespace quillane
{
void VoiceEngine::process(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept
{
    if (ch0 == nullptr || count <= 0)
        return;

    // The adaptive feedback subtraction wraps the sample path only when the
    // settings ask for it (the builder never does) and the channel case fits.
    const bool distinct = ch1 != nullptr && ! channelsIdentical;
    const bool skip = isLookaheadChild || ! (settings.afcAmount > 0.0f) || settings.analysisOnly != 0
                      || (distinct && settings.afcKind < 1) || (distinct && settings.afcDualCanceller < 1);
    if (skip)
    {
        // Leave no stale canceller state behind once subtraction stops.
        if (feedbackSubtractionActive)
        {
            nlmsCanceller.reset();
            feedbackCanceller1.reset();
            feedbackCanceller2.reset();
            dualCancellerActive = false;
            feedbackSubtractionActive = false;
        }
        processChunk(ch0, count, ch1, channelsIdentical);
        return;
    }
    feedbackSubtractionActive = true;
    refreshCancellerConfig(cancellerConfig, settings);
    runSubtractedBlock(ch0, count, ch1, channelsIdentical);
}
} // namespace quillane
