#include "mask/MaskPrecision.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quillane
{
namespace
{
MaskPrecision precisionFromEnvironment() noexcept
{
    const char* requested = std::getenv("QUILLANE_MASK_PRECISION");
    if (requested != nullptr && std::strcmp(requested, "float") == 0)
        return MaskPrecision::float32;
    if (requested != nullptr && std::strcmp(requested, "int8") == 0)
        return MaskPrecision::int8;
#ifdef QUILLANE_TRAINED_LIVE_MASK
    // The trained live model's recurrence carries the 8-bit rounding from
    // step to step further than the hand-built one: its gains stand up to
    // about 0.016 from the float path on voices, over the 0.01 the mask is
    // held to, so it runs in float until its 8-bit form holds that.
    return MaskPrecision::float32;
#else
    return MaskPrecision::int8;
#endif
}

// Set at load, before any network can step.
std::atomic<int> active { static_cast<int>(precisionFromEnvironment()) };
} // namespace

MaskPrecision activeMaskPrecision() noexcept
{
    return static_cast<MaskPrecision>(active.load(std::memory_order_relaxed));
}

MaskPrecision setMaskPrecisionForTest(MaskPrecision precision) noexcept
{
    return static_cast<MaskPrecision>(active.exchange(static_cast<int>(precision), std::memory_order_relaxed));
}

const char* maskPrecisionName(MaskPrecision precision) noexcept
{
    return precision == MaskPrecision::float32 ? "float" : "8-bit";
}
} // namespace quillane
