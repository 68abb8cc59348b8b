/*
 * Shapes a spectrum with a gain curve, turns it back into samples and exchanges them with the
 * audio stream. Pieces fill the input hop while playing the finished output hop, which the next
 * synthesis then replaces.
 */
#include "engine/stages/OverlapAddSynthesis.h"

#include "dsp/FftPlan.h"

#include <algorithm>
#include <cstring>

namespace quillane
{
void OverlapAddSynthesis::prepare(int fftSize, int hopSize, const float* synthesisWindow)
{
    size = fftSize;
    hop = hopSize;
    window.assign(synthesisWindow, synthesisWindow + fftSize);
    frame.assign(static_cast<std::size_t>(2 * fftSize), 0.0f);
    overlap.assign(static_cast<std::size_t>(hopSize), 0.0f);
}

void OverlapAddSynthesis::reset() noexcept
{
    std::fill(overlap.begin(), overlap.end(), 0.0f);
}

void OverlapAddSynthesis::synthesise(const float* spectrum, const float* gain, FftPlan& plan, float* output) noexcept
{
    const int bins = size / 2 + 1;
    float* y = frame.data();
    for (int k = 0; k < bins; ++k)
    {
        // Works in the frame buffer because the inverse overwrites its data.
        y[2 * k] = spectrum[2 * k] * gain[k];
        y[2 * k + 1] = spectrum[2 * k + 1] * gain[k];
    }
    plan.inverse(y);
    // Needs fftSize of at least two hops; 1024 and 64 give 896.
    const int start = size - 2 * hop;
    for (int j = 0; j < hop; ++j)
    {
        // The old tail must be added before the next line overwrites it.
        output[j] = y[start + j] * window[start + j] + overlap[j];
        overlap[j] = y[start + hop + j] * window[start + hop + j];
    }
}

void OverlapAddSynthesis::exchangePiece(float* ch0, float* ch1, bool channelsIdentical, int count, int hopFill,
                                        float* hopBuffer, const float* stftOutput) noexcept
{
    const bool distinct = ch1 != nullptr && !channelsIdentical;
    for (int i = 0; i < count; ++i)
    {
        // Input is stored before the output replaces it in the same buffer.
        hopBuffer[hopFill + i] = distinct ? (ch0[i] + ch1[i]) * 0.5f : ch0[i];
        const float out = stftOutput[hopFill + i];
        ch0[i] = out;
        if (ch1 != nullptr)
            ch1[i] = out;
    }
}
} // namespace quillane
