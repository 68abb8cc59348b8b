/*
 * Picks the instruction set for the vector kernels and keeps it in one atomic integer. While the
 * library loads, the environment's limit is read, then the targets are tried from that limit
 * downwards until the processor can run one. Later calls read the stored choice; the test setter
 * replaces it through the same search, so a target the processor lacks is not stored.
 */
#include "platform/VectorTarget.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quillane
{
namespace
{
// What the kernels compiled for each target assume (the same feature sets
// the vector library's targets are built with). The compiler's CPU test also
// checks that the operating system saves the wide registers.
bool processorRuns(VectorTarget target) noexcept
{
    // The first call comes from a static initialiser, possibly before the compiler's runtime has
    // filled in its CPU data.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                      && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")
                      && __builtin_cpu_supports("f16c");
    switch (target)
    {
        case VectorTarget::baseline: return true;
        case VectorTarget::avx2: return avx2;
        case VectorTarget::avx512:
            return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")
                   && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
    }
    return false;
}

VectorTarget widestAvailableUpTo(VectorTarget limit) noexcept
{
    // Relies on the enum values rising with width. With limit avx512 on a processor that stops at
    // AVX2, 2 fails and 1 is returned; 0 needs no test.
    for (int t = static_cast<int>(limit); t > 0; --t)
        if (processorRuns(static_cast<VectorTarget>(t)))
            return static_cast<VectorTarget>(t);
    return VectorTarget::baseline;
}

VectorTarget limitFromEnvironment() noexcept
{
    const char* requested = std::getenv("QUILLANE_VECTOR_TARGET");
    if (requested == nullptr)
        return VectorTarget::avx512;
    if (std::strcmp(requested, "baseline") == 0)
        return VectorTarget::baseline;
    if (std::strcmp(requested, "avx2") == 0)
        return VectorTarget::avx2;
    // Text that matches neither name sets no limit, and the comparison is case-sensitive: "AVX2"
    // in capitals lands here.
    return VectorTarget::avx512;
}

// Set at load, before any kernel can run.
std::atomic<int> active { static_cast<int>(widestAvailableUpTo(limitFromEnvironment())) };
} // namespace

VectorTarget activeVectorTarget() noexcept
{
    return static_cast<VectorTarget>(active.load(std::memory_order_relaxed));
}

bool vectorTargetAvailable(VectorTarget target) noexcept
{
    return processorRuns(target);
}

VectorTarget setVectorTargetForTest(VectorTarget target) noexcept
{
    const VectorTarget chosen = widestAvailableUpTo(target);
    active.store(static_cast<int>(chosen), std::memory_order_relaxed);
    return chosen;
}

const char* vectorTargetName(VectorTarget target) noexcept
{
    switch (target)
    {
        case VectorTarget::baseline: return "baseline";
        case VectorTarget::avx2: return "avx2";
        case VectorTarget::avx512: return "avx512";
    }
    return "baseline";
}
} // namespace quillane
