// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here once more for each further target, so this path
// has to keep naming this very file. The kernels between HWY_BEFORE_NAMESPACE and
// HWY_AFTER_NAMESPACE are compiled again each time, the HWY_ONCE block a single time.
#define HWY_TARGET_INCLUDE "feedback/RingDetectorKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "feedback/RingDetectorKernels.h"
#include "platform/VectorLoops-inl.h"
#include "platform/VectorTarget.h"

#include <limits>

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// std::max over the lanes of v into running.
template <class D>
HWY_INLINE float foldLargest(D d, hn::Vec<D> v, float running) noexcept
{
    // Sized by the compile-time maximum, while the loop runs over the lanes really present, which
    // can be fewer on a scalable target. A NaN lane fails the comparison and leaves running as it
    // was.
    alignas(64) float lanes[hn::MaxLanes(d)];
    hn::StoreU(v, d, lanes);
    for (size_t i = 0; i < hn::Lanes(d); ++i)
        running = running < lanes[i] ? lanes[i] : running;
    return running;
}

bool ringHopIsUsable(const float* spectrum, const float* power, int32_t count, float maxPower) noexcept
{
    // Every term of the plain sum is +0, -0 or NaN, so the order of the
    // additions cannot change whether the sum is 0.
    const hn::ScalableTag<float> full;
    // Groups as wide as the full tag gather in vectors, narrower ones in the two scalars, since
    // their vector type differs; both parts are joined after the loops.
    auto probe = hn::Zero(full);
    auto loudest = hn::Zero(full);
    float probeOfTail = 0.0f;
    float loudestOfTail = 0.0f;
    vectorloops::inLaneGroups(2 * count, [&](auto d, int32_t i) {
        const auto term = hn::Mul(hn::LoadU(d, spectrum + i), hn::Zero(d));
        if constexpr (hn::MaxLanes(d) == hn::MaxLanes(full))
            probe = hn::Add(probe, term);
        else
            probeOfTail += hn::GetLane(hn::SumOfLanes(d, term));
    });
    vectorloops::inLaneGroups(count, [&](auto d, int32_t k) {
        const auto p = hn::LoadU(d, power + k);
        const auto term = hn::Mul(p, hn::Zero(d));
        if constexpr (hn::MaxLanes(d) == hn::MaxLanes(full))
        {
            probe = hn::Add(probe, term);
            loudest = vectorloops::standardMax(loudest, p);
        }
        else
        {
            probeOfTail += hn::GetLane(hn::SumOfLanes(d, term));
            loudestOfTail = foldLargest(d, p, loudestOfTail);
        }
    });
    const float sum = hn::GetLane(hn::SumOfLanes(full, probe)) + probeOfTail;
    // Both tests are needed. A NaN power loses its comparisons and so does not show in the largest
    // value, but it turns the sum into NaN, and NaN == 0 is false.
    return sum == 0.0f && foldLargest(full, loudest, loudestOfTail) <= maxPower;
}

float scaleLevelsAndFindLargest(float* level, int32_t count, float start) noexcept
{
    const hn::ScalableTag<float> full;
    // Both running maxima begin at start, so the result is start when no level exceeds it.
    auto largest = hn::Set(full, start);
    float largestOfTail = start;
    vectorloops::inLaneGroups(count, [&](auto d, int32_t k) {
        // The levels arrive as log10 of a power and leave in dB: a power of 1e-20 comes in as -20
        // and is stored as -200.
        const auto scaled = hn::Mul(hn::Set(d, 10.0f), hn::LoadU(d, level + k));
        hn::StoreU(scaled, d, level + k);
        if constexpr (hn::MaxLanes(d) == hn::MaxLanes(full))
            largest = vectorloops::standardMax(largest, scaled);
        else
            largestOfTail = foldLargest(d, scaled, largestOfTail);
    });
    return foldLargest(full, largest, largestOfTail);
}

void markRingCandidates(const float* level, int32_t* candidate, int32_t first, int32_t end, bool forced) noexcept
{
    // The caller passes first == end when its scan range ends at or below bin 9.
    if (end <= first)
        return;
    vectorloops::inLaneGroups(end - first, [&](auto d, int32_t offset) {
        using V = hn::Vec<decltype(d)>;
        const hn::RebindToSigned<decltype(d)> di;
        const int32_t k = first + offset;
        const V x = hn::LoadU(d, level + k);
        // "Not lower" instead of "higher" lets equal neighbours pass: of -30, -20, -20, -30 both
        // middle bins are maxima.
        const auto localMax = hn::AndNot(hn::Lt(x, hn::LoadU(d, level + k - 1)),
                                         hn::Not(hn::Lt(x, hn::LoadU(d, level + k + 1))));
        auto isCandidate = localMax;
        if (!forced)
        {
            V sum = hn::Zero(d);
            // Lanes are added bin by bin, so a bin sees the same additions in the same order as in
            // a scalar loop. With x = -20 and the twelve bins at -40 the sum is -480, the mean
            // -40, and 20 dB passes; exactly 16 dB does not.
            for (int32_t j = 3; j <= 8; ++j)
                sum = hn::Add(sum, hn::Add(hn::LoadU(d, level + k - j), hn::LoadU(d, level + k + j)));
            isCandidate = hn::And(localMax, hn::Gt(hn::Sub(x, hn::Div(sum, hn::Set(d, 12.0f))), hn::Set(d, 16.0f)));
        }
        // Writes a 0 as well as a 1, so flags of the previous pass do not survive in the range.
        hn::StoreU(hn::IfThenElseZero(hn::RebindMask(di, isCandidate), hn::Set(di, 1)), di, candidate + k);
    });
}

void cutDepthsToGains(float* cut, int32_t count) noexcept
{
    // 10^(-c / 20) = e^(c (-ln 10 / 20)).
    constexpr float toNatural = -2.302585092994046f / 20.0f;
    vectorloops::inLaneGroups(count, [&](auto d, int32_t k) {
        using V = hn::Vec<decltype(d)>;
        const V c = hn::LoadU(d, cut + k);
        // A depth of 6 dB gives e^(-0.691), a gain of about 0.501.
        const V gain = hn::Exp(d, hn::Mul(c, hn::Set(d, toNatural)));
        const V kept = hn::IfThenElse(hn::IsNaN(c), c, gain);
        // Exp is an approximation, so the exact 1 for an uncut bin is put in by hand; a NaN depth
        // stays NaN.
        hn::StoreU(hn::IfThenElse(hn::Eq(c, hn::Zero(d)), hn::Set(d, 1.0f), kept), d, cut + k);
    });
}
} // namespace quillane::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane
{
bool ringHopIsUsable(const float* spectrum, const float* power, int32_t count, float maxPower) noexcept
{
    // The per-target builds share this signature, so the picked one can be called directly with
    // the arguments as they came.
    return pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(ringHopIsUsable))(spectrum, power, count, maxPower);
}

float scaleLevelsAndFindLargest(float* level, int32_t count, float start) noexcept
{
    return pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(scaleLevelsAndFindLargest))(level, count, start);
}

void markRingCandidates(const float* level, int32_t* candidate, int32_t first, int32_t end, bool forced) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(markRingCandidates))(level, candidate, first, end, forced);
}

void cutDepthsToGains(float* cut, int32_t count) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(cutDepthsToGains))(cut, count);
}
} // namespace quillane
#endif
