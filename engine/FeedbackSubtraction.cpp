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
        runCancellerBlock(ch0, count, ch1, channelsIdentical);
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

void VoiceEngine::runCancellerBlock(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept
{
    // Distinct channels reach here only with the second canceller on (the
    // block entry sees to that); it starts afresh whenever it comes in.
    const bool dual = ch1 != nullptr && ! channelsIdentical;
    if (dual && ! dualCancellerActive)
        feedbackCanceller2.reset();
    dualCancellerActive = dual;

    const float amount = std::min(1.0f, settings.afcAmount);
    const auto subtract = [amount](float* samples, float* saved, const FeedbackCanceller& canceller, int n) noexcept {
        const float* prediction = canceller.getPrediction() + canceller.getFillCount();
        for (int i = 0; i < n; ++i)
        {
            saved[i] = samples[i];
            samples[i] -= amount * prediction[i];
        }
    };

    for (int start = 0; start < count;)
    {
        int n = std::min(feedbackCanceller1.blockSize() - feedbackCanceller1.getFillCount(), count - start);
        if (dual)
            n = std::min(n, feedbackCanceller2.blockSize() - feedbackCanceller2.getFillCount());
        n = std::max(1, n);
        float* piece0 = ch0 + start;
        float* piece1 = ch1 != nullptr ? ch1 + start : nullptr;

        subtract(piece0, micCopies[0].data(), feedbackCanceller1, n);
        if (dual)
            subtract(piece1, micCopies[1].data(), feedbackCanceller2, n);
        else if (piece1 != nullptr)
            std::copy_n(piece0, n, piece1);

        processChunk(piece0, n, piece1, channelsIdentical);

        if (dual)
        {
            // Both cancellers learn from what the PA gets: the mix of the outputs.
            for (int i = 0; i < n; ++i)
                referenceMix[static_cast<std::size_t>(i)] = (piece0[i] + piece1[i]) * 0.5f;
            feedbackCanceller1.process(micCopies[0].data(), referenceMix.data(), n, cancellerConfig);
            feedbackCanceller2.process(micCopies[1].data(), referenceMix.data(), n, cancellerConfig);
        }
        else
        {
            feedbackCanceller1.process(micCopies[0].data(), piece0, n, cancellerConfig);
        }
        start += n;
    }
}
} // namespace quillane
