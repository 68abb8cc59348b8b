// Compiled once per vector target (see platform/VectorTargets.h).
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this file again under this name for the vector targets, so the name
// must be set before that include and match the file's path.
#define HWY_TARGET_INCLUDE "feedback/FeedbackReducerKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include "feedback/FeedbackReducerKernels.h"
#include "platform/VectorLoops-inl.h"
#include "platform/VectorTarget.h"

// Functions between this and HWY_AFTER_NAMESPACE are compiled with the current target's
// instruction set. HWY_NAMESPACE differs per target, so the repeated definitions do not collide.
HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// With hold at 0 and a step of 0.3 dB, a cut of 1.0 goes 0.7, 0.4, 0.1, 0 over four hops, and the
// released flag clears on the last.
float releaseTriggerCuts(const TriggerCutBins& bins, float hopSeconds, float releasedStep, float normalStep,
                         int32_t count) noexcept
{
    const hn::ScalableTag<float> full;
    auto largest = hn::Zero(full);
    float largestOfTail = 0.0f;
    vectorloops::inLaneGroups(count, [&](auto d, int32_t k) {
        using V = hn::Vec<decltype(d)>;
        const V zero = hn::Zero(d);
        const V hold = hn::LoadU(d, bins.hold + k);
        const V cut = hn::LoadU(d, bins.cutDb + k);
        const V released = hn::LoadU(d, bins.released + k);
        const auto holding = hn::Gt(hold, zero);
        // Not limited at zero: a hold of 0.01 s less a hop of 0.02 s ends at -0.01, which counts
        // as expired from the next hop on.
        hn::StoreU(hn::IfThenElse(holding, hn::Sub(hold, hn::Set(d, hopSeconds)), hold), d, bins.hold + k);

        const V step = hn::IfThenElse(hn::Gt(released, hn::Set(d, 0.5f)), hn::Set(d, releasedStep),
                                      hn::Set(d, normalStep));
        // AndNot inverts its first argument, so this means not holding and cut above zero. The
        // mask comes from the hold before the subtraction, so the hop that uses up the hold still
        // leaves the cut alone.
        const auto falls = hn::AndNot(holding, hn::Gt(cut, zero));
        const V newCut = hn::IfThenElse(falls, vectorloops::standardMax(zero, hn::Sub(cut, step)), cut);
        hn::StoreU(newCut, d, bins.cutDb + k);
        // Tests the new cut, so the flag goes in the same hop as the cut, and a later cut in this
        // bin does not inherit the fast release.
        hn::StoreU(hn::IfThenElse(hn::Le(newCut, zero), zero, released), d, bins.released + k);

        // `largest` has the full vector's lanes and can only be merged with a group of that width;
        // narrower groups go through the scalar maximum.
        if constexpr (hn::MaxLanes(d) == hn::MaxLanes(full))
            largest = vectorloops::standardMax(largest, newCut);
        else
        {
            alignas(64) float lanes[hn::MaxLanes(d)];
            hn::StoreU(newCut, d, lanes);
            // MaxLanes is a compile-time upper bound that sizes the array; Lanes is the number
            // actually stored, so only those are read.
            for (size_t i = 0; i < hn::Lanes(d); ++i)
                largestOfTail = lanes[i] > largestOfTail ? lanes[i] : largestOfTail;
        }
    });
    alignas(64) float lanes[hn::MaxLanes(full)];
    hn::StoreU(largest, full, lanes);
    float result = largestOfTail;
    // A NaN fails the comparison and leaves the result as it was.
    for (size_t i = 0; i < hn::Lanes(full); ++i)
        result = lanes[i] > result ? lanes[i] : result;
    return result;
}

void ageBinTestTimers(const BinTestTimers& bins, float hopSeconds, float backoffStep, int32_t first,
                      int32_t end) noexcept
{
    // An empty or reversed range ends here, before a negative count could reach the loop.
    if (end <= first)
        return;
    // Shifted by `first`, so that k counts from 0 inside the loop.
    float* const block = bins.block + first;
    float* const backoff = bins.backoff + first;
    vectorloops::inLaneGroups(end - first, [&](auto d, int32_t k) {
        using V = hn::Vec<decltype(d)>;
        const V zero = hn::Zero(d);
        const V b = hn::LoadU(d, block + k);
        hn::StoreU(hn::IfThenElse(hn::Gt(b, zero), vectorloops::standardMax(zero, hn::Sub(b, hn::Set(d, hopSeconds))), b), d,
                   block + k);
        // The backoff sinks to a floor of 0.5 s. releaseNetworkCuts passes a quarter of the hop
        // time as the step, so a backoff of 4 s takes 14 s to get there.
        hn::StoreU(vectorloops::standardMax(hn::Set(d, 0.5f), hn::Sub(hn::LoadU(d, backoff + k), hn::Set(d, backoffStep))), d,
                   backoff + k);
    });
}

// Reads level from first - 8 to end + 7, so the caller must keep the range that far inside the
// array.
void markReducerPeaks(const float* level, int32_t* isPeak, int32_t first, int32_t end, float minProminence) noexcept
{
    if (end <= first)
        return;
    vectorloops::inLaneGroups(end - first, [&](auto d, int32_t offset) {
        using V = hn::Vec<decltype(d)>;
        const hn::RebindToSigned<decltype(d)> di;
        const int32_t k = first + offset;
        const V x = hn::LoadU(d, level + k);
        V sum = hn::Zero(d);
        // Adds in the same order as FeedbackReducer::mean12, so both round to the same sum.
        for (int32_t j = 3; j <= 8; ++j)
            sum = hn::Add(sum, hn::Add(hn::LoadU(d, level + k - j), hn::LoadU(d, level + k + j)));
        // Equal neighbours pass, so two level bins at the top of a peak are both marked. A NaN in
        // any level read fails a comparison and leaves the bin unmarked.
        const auto peak = hn::And(hn::And(hn::Gt(x, hn::Set(d, -100.0f)), hn::Ge(x, hn::LoadU(d, level + k - 1))),
                                  hn::And(hn::Ge(x, hn::LoadU(d, level + k + 1)),
                                          hn::Ge(hn::Sub(x, hn::Div(sum, hn::Set(d, 12.0f))),
                                                 hn::Set(d, minProminence))));
        // Writes 0 as well as 1, which clears the previous hop's marks within the range; bins
        // outside it keep theirs.
        hn::StoreU(hn::IfThenElseZero(hn::RebindMask(di, peak), hn::Set(di, 1)), di, isPeak + k);
    });
}

void markBusyBins(const ReducerBinState& state, int32_t* busy, int32_t first, int32_t end) noexcept
{
    if (end <= first)
        return;
    vectorloops::inLaneGroups(end - first, [&](auto d, int32_t offset) {
        const hn::RebindToSigned<decltype(d)> di;
        const int32_t k = first + offset;
        // The integer comparison is recast as a float mask of the same lane width, so that it can
        // be joined with the float comparisons below.
        auto any = hn::RebindMask(d, hn::Ne(hn::LoadU(di, state.isPeak + k), hn::Zero(di)));
        for (const float* values : state.values)
            any = hn::Or(any, hn::Gt(hn::LoadU(d, values + k), hn::Zero(d)));
        hn::StoreU(hn::IfThenElseZero(hn::RebindMask(di, any), hn::Set(di, 1)), di, busy + k);
    });
}

// A cut of 12 dB with slope 3 and spread 2 gives its neighbours at least 9 dB and the next bins 6.
// The centre row is separate so that a bin that does not count can start from 0 while its
// neighbours see minus infinity. `out` must not overlap `padded`, whose earlier bins are read
// again for later ones.
void spreadCutDepths(const float* padded, const float* centre, float* out, int32_t count, int32_t spread,
                     float slope) noexcept
{
    vectorloops::inLaneGroups(count, [&](auto d, int32_t k) {
        using V = hn::Vec<decltype(d)>;
        V depth = hn::LoadU(d, centre + k);
        for (int32_t j = 1; j <= spread; ++j)
        {
            const V fall = hn::Set(d, static_cast<float>(j) * slope);
            depth = vectorloops::standardMax(depth, hn::Sub(hn::LoadU(d, padded + k - j), fall));
            depth = vectorloops::standardMax(depth, hn::Sub(hn::LoadU(d, padded + k + j), fall));
        }
        hn::StoreU(depth, d, out + k);
    });
}

bool anyAbove(const float* values, int32_t count, float threshold) noexcept
{
    bool any = false;
    vectorloops::inLaneGroups(count, [&](auto d, int32_t k) {
        // Once a value is found the remaining groups skip the comparison, though the loop still
        // visits them.
        any = any || !hn::AllFalse(d, hn::Gt(hn::LoadU(d, values + k), hn::Set(d, threshold)));
    });
    return any;
}
} // namespace quillane::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane
{
// The public functions sit under HWY_ONCE, so they are defined a single time however often the
// file is included. Each hands its arguments unchanged to the version picked for the target.
float releaseTriggerCuts(const TriggerCutBins& bins, float hopSeconds, float releasedStep, float normalStep,
                         int32_t count) noexcept
{
    return pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(releaseTriggerCuts))(bins, hopSeconds, releasedStep,
                                                                             normalStep, count);
}

void ageBinTestTimers(const BinTestTimers& bins, float hopSeconds, float backoffStep, int32_t first,
                      int32_t end) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(ageBinTestTimers))(bins, hopSeconds, backoffStep, first, end);
}

void markReducerPeaks(const float* level, int32_t* isPeak, int32_t first, int32_t end, float minProminence) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(markReducerPeaks))(level, isPeak, first, end, minProminence);
}

void markBusyBins(const ReducerBinState& state, int32_t* busy, int32_t first, int32_t end) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(markBusyBins))(state, busy, first, end);
}

void spreadCutDepths(const float* padded, const float* centre, float* out, int32_t count, int32_t spread,
                     float slope) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(spreadCutDepths))(padded, centre, out, count, spread, slope);
}

bool anyAbove(const float* values, int32_t count, float threshold) noexcept
{
    return pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(anyAbove))(values, count, threshold);
}

// A NaN or infinite power carries through to the sum, which is how analyseSpectrum detects a
// broken hop. For count 20, two rounds fill the eight sums and the last four bins are added
// singly.
double sumOfPowers(const float* power, int32_t count) noexcept
{
    double lanes[8] = {};
    int32_t k = 0;
    for (; k + 8 <= count; k += 8)
        for (int32_t j = 0; j < 8; ++j)
            lanes[j] += static_cast<double>(power[k + j]);
    // The brackets fix the order of the additions, and with it the rounding.
    double sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    for (; k < count; ++k)
        sum += static_cast<double>(power[k]);
    return sum;
}
} // namespace quillane
#endif
