/*
 * Checks that overlap-add resynthesis returns the input, scaled by a flat gain and delayed by two
 * hops, and that a stereo piece is mixed down and played on both channels. runStft rebuilds the
 * surrounding loop: pieces swap input for finished output, and each full hop is windowed,
 * transformed and resynthesised into the buffer that the next pieces read. The two window helpers
 * must be used as a pair, since only their product overlaps to a constant.
 */
#include "engine/stages/OverlapAddSynthesis.h"

#include "dsp/FftPlan.h"
#include "engine/StageSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillane
{
namespace
{
// The engine's low-delay analysis window: the rising half of a square-root
// Hann window over n - h samples, the falling half of one over h.
std::vector<float> analysisWindow(int n, int h)
{
    std::vector<float> w(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
    {
        // Both halves reach 1 at i = n - h, so they join without a step; for n = 1024 and h = 64
        // the peak is at sample 960.
        const float hann = i < n - h
            ? 0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(i) / static_cast<float>(2 * (n - h)))
            : 0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(i - n + 2 * h) / static_cast<float>(2 * h));
        w[i] = std::sqrt(hann);
    }
    return w;
}

// The engine's synthesis window: Hann(2h) over the last 2h samples divided by
// the analysis window.
std::vector<float> synthesisWindow(const std::vector<float>& analysis, int n, int h)
{
    std::vector<float> w(static_cast<std::size_t>(n), 0.0f);
    for (int j = 0; j < 2 * h; ++j)
    {
        const float hann = 0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(j) / static_cast<float>(2 * h));
        // Analysis times synthesis leaves a plain Hann(2h), and two of these shifted by h add up
        // to 1, which is what makes the reconstruction exact. The lower limit keeps the division
        // finite.
        w[n - 2 * h + j] = hann / std::max(1e-9f, analysis[n - 2 * h + j]);
    }
    return w;
}

// The STFT mode of the hop scheduler around the synthesis: per piece the
// exchange, per full hop the analysis frame, its spectrum times the gain
// and the resynthesis into stftOutput.
std::vector<float> runStft(const std::vector<float>& input, int n, int h, float gain, int piece)
{
    const std::vector<float> window = analysisWindow(n, h);
    const std::vector<float> synthesisShape = synthesisWindow(window, n, h);
    OverlapAddSynthesis synthesis;
    synthesis.prepare(n, h, synthesisShape.data());
    synthesis.reset();
    // The plan takes the exponent, 10 for 1024, so n must be a power of two; the hop need not
    // divide it.
    FftPlan plan(static_cast<int>(std::log2(n)));
    std::vector<float> history(static_cast<std::size_t>(n), 0.0f);
    std::vector<float> spectrum(static_cast<std::size_t>(2 * n), 0.0f);
    std::vector<float> hopBuffer(static_cast<std::size_t>(h), 0.0f);
    std::vector<float> stftOutput(static_cast<std::size_t>(h), 0.0f);
    const std::vector<float> gains(static_cast<std::size_t>(n / 2 + 1), gain);
    std::vector<float> out = input;
    int fill = 0;
    for (int start = 0; start < static_cast<int>(out.size());)
    {
        // A piece never crosses a hop boundary: with h = 64 and pieces of 23 the lengths run 23,
        // 23, 18.
        const int k = std::min({ piece, h - fill, static_cast<int>(out.size()) - start });
        // The exchange comes before the resynthesis, so a hop plays what the previous frame
        // produced. That is one hop of delay; the second comes from the overlap, which completes
        // only the older half of the last 2h samples.
        OverlapAddSynthesis::exchangePiece(out.data() + start, nullptr, false, k, fill, hopBuffer.data(),
                                           stftOutput.data());
        fill += k;
        start += k;
        if (fill == h)
        {
            fill = 0;
            // The oldest h samples drop out and the new hop goes to the end, where the synthesis
            // window lies.
            std::move(history.begin() + h, history.end(), history.begin());
            std::copy(hopBuffer.begin(), hopBuffer.end(), history.end() - h);
            for (int i = 0; i < n; ++i)
                spectrum[i] = history[i] * window[i];
            plan.forward(spectrum.data());
            synthesis.synthesise(spectrum.data(), gains.data(), plan, stftOutput.data());
        }
    }
    return out;
}

TEST(OverlapAddSynthesis, ReconstructsTheInputTwoHopsLate)
{
    struct Row
    {
        int n;
        int h;
        float gain;
        int piece;
    };
    const Row rows[] = { { 1024, 64, 1.0f, 64 }, { 1024, 64, 0.5f, 23 }, { 2048, 128, 1.0f, 100 },
                         { 1024, 59, 1.0f, 17 } };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.h);
        const std::vector<float> input = test::whiteNoise(20 * row.n, 0.5f, 6);
        const std::vector<float> out = runStft(input, row.n, row.h, row.gain, row.piece);
        const int latency = 2 * row.h;
        // Starting 2n samples in keeps the zeros of the initial history out of the comparison.
        for (int i = 2 * row.n; i < static_cast<int>(input.size()); ++i)
            ASSERT_NEAR(out[i], row.gain * input[i - latency], 2e-5f) << i;
    }
}

TEST(OverlapAddSynthesis, SecondChannelGetsTheMonoOutput)
{
    std::vector<float> hopBuffer(8, 0.0f);
    const std::vector<float> stftOutput { 1, 2, 3, 4, 5, 6, 7, 8 };
    std::vector<float> left { 0.1f, 0.2f, 0.3f };
    std::vector<float> right { 0.3f, 0.4f, 0.5f };
    // With 2 samples already in the hop, the 3 new ones use positions 2 to 4: the channel mean
    // goes in, (0.1 + 0.3) / 2 = 0.2 first, and 3, 4, 5 come out.
    OverlapAddSynthesis::exchangePiece(left.data(), right.data(), false, 3, 2, hopBuffer.data(), stftOutput.data());
    EXPECT_FLOAT_EQ(hopBuffer[2], 0.2f);
    EXPECT_FLOAT_EQ(hopBuffer[4], 0.4f);
    EXPECT_EQ(left, (std::vector<float> { 3, 4, 5 }));
    EXPECT_EQ(right, left);
}
} // namespace
} // namespace quillane
