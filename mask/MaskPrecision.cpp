/*
 * Holds the precision of the mask networks in one process-wide atomic, filled from the environment
 * at load and changed afterwards only through the test setter.
 */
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
    // An unset variable or an unknown word ends here, as does "Float", because the comparison
    // minds letter case.
    return MaskPrecision::int8;
}

// Set at load, before any network can step.
std::atomic<int> active { static_cast<int>(precisionFromEnvironment()) };
} // namespace

MaskPrecision activeMaskPrecision() noexcept
{
    // Relaxed order suffices, as no other data is published with the value.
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
