#include "engine/VoiceEngine.h"

#include <algorithm>

// The adaptive feedback subtraction around the chunk processor: the block is
// cut at the canceller's block boundaries; each piece has the predicted
// feedback taken off the microphone, is processed, and then teaches the
// canceller with the processed output as its reference.

namespace quillane
{
void VoiceEngine::runSubtractedBlock(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept
{
    if (settings.afcKind >= 1)
    {
        // The FeedbackCanceller variant: that canceller is not in place yet,
        // so the block takes the plain path.
        processChunk(ch0, count, ch1, channelsIdentical);
        return;
    }

    // The in-line canceller serves mono and identical channels (the block
    // entry keeps distinct stereo away from it); a second channel receives
    // the subtracted first.
    refreshNlmsCancellerConfig(nlmsConfig, settings, hopSeconds);
    for (int start = 0; start < count;)
    {
        const int n = std::min(nlmsCanceller.samplesToBlockEnd(), count - start);
        float* piece0 = ch0 + start;
        float* piece1 = ch1 != nullptr ? ch1 + start : nullptr;
        nlmsCanceller.subtractPrediction(piece0, piece1, n, nlmsConfig.amount);
        processChunk(piece0, n, piece1, channelsIdentical);
        nlmsCanceller.adapt(piece0, n, nlmsConfig, nlmsBinWeight.data());
        start += n;
    }
}
} // namespace quillane
