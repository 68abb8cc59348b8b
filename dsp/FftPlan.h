#pragma once

#include <memory>

struct fftwf_plan_s;

namespace quillane
{
// One real-input FFT size with its own work buffers. Every spectral stage of
// the engine sees the same spectrum layout and scaling through it:
//
//   element 0      real part of bin 0
//   element 1      0
//   elements 2k,   real and imaginary part of bin k, k = 1 .. N/2 - 1
//            2k+1
//   element N      real part of bin N/2
//   element N + 1  0
//
// with bin k the unnormalised forward transform X(k) = sum x(n) e^(-2 pi i k n / N).
//
// Building a plan runs the FFT planner and allocates; do it while preparing,
// never on the audio thread. Transforms allocate nothing and cannot fail.
// A plan is used by one thread at a time.
class FftPlan
{
public:
    static constexpr int minOrder = 1;
    static constexpr int maxOrder = 20;

    // N = 2^order. An order outside minOrder .. maxOrder, or a failed
    // allocation, gives a plan that is not valid; its transforms output zeros.
    explicit FftPlan(int order);
    ~FftPlan();

    FftPlan(FftPlan&& other) noexcept;
    FftPlan& operator=(FftPlan&& other) noexcept;
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;

    int getOrder() const noexcept { return order; }
    int getSize() const noexcept { return size; }
    bool isValid() const noexcept { return forwardPlan != nullptr; }

    // Audio thread. In place: N real samples in buffer[0 .. N-1] become the N + 2
    // floats of the layout above, unscaled. The buffer holds at least N + 2 floats.
    void forward(float* buffer) noexcept;

    // Audio thread. For a stage that builds its frame where the plan reads it
    // and takes the spectrum from where the plan writes it, without the two
    // copies of forward(): the N samples written to ownInput() become the N + 2
    // floats of the layout above in ownSpectrum(), the same values as
    // forward() gives. ownInput() is left as it was; ownSpectrum() holds the
    // result until the next transform (a stage may work on it in place).
    // forward() and inverse() overwrite both.
    // Both are null for a plan that is not valid, which transforms nothing.
    float* ownInput() noexcept { return workReal; }
    float* ownSpectrum() noexcept { return workSpectrum; }
    void forwardOwn() noexcept;

    // Audio thread. In place: a spectrum in the layout above (elements 1 and
    // N + 1 are ignored) becomes N real samples scaled by 1/N in buffer[0 .. N-1];
    // buffer[N .. 2N-1] is set to 0. The buffer holds at least 2N floats.
    void inverse(float* buffer) noexcept;

private:
    void release() noexcept;

    int order = 0;
    int size = 0;
    float scale = 0.0f;
    float* workReal = nullptr;     // N floats, 64-byte aligned
    float* workSpectrum = nullptr; // N + 2 floats (N/2 + 1 complex), 64-byte aligned
    fftwf_plan_s* forwardPlan = nullptr;
    fftwf_plan_s* inversePlan = nullptr;
};

// Preparation: a plan of 2^order points, built only when the one held is not
// already a valid plan of that order, so that preparing again for the same
// frame keeps its plans and allocates nothing (the processor re-prepares on
// the audio thread after a non-finite output). The new plan is complete
// before the old one goes.
void ensureFftPlan(FftPlan& plan, int order);
void ensureFftPlan(std::unique_ptr<FftPlan>& plan, int order);

// The order of the smallest power of two that holds size points (0 for 1 or less).
int fftOrderFor(int size) noexcept;
} // namespace quillane
