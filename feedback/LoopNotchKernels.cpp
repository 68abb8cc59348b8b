// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each vector target, so it must keep naming this
// very file.
#define HWY_TARGET_INCLUDE "feedback/LoopNotchKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include "feedback/LoopNotchKernels.h"
#include "platform/VectorLoops-inl.h"
#include "platform/VectorTarget.h"

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

void floorOfMinima(const StoredMinima& minima, float lowestFloor, float* floor, int32_t first, int32_t end) noexcept
{
    if (end <= first)
        return;
    vectorloops::inLaneGroups(end - first, [&](auto d, int32_t offset) {
        using V = hn::Vec<decltype(d)>;
        const int32_t k = first + offset;
        // std::min(a, b) is (b < a) ? b : a, std::max(a, b) is (a < b) ? b : a.
        V lowest = hn::LoadU(d, minima.second + k);
        // With rows = 0 the result is just this second's minimum, limited from below. A minimum of
        // -60 with rows of -72 and -65 gives -72, or -70 if lowestFloor is -70.
        for (int32_t row = 0; row < minima.rows; ++row)
        {
            const V stored = hn::LoadU(d, minima.history + row * minima.stride + k);
            // Comparisons with NaN are false, so a NaN in a row is passed over, while a NaN in
            // second stays and ends as lowestFloor below. Swapping operands or using hn::Min could
            // change that.
            lowest = hn::IfThenElse(hn::Lt(stored, lowest), stored, lowest);
        }
        const V bound = hn::Set(d, lowestFloor);
        hn::StoreU(hn::IfThenElse(hn::Lt(bound, lowest), lowest, bound), d, floor + k);
    });
}
} // namespace quillane::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane
{
void floorOfMinima(const StoredMinima& minima, float lowestFloor, float* floor, int32_t first, int32_t end) noexcept
{
    // Compiled in one pass only; callers reach the per-target versions above through this
    // function.
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(floorOfMinima))(minima, lowestFloor, floor, first, end);
}
} // namespace quillane
#endif
