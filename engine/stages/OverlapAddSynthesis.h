#pragma once

#include <vector>

namespace quillane
{
class FftPlan;

// The STFT output path that replaces the gain filter when useMinPhaseFir is
// not 1: the hop's spectrum times the gain curve is transformed back, windowed
// and overlap-added, and the finished hop is played during the next hop (two
// hops of latency in all). The engine's synthesis window (a Hann window of 2h
// over the last 2h samples divided by the analysis window, 0 before) makes the
// two windows together a Hann window that sums to 1 at a hop of h. Dormant: the
// settings builder writes useMinPhaseFir 1.
class OverlapAddSynthesis
{
public:
    // Sizes the frame and the overlap for fftSize and hopSize and keeps a copy
    // of the engine's synthesis window (fftSize floats). Allocates.
    void prepare(int fftSize, int hopSize, const float* synthesisWindow);

    // Clears the overlap. Allocation-free.
    void reset() noexcept;

    // Audio thread, at the end of a hop's analysis: spectrum (the analysis
    // plan's layout, fftSize + 2 floats, left unchanged) times gain (fftSize /
    // 2 + 1 values) through plan's inverse, then overlap-add; writes the next
    // output hop into output (hopSize floats).
    void synthesise(const float* spectrum, const float* gain, FftPlan& plan, float* output) noexcept;

    // Audio thread, the hop scheduler's per-piece exchange in this mode: the
    // input (the mono mix for distinct stereo) goes into hopBuffer from
    // hopFill on, and the output comes from stftOutput at the same positions;
    // ch1, when present, receives the same mono output.
    static void exchangePiece(float* ch0, float* ch1, bool channelsIdentical, int count, int hopFill, float* hopBuffer,
                              const float* stftOutput) noexcept;

private:
    int size = 0;
    int hop = 0;
    std::vector<float> window;
    std::vector<float> frame;   // 2 x fftSize floats
    std::vector<float> overlap; // hopSize floats: the tail of the previous frame
};
} // namespace quillane
