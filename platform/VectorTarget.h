#pragma once

// The instruction set the vector kernels run on, chosen once when the library
// loads: the widest this processor and its operating system support, unless
// the environment variable QUILLANE_VECTOR_TARGET names a narrower one
// ("baseline", "avx2"), which lets a user or a test rule out a path that
// misbehaves on one machine. The libraries themselves are built for plain
// x86-64, so loading the plug-in never needs more than that.

namespace quillane
{
enum class VectorTarget : int
{
    baseline = 0, // x86-64 without extensions (one lane at a time)
    avx2 = 1, // AVX2, FMA, BMI2, F16C
    avx512 = 2 // AVX-512 F, VL, DQ, BW
};

// The target every kernel dispatches to. One relaxed load: free on the audio
// thread.
VectorTarget activeVectorTarget() noexcept;

// Whether this processor can run the target.
bool vectorTargetAvailable(VectorTarget target) noexcept;

// For the tests that compare every path: switches every kernel to target (or
// to the widest available one below it) and returns the target now active.
VectorTarget setVectorTargetForTest(VectorTarget target) noexcept;

const char* vectorTargetName(VectorTarget target) noexcept;

// For hot loops not written as kernels: the compiler builds an AVX2/FMA copy
// of the function beside the baseline one and the loader picks one for the
// processor (a GNU indirect function). These copies follow the processor
// only, not QUILLANE_VECTOR_TARGET.
#define QUILLANE_AVX2_CLONE __attribute__((target_clones("arch=x86-64-v3", "default")))

// The kernel of the active target among its three compiled forms.
template <class Function>
Function pickForTarget(Function baseline, Function avx2, Function avx512) noexcept
{
    switch (activeVectorTarget())
    {
        case VectorTarget::avx512: return avx512;
        case VectorTarget::avx2: return avx2;
        case VectorTarget::baseline: break;
    }
    return baseline;
}
} // namespace quillane
