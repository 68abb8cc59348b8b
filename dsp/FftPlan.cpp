#include "dsp/FftPlan.h"

#include <fftw3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace quillane
{
namespace
{
constexpr std::size_t bufferAlignment = 64;

// Estimated plans: measuring would cost a quarter to half a second per size on
// first use (over a second for one engine's set of plans) to save one or two
// microseconds per transform at 2048 points and more, nothing at 1024. Estimated
// plans are also the same in every run, so results are reproducible.
constexpr unsigned plannerFlags = FFTW_ESTIMATE;

// FFTW's planner is not thread-safe. Our own lock covers the plans of this
// module; making FFTW's planner thread-safe as well covers a host, or a second
// copy of this module, that plans with the same FFTW library at the same time.
std::mutex& plannerLock()
{
    static std::mutex lock;
    return lock;
}

void makePlannerThreadSafeOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

float* allocateBuffer(std::size_t floats) noexcept
{
    const std::size_t bytes = (floats * sizeof(float) + bufferAlignment - 1) / bufferAlignment * bufferAlignment;
    auto* buffer = static_cast<float*>(::operator new(bytes, std::align_val_t { bufferAlignment }, std::nothrow));
    if (buffer != nullptr)
        std::fill_n(buffer, bytes / sizeof(float), 0.0f);
    return buffer;
}

void releaseBuffer(float* buffer) noexcept
{
    if (buffer != nullptr)
        ::operator delete(buffer, std::align_val_t { bufferAlignment });
}

fftwf_complex* asComplex(float* buffer) noexcept
{
    return reinterpret_cast<fftwf_complex*>(buffer);
}
} // namespace

FftPlan::FftPlan(int orderToUse) : order(orderToUse)
{
    if (order < minOrder || order > maxOrder)
        return;

    size = 1 << order;
    scale = 1.0f / static_cast<float>(size);
    workReal = allocateBuffer(static_cast<std::size_t>(size));
    workSpectrum = allocateBuffer(static_cast<std::size_t>(size) + 2);
    if (workReal == nullptr || workSpectrum == nullptr)
    {
        release();
        return;
    }

    makePlannerThreadSafeOnce();
    {
        std::lock_guard guard(plannerLock());
        forwardPlan = fftwf_plan_dft_r2c_1d(size, workReal, asComplex(workSpectrum), plannerFlags);
        inversePlan = fftwf_plan_dft_c2r_1d(size, asComplex(workSpectrum), workReal, plannerFlags);
    }
    if (forwardPlan == nullptr || inversePlan == nullptr)
    {
        release();
        return;
    }

    // Planning may scribble on the arrays it is given.
    std::fill_n(workReal, size, 0.0f);
    std::fill_n(workSpectrum, size + 2, 0.0f);
}

FftPlan::~FftPlan()
{
    release();
}

FftPlan::FftPlan(FftPlan&& other) noexcept
    : order(other.order),
      size(other.size),
      scale(other.scale),
      workReal(std::exchange(other.workReal, nullptr)),
      workSpectrum(std::exchange(other.workSpectrum, nullptr)),
      forwardPlan(std::exchange(other.forwardPlan, nullptr)),
      inversePlan(std::exchange(other.inversePlan, nullptr))
{
}

FftPlan& FftPlan::operator=(FftPlan&& other) noexcept
{
    if (this != &other)
    {
        release();
        order = other.order;
        size = other.size;
        scale = other.scale;
        workReal = std::exchange(other.workReal, nullptr);
        workSpectrum = std::exchange(other.workSpectrum, nullptr);
        forwardPlan = std::exchange(other.forwardPlan, nullptr);
        inversePlan = std::exchange(other.inversePlan, nullptr);
    }
    return *this;
}

void FftPlan::release() noexcept
{
    if (forwardPlan != nullptr || inversePlan != nullptr)
    {
        std::lock_guard guard(plannerLock());
        if (forwardPlan != nullptr)
            fftwf_destroy_plan(forwardPlan);
        if (inversePlan != nullptr)
            fftwf_destroy_plan(inversePlan);
    }
    forwardPlan = nullptr;
    inversePlan = nullptr;
    releaseBuffer(workReal);
    releaseBuffer(workSpectrum);
    workReal = nullptr;
    workSpectrum = nullptr;
}

void FftPlan::forward(float* buffer) noexcept
{
    const auto n = static_cast<std::size_t>(size);
    if (forwardPlan == nullptr)
    {
        std::fill_n(buffer, n + 2, 0.0f);
        return;
    }

    // The real-to-complex output is already interleaved re, im from bin 0 to
    // bin N/2; only the two imaginary parts that are zero by symmetry are forced.
    std::memcpy(workReal, buffer, n * sizeof(float));
    fftwf_execute_dft_r2c(forwardPlan, workReal, asComplex(workSpectrum));
    std::memcpy(buffer, workSpectrum, (n + 2) * sizeof(float));
    buffer[1] = 0.0f;
    buffer[n + 1] = 0.0f;
}

void FftPlan::forwardOwn() noexcept
{
    if (forwardPlan == nullptr)
        return;
    const auto n = static_cast<std::size_t>(size);
    fftwf_execute_dft_r2c(forwardPlan, workReal, asComplex(workSpectrum));
    workSpectrum[1] = 0.0f;
    workSpectrum[n + 1] = 0.0f;
}

void FftPlan::inverse(float* buffer) noexcept
{
    const auto n = static_cast<std::size_t>(size);
    if (inversePlan == nullptr)
    {
        std::fill_n(buffer, 2 * n, 0.0f);
        return;
    }

    // The complex-to-real transform overwrites its input, so it works on the
    // plan's own copy.
    std::memcpy(workSpectrum, buffer, (n + 2) * sizeof(float));
    workSpectrum[1] = 0.0f;
    workSpectrum[n + 1] = 0.0f;
    fftwf_execute_dft_c2r(inversePlan, asComplex(workSpectrum), workReal);
    for (std::size_t i = 0; i < n; ++i)
        buffer[i] = workReal[i] * scale;
    std::fill_n(buffer + n, n, 0.0f);
}

void ensureFftPlan(FftPlan& plan, int orderToUse)
{
    if (plan.isValid() && plan.getOrder() == orderToUse)
        return;
    FftPlan fresh(orderToUse);
    plan = std::move(fresh);
}

void ensureFftPlan(std::unique_ptr<FftPlan>& plan, int orderToUse)
{
    if (plan != nullptr && plan->isValid() && plan->getOrder() == orderToUse)
        return;
    auto fresh = std::make_unique<FftPlan>(orderToUse);
    plan = std::move(fresh);
}

int fftOrderFor(int size) noexcept
{
    int order = 0;
    while (order < 30 && (1 << order) < size)
        ++order;
    return order;
}
} // namespace quillane
