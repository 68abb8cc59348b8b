#pragma once

#include "dsp/FftPlan.h"

#include <span>
#include <vector>

namespace quillane
{
// The spectra every later stage of a hop reads: each hop the newest fftSize
// input samples are windowed with an asymmetric low-delay window and
// transformed; the power per bin and its 8 ms smoothing follow.
//
// N = fftSize, H = hopSize, numBins = N/2 + 1.
class SpectrumAnalysis
{
public:
    SpectrumAnalysis() = default;

    // Sizes every buffer, builds the window, the N-point plan and the
    // smoothing coefficient, then resets. The only call that allocates.
    void prepare(int fftSize, int hopSize, double sampleRate);

    // Audio thread. Clears the input history, and sets the smoothed power to
    // 1e-10 in every bin; the first hops after it analyse a partly silent window.
    void reset() noexcept;

    // Audio thread, once per hop. hopBuffer holds the hop's H new input
    // samples, oldest first. Shifts the history by one hop, appends them,
    // then rebuilds spectrum, powerSpectrum and smoothedPower.
    void processHop(std::span<const float> hopBuffer) noexcept;

    // Audio thread. Level in dB of the strongest power among bin k and its
    // neighbours; bins 0 to 2 leave their lower neighbour out, so the DC bin
    // counts only for k = 0. Bins past the spectrum count as no power.
    float peakLevelDb(unsigned k) const noexcept;

    // False after a hop whose powers are not all finite (their sum
    // overflowed). Input samples are cut to burstSampleLimit on their way in,
    // so this is the last guard only. The smoothed power was then set back to
    // its reset value; the estimators that hold these powers reset theirs.
    bool hopPowersFinite() const noexcept { return powersFinite; }
    // True while a sample beyond burstSampleLimit (or not finite) lies in the
    // analysis window, where it is held cut to the limit (0 when not finite):
    // the smoothed power keeps its value and the noise,
    // reverberation and room estimates skip the hop, so a burst far beyond any
    // real signal does not hold them for seconds once it has passed.
    bool holdsEstimates() const noexcept { return estimatesHeld; }

    // 31.6, 30 dB over full scale: no microphone signal reaches it.
    static constexpr float burstSampleLimit = 31.622776f;

    int fftSize() const noexcept { return n; }
    int hopSize() const noexcept { return h; }
    int numBins() const noexcept { return n / 2 + 1; }
    // One-pole factor of the 8 ms smoothing per hop.
    float smoothingCoefficient() const noexcept { return smoothing; }

    // The last N input samples, oldest first.
    std::span<const float> analysisHistory() const noexcept { return history; }
    // Rising half of a square-root Hann window over N - H samples, then the
    // falling half of one over the last H: the weight sits on the newest hop.
    std::span<const float> analysisWindow() const noexcept { return window; }
    // The hop's spectrum in the FftPlan layout (re0, 0, re1, im1, ...,
    // re(N/2), 0), unscaled, in the first N + 2 of 2N floats; the rest is 0.
    std::span<const float> spectrum() const noexcept { return spectrumBuffer; }
    // re² + im² per bin.
    std::span<const float> powerSpectrum() const noexcept { return power; }
    // powerSpectrum smoothed over time with 8 ms.
    std::span<const float> smoothedPower() const noexcept { return smoothed; }

private:
    int n = 0;
    int h = 0;
    float smoothing = 0.0f;
    FftPlan plan { 0 };
    std::vector<float> history;
    std::vector<float> window;
    std::vector<float> spectrumBuffer;
    std::vector<float> power;
    std::vector<float> smoothed;
    int burstHopsLeft = 0;
    bool estimatesHeld = false;
    bool powersFinite = true;
};

// Audio thread. The peak level rule over any power spectrum.
float peakLevelDb(std::span<const float> powerSpectrum, unsigned k) noexcept;
} // namespace quillane
