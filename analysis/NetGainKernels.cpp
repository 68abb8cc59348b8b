// Compiled once per vector target (see platform/VectorTargets.h), without
// fused multiply-adds (engine/CMakeLists.txt), so that each target rounds as
// the plain loops did.
#include "platform/VectorTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "analysis/NetGainKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "analysis/BinMath-inl.h"
#include "analysis/NetGainKernels.h"
#include "platform/VectorLoops-inl.h"
#include "platform/VectorTarget.h"

#include <algorithm>
#include <limits>

HWY_BEFORE_NAMESPACE();
namespace quillane::HWY_NAMESPACE::netgainkernels
{
namespace hn = hwy::HWY_NAMESPACE;
using quillane::netgainkernels::ReshapeBins;
using quillane::netgainkernels::ValleyCutBins;

// The scalar library's comparisons, lane by lane: std::min(a, b) keeps a
// unless b compares smaller, so a NaN b gives a (std::max is
// vectorloops::standardMax); std::clamp(x, lo, hi) lets a NaN x through.
template <class V>
HWY_INLINE V minOf(V a, V b) noexcept
{
    return hn::IfThenElse(hn::Lt(b, a), b, a);
}

template <class V>
HWY_INLINE V clampOf(V x, V lo, V hi) noexcept
{
    return hn::IfThenElse(hn::Lt(x, lo), lo, hn::IfThenElse(hn::Lt(hi, x), hi, x));
}

using vectorloops::standardMax;

// log10 of any value, as binmath::log10Of gives it.
template <class D, class V>
HWY_INLINE V log10Of(D d, V x) noexcept
{
    return binmath::logarithmOfAny<true>(d, x);
}

// 20 log10(max(1e-6, x)) as binmath::decibels gives it (a NaN counts as the
// floor, +inf stays +inf).
template <class D, class V>
HWY_INLINE V decibelsOf(D d, V x) noexcept
{
    return hn::Mul(hn::Set(d, 20.0f), binmath::logOfFloored(d, x, 1e-6f, true));
}

// 10^(x / 20) as binmath::fromDecibels gives it: NaN stays NaN, past the
// largest float +inf.
template <class D, class V>
HWY_INLINE V gainOf(D d, V x) noexcept
{
    const float toNatural = 2.302585092994046f / 20.0f;
    return binmath::expKeepingNaN(d, hn::Mul(x, hn::Set(d, toNatural)));
}

void holdGains(const float* in, float* out, std::ptrdiff_t count, float floor) noexcept
{
    vectorloops::inLaneGroups(count, [&](auto d, std::ptrdiff_t i) {
        const auto one = hn::Set(d, 1.0f);
        const auto x = hn::LoadU(d, in + i);
        hn::StoreU(hn::IfThenElse(hn::Gt(x, one), one, standardMax(hn::Set(d, floor), x)), d, out + i);
    });
}

// The one-lane target takes the plain loops (see the dispatch below).
#if HWY_TARGET != HWY_SCALAR
void windowMaximum(const float* power, float* largest, std::ptrdiff_t n, std::ptrdiff_t reach) noexcept
{
    // The bins whose whole window lies inside in vectors, the edges one by one.
    const std::ptrdiff_t inner = std::min(reach, n);
    const std::ptrdiff_t outer = std::max(inner, n - reach);
    const auto edge = [&](std::ptrdiff_t i) {
        float m = 0.0f;
        for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(0, i - reach); j <= std::min(n - 1, i + reach); ++j)
            m = std::max(m, power[j]);
        largest[i] = m;
    };
    for (std::ptrdiff_t i = 0; i < inner; ++i)
        edge(i);
    for (std::ptrdiff_t i = outer; i < n; ++i)
        edge(i);
    vectorloops::inLaneGroups(outer - inner, [&](auto d, std::ptrdiff_t j) {
        const std::ptrdiff_t i = inner + j;
        auto m = hn::Zero(d);
        for (std::ptrdiff_t o = -reach; o <= reach; ++o)
        {
            // The instruction returns its second operand, the running
            // maximum (never NaN), for a NaN power and for a tie, as
            // standardMax(m, power) does, in one step.
            m = hn::Max(hn::LoadU(d, power + i + o), m);
        }
        hn::StoreU(m, d, largest + i);
    });
}

// The bins of a chunk go through short loops one after the other (each
// logarithm, then the cut and its smoothing, then the gain) rather than one
// long one: measured about a third faster, on AVX2 and AVX-512 alike.
constexpr std::ptrdiff_t chunk = 128;

// The bins first .. first + count - 1; Below: whether they lie under the top
// (else their cut is 0 dB).
template <bool Below>
HWY_INLINE void cutRange(const ValleyCutBins& bins, std::ptrdiff_t first, std::ptrdiff_t count) noexcept
{
    // A copy of the record: its fields stay in registers, as the stores
    // through its float pointers cannot reach them.
    const ValleyCutBins c = bins;
    const bool wiener = c.wienerWeight > 0.0f;
    const float blendDivisor = std::max(1e-6f, c.netBlend);
    HWY_ALIGN float peakLog[chunk], wienerLog[chunk], maskLog[chunk];
    for (std::ptrdiff_t begin = first; begin < first + count; begin += chunk)
    {
        const std::ptrdiff_t n = std::min(chunk, first + count - begin);
        if constexpr (Below)
        {
            vectorloops::inLaneGroups(n, [&](auto d, std::ptrdiff_t j) {
                const auto tiny = hn::Set(d, 1e-20f);
                const auto power = standardMax(tiny, hn::LoadU(d, c.power + begin + j));
                hn::StoreU(log10Of(d, hn::Div(power, standardMax(tiny, hn::LoadU(d, c.peak + begin + j)))), d, peakLog + j);
            });
            if (wiener)
                vectorloops::inLaneGroups(n, [&](auto d, std::ptrdiff_t j) {
                    const std::ptrdiff_t i = begin + j;
                    const auto tiny = hn::Set(d, 1e-20f);
                    // The power is floored so digital silence gives a finite term.
                    const auto power = standardMax(tiny, hn::LoadU(d, c.power + i));
                    const auto noise = standardMax(hn::LoadU(d, c.noiseEstimate + i), hn::LoadU(d, c.noiseFloor + i));
                    const auto interference =
                        hn::Mul(hn::Set(d, c.noiseWeight), hn::Add(noise, hn::LoadU(d, c.reverbA + i)));
                    hn::StoreU(log10Of(d, hn::Div(power, hn::Add(hn::Add(power, interference), tiny))), d, wienerLog + j);
                });
            vectorloops::inLaneGroups(n, [&](auto d, std::ptrdiff_t j) {
                const auto clamped = clampOf(hn::LoadU(d, c.mask + begin + j), hn::Set(d, 1e-6f), hn::Set(d, 1.0f));
                hn::StoreU(log10Of(d, clamped), d, maskLog + j);
            });
        }
        vectorloops::inLaneGroups(n, [&](auto d, std::ptrdiff_t j) {
            using V = decltype(hn::Zero(d));
            const std::ptrdiff_t i = begin + j;
            const V zero = hn::Zero(d);
            const V one = hn::Set(d, 1.0f);
            V cut = zero;
            if constexpr (Below)
            {
                const V power = standardMax(hn::Set(d, 1e-20f), hn::LoadU(d, c.power + i));
                const V noise = standardMax(hn::LoadU(d, c.noiseEstimate + i), hn::LoadU(d, c.noiseFloor + i));
                V r = hn::LoadU(d, peakLog + j);
                const V q = wiener ? hn::LoadU(d, wienerLog + j) : zero;
                if (c.bandHistoryBlend != nullptr)
                    r = hn::Div(hn::Mul(r, hn::LoadU(d, c.bandHistoryBlend + i)), hn::Set(d, blendDivisor));
                const V interference =
                    hn::Add(hn::Add(hn::LoadU(d, c.reverbA + i), hn::LoadU(d, c.reverbB + i)), noise);
                const V share =
                    clampOf(hn::Div(hn::Mul(hn::Set(d, c.interferenceWeight), interference), power), zero, one);
                const V maskCutDb = hn::Mul(hn::Set(d, -20.0f), hn::LoadU(d, maskLog + j));
                const V wienerShare = c.maskQuiet ? one : clampOf(maskCutDb, zero, one);
                const V sum = hn::Add(hn::Mul(hn::Mul(hn::Set(d, c.netBlend), share), r),
                                      hn::Mul(hn::Mul(wienerShare, hn::Set(d, c.wienerWeight)), q));
                cut = standardMax(hn::Set(d, -c.floorDb), hn::Mul(hn::Set(d, 10.0f), sum));
                cut = hn::IfThenElse(hn::Lt(hn::Abs(cut), hn::Set(d, std::numeric_limits<float>::infinity())), cut, zero);
            }
            const V state = hn::LoadU(d, c.cutDb + i);
            const V fallen = hn::Add(hn::Mul(hn::Set(d, 1.0f - c.fall), cut), hn::Mul(hn::Set(d, c.fall), state));
            const V next = c.instantRise ? hn::IfThenElse(hn::Gt(cut, state), cut, fallen) : fallen;
            hn::StoreU(next, d, c.cutDb + i);
        });
        vectorloops::inLaneGroups(n, [&](auto d, std::ptrdiff_t j) {
            const std::ptrdiff_t i = begin + j;
            const auto g = hn::Mul(hn::LoadU(d, c.gain + i), gainOf(d, hn::LoadU(d, c.cutDb + i)));
            hn::StoreU(clampOf(g, hn::Set(d, c.gainFloor), hn::Set(d, 1.0f)), d, c.gain + i);
        });
    }
}

void cutValleys(const ValleyCutBins& bins) noexcept
{
    const std::ptrdiff_t below = std::clamp(bins.below, std::ptrdiff_t { 0 }, bins.count);
    cutRange<true>(bins, 0, below);
    cutRange<false>(bins, below, bins.count - below);
}

template <bool Low>
HWY_INLINE void reshapeRange(const ReshapeBins& bins, std::ptrdiff_t first, std::ptrdiff_t count) noexcept
{
    const ReshapeBins c = bins;
    HWY_ALIGN float level[chunk];
    for (std::ptrdiff_t begin = first; begin < first + count; begin += chunk)
    {
        const std::ptrdiff_t n = std::min(chunk, first + count - begin);
        vectorloops::inLaneGroups(n, [&](auto d, std::ptrdiff_t j) {
            hn::StoreU(decibelsOf(d, hn::LoadU(d, c.gain + begin + j)), d, level + j);
        });
        // The reshaped level in dB, in place of the level.
        vectorloops::inLaneGroups(n, [&](auto d, std::ptrdiff_t j) {
            using V = decltype(hn::Zero(d));
            const std::ptrdiff_t i = begin + j;
            const V zero = hn::Zero(d);
            const V x = hn::LoadU(d, level + j);
            V slow = hn::Add(hn::Mul(hn::Set(d, c.slowCoefficient), hn::LoadU(d, c.slowDb + i)),
                             hn::Mul(hn::Set(d, 1.0f - c.slowCoefficient), x));
            slow = hn::IfThenElse(hn::Lt(hn::Abs(slow), hn::Set(d, std::numeric_limits<float>::infinity())), slow, zero);
            hn::StoreU(slow, d, c.slowDb + i);
            V out;
            if constexpr (Low)
                out = minOf(zero, x);
            else
            {
                const V knee = hn::Set(d, c.kneeDb);
                const V expand = hn::Set(d, c.expandDb);
                const V m = standardMax(hn::Set(d, -c.baseFloorDb), slow);
                const auto inKnee = hn::And(hn::Lt(hn::Neg(knee), m), hn::Lt(m, zero));
                const V base = hn::IfThenElse(inKnee, hn::Div(hn::Mul(hn::Neg(m), m), knee), m);
                const V dip = hn::Sub(x, m);
                const V soft = hn::Div(hn::Mul(hn::Neg(dip), dip), expand);
                const V steep = hn::Sub(hn::Mul(hn::Add(dip, expand), hn::Set(d, c.expandSlope)), expand);
                const V detail = hn::IfThenElse(hn::Gt(dip, zero), dip,
                                                hn::IfThenElse(hn::Lt(hn::Neg(expand), dip), soft, steep));
                out = minOf(zero, hn::Add(base, detail));
            }
            hn::StoreU(out, d, level + j);
        });
        vectorloops::inLaneGroups(n, [&](auto d, std::ptrdiff_t j) {
            const auto g = gainOf(d, hn::LoadU(d, level + j));
            hn::StoreU(standardMax(hn::Set(d, c.gainFloor), g), d, c.gain + begin + j);
        });
    }
}

void reshape(const ReshapeBins& bins) noexcept
{
    const std::ptrdiff_t low = std::clamp(bins.lowBin, std::ptrdiff_t { 0 }, bins.count);
    reshapeRange<true>(bins, 0, low);
    reshapeRange<false>(bins, low, bins.count - low);
}

void smoothDeepCuts(float* gain, float* smoothDb, std::ptrdiff_t count, float a, float range) noexcept
{
    HWY_ALIGN float level[chunk];
    for (std::ptrdiff_t begin = 0; begin < count; begin += chunk)
    {
        const std::ptrdiff_t n = std::min(chunk, count - begin);
        vectorloops::inLaneGroups(n, [&](auto d, std::ptrdiff_t j) {
            hn::StoreU(decibelsOf(d, hn::LoadU(d, gain + begin + j)), d, level + j);
        });
        vectorloops::inLaneGroups(n, [&](auto d, std::ptrdiff_t j) {
            using V = decltype(hn::Zero(d));
            const std::ptrdiff_t i = begin + j;
            const V zero = hn::Zero(d);
            const V one = hn::Set(d, 1.0f);
            const V minus3 = hn::Set(d, -3.0f);
            V x = hn::LoadU(d, level + j);
            const V state = hn::LoadU(d, smoothDb + i);
            const V w = hn::Mul(hn::Set(d, a), clampOf(hn::Div(hn::Sub(minus3, standardMax(x, state)), hn::Set(d, range)), zero, one));
            const V drawn = hn::Add(hn::Mul(hn::Sub(one, w), x), hn::Mul(w, state));
            x = hn::IfThenElse(hn::Le(x, minus3), drawn, x);
            x = hn::IfThenElse(hn::Lt(hn::Abs(x), hn::Set(d, std::numeric_limits<float>::infinity())), x, zero);
            hn::StoreU(x, d, smoothDb + i);
            hn::StoreU(gainOf(d, x), d, gain + i);
        });
    }
}
#endif
} // namespace quillane::HWY_NAMESPACE::netgainkernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillane::netgainkernels
{
// The one-lane target runs the plain loops instead: its vector loops, as
// first measured, were several times slower than the scalar parts and
// binmath's passes.
void windowMaximum(const float* power, float* largest, std::ptrdiff_t n, std::ptrdiff_t reach) noexcept
{
    pickForTarget(&plain::windowMaximum, &N_AVX2::netgainkernels::windowMaximum,
                  &N_AVX3::netgainkernels::windowMaximum)(power, largest, n, reach);
}

void holdGains(const float* in, float* out, std::ptrdiff_t count, float floor) noexcept
{
    pickForTarget(QUILLANE_FOR_EACH_VECTOR_TARGET(netgainkernels::holdGains))(in, out, count, floor);
}

void cutValleys(const ValleyCutBins& bins) noexcept
{
    pickForTarget(&plain::cutValleys, &N_AVX2::netgainkernels::cutValleys, &N_AVX3::netgainkernels::cutValleys)(bins);
}

void smoothDeepCuts(float* gain, float* smoothDb, std::ptrdiff_t count, float a, float range) noexcept
{
    pickForTarget(&plain::smoothDeepCuts, &N_AVX2::netgainkernels::smoothDeepCuts,
                  &N_AVX3::netgainkernels::smoothDeepCuts)(gain, smoothDb, count, a, range);
}

void reshape(const ReshapeBins& bins) noexcept
{
    pickForTarget(&plain::reshape, &N_AVX2::netgainkernels::reshape, &N_AVX3::netgainkernels::reshape)(bins);
}
} // namespace quillane::netgainkernels
#endif
