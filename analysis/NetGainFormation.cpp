/*
 * Turns a per-bin mask into per-bin gains held between a depth floor and 1, once per hop. prepare
 * must run before form, because it sizes the state arrays and sets the hop length and bin width
 * that the time constants and frequency limits are computed from. form first settles netBlend,
 * since the band-history blend and the valley cut both read it, then writes the held gains into
 * netGain, which reshape and cutValleys modify in place. Slow levels, cuts and followers carry
 * over between hops, so results depend on earlier hops until reset clears them.
 */
#include "analysis/NetGainFormation.h"

#include "analysis/BinMath.h"
#include "analysis/NetGainKernels.h"
#include "dsp/EngineSettings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillane
{
namespace
{
// One step of a one-pole toward x with separate attack and release times in
// milliseconds.
float follow(float state, float x, float hopSeconds, float attackMs, float releaseMs) noexcept
{
    // The direction picks the time: a rising input uses the attack, a falling or equal one the
    // release.
    const float ms = x > state ? attackMs : releaseMs;
    // A 10 ms hop with a 60 ms attack gives c = exp(-10 / 60), about 0.85, so the state covers
    // some 15% of the remaining distance. The 1 ms minimum keeps a zero time from dividing by
    // zero.
    const float c = std::exp(-1000.0f * hopSeconds / std::max(1.0f, ms));
    return c * state + (1.0f - c) * x;
}
} // namespace

// Values are copied unclamped; limits such as the 1 to 16 range of detailPeakBins are applied
// where they are used.
void refreshNetGainFormationConfig(NetGainFormationConfig& config, const EngineSettings& s) noexcept
{
    config.noiseDepthDb = s.noiseDepthDb;
    config.netBlendLowSolo = s.netBlendLowSolo;
    config.netBlendHighSolo = s.netBlendHighSolo;
    config.maskFloorA = s.maskFloorA;
    config.netBlendHigh = s.netBlendHigh;
    config.netAllowAttackMs = s.netAllowAttackMs;
    config.netAllowReleaseMs = s.netAllowReleaseMs;
    config.bhBlendLowDb = s.bhBlendLowDb;
    config.bhBlendHighDb = s.bhBlendHighDb;
    config.bandHistoryAmount = s.bandHistoryAmount;
    config.bhBlendTop = s.bhBlendTop;
    config.bhBlendAttackMs = s.bhBlendAttackMs;
    config.bhBlendReleaseMs = s.bhBlendReleaseMs;
    config.maskExponent = s.maskExponent;
    config.maskExponentBoost = s.maskExponentBoost;
    config.exponentBoostAttackMs = s.exponentBoostAttackMs;
    config.exponentBoostReleaseMs = s.exponentBoostReleaseMs;
    config.exponentBoostTarget = s.exponentBoostTarget;
    config.expansionFloorDb = s.expansionFloorDb;
    config.shapeExpandDb = s.shapeExpandDb;
    config.shapeExpandSlope = s.shapeExpandSlope;
    config.shapeLowHz = s.shapeLowHz;
    config.shapeSlowMs = s.shapeSlowMs;
    config.shapeBaseFloorDb = s.shapeBaseFloorDb;
    config.shapeBaseKneeDb = s.shapeBaseKneeDb;
    config.detailPeakBins = s.detailPeakBins;
    config.detailInterferenceWeight = s.detailInterferenceWeight;
    config.detailWienerWeight = s.detailWienerWeight;
    config.detailNoiseWeight = s.detailNoiseWeight;
    config.detailFloorDb = s.detailFloorDb;
    config.detailTopHz = s.detailTopHz;
    config.detailFallMs = s.detailFallMs;
    config.detailInstantRise = s.detailInstantRise != 0;
    config.engineActive = s.engineActive;
}

void NetGainFormation::prepare(int32_t numBins, float hop, double sampleRate, int32_t fftSize)
{
    bins = numBins;
    hopSeconds = hop;
    // For example, 48000 Hz with an FFT of 1024 gives 46.875 Hz per bin.
    binHz = static_cast<float>(sampleRate / fftSize);
    const auto n = static_cast<std::size_t>(numBins);
    bandHistoryBlendState.assign(n, 0.0f);
    bandHistoryBlend.assign(n, 0.0f);
    netLevelSlowDb.assign(n, 0.0f);
    detailCutDb.assign(n, 0.0f);
    peak.assign(n, 0.0f);
    reset();
}

// bandHistoryBlend and peak are left alone, because they are rewritten before they are read.
void NetGainFormation::reset() noexcept
{
    netBlend = 0.0f;
    netAllowState = 0.0f;
    exponentBoostState = 0.0f;
    bandHistoryBlendOn = false;
    std::fill(bandHistoryBlendState.begin(), bandHistoryBlendState.end(), 0.0f);
    // 0 dB is a gain of 1, so the slow level starts from an open gate and sinks from there.
    std::fill(netLevelSlowDb.begin(), netLevelSlowDb.end(), 0.0f);
    std::fill(detailCutDb.begin(), detailCutDb.end(), 0.0f);
}

float NetGainFormation::engagementTarget(const NetGainFormationConfig& config, const NetGainInputs& in) const noexcept
{
    // Written as a negated comparison so that a NaN also counts as inactive.
    if (! (config.engineActive > 0.0f))
        return 0.0f;
    // A running arm timer asks for full engagement whatever the two levels say.
    if (in.armTimer > 0.0f)
        return 1.0f;
    return std::clamp(std::max(in.allowFactor, in.reducerArmLevel), 0.0f, 1.0f);
}

void NetGainFormation::form(const NetGainFormationConfig& config, const NetGainInputs& in, bool maskValid,
                            std::span<float> netGain) noexcept
{
    const bool solo = config.netBlendLowSolo >= 0.0f && in.liveLinkedMics < 2;
    const float lo = solo ? config.netBlendLowSolo : config.maskFloorA;
    const float hi = solo ? config.netBlendHighSolo : config.netBlendHigh;
    // Set before the mask check, so an invalid mask still leaves netBlend at the low end while the
    // followers keep their last state.
    netBlend = lo;
    bandHistoryBlendOn = false;
    if (! maskValid)
        return;

    // Bins beyond the shortest length keep the values the caller put in netGain.
    const auto n = std::min({ netGain.size(), in.binMask.size(), static_cast<std::size_t>(bins) });

    if (hi >= 0.0f)
    {
        netAllowState = follow(netAllowState, engagementTarget(config, in), hopSeconds, config.netAllowAttackMs,
                               config.netAllowReleaseMs);
        // With lo 0.01, hi 1 and a state of 0.5 the blend is 0.505.
        netBlend = lo + netAllowState * (hi - lo);
    }

    // The strict low < high also keeps the division by high - low below from being by zero.
    if (config.bhBlendLowDb < config.bhBlendHighDb && config.bandHistoryAmount > 0.0f
        && in.bandHistoryRatio.size() >= n)
    {
        const float low = std::pow(10.0f, config.bhBlendLowDb / 10.0f);
        const float high = std::pow(10.0f, config.bhBlendHighDb / 10.0f);
        // The room left above netBlend, never negative, so the per-bin blend cannot fall under
        // netBlend. With netBlend 0.4 and a top of 1, a state of 0.5 gives 0.7.
        const float top = std::max(config.bhBlendTop, netBlend) - netBlend;
        for (std::size_t i = 0; i < n; ++i)
        {
            const float x = std::clamp((in.bandHistoryRatio[i] - low) / (high - low), 0.0f, 1.0f);
            bandHistoryBlendState[i] =
                follow(bandHistoryBlendState[i], x, hopSeconds, config.bhBlendAttackMs, config.bhBlendReleaseMs);
            bandHistoryBlend[i] = netBlend + bandHistoryBlendState[i] * top;
        }
        bandHistoryBlendOn = true;
    }

    float e = config.maskExponent;
    if (config.maskExponentBoost > 1.0f)
    {
        // A negative setting selects the live levels; unlike engagementTarget, this ignores the
        // arm timer and engineActive.
        const float target = config.exponentBoostTarget >= 0.0f
                                 ? config.exponentBoostTarget
                                 : std::clamp(std::max(in.allowFactor, in.reducerArmLevel), 0.0f, 1.0f);
        exponentBoostState = follow(exponentBoostState, target, hopSeconds, config.exponentBoostAttackMs,
                                    config.exponentBoostReleaseMs);
        // The follower above advances even when a positive expansion floor withholds the boost. An
        // exponent of 1, a boost of 2 and a state of 0.5 give 1.5.
        if (config.expansionFloorDb <= 0.0f)
            e *= 1.0f + exponentBoostState * (config.maskExponentBoost - 1.0f);
    }

    const float floor = std::pow(10.0f, -config.noiseDepthDb / 20.0f);
    // A mask value of 0 (or NaN) is taken at the smallest normal float: its
    // power still falls under the floor.
    const float* held = in.binMask.data();
    // At an exponent of 1 the mask is read directly; otherwise netGain serves as the work buffer,
    // as the mask is read-only and holdGains may run in place.
    if (e != 1.0f)
    {
        std::copy_n(in.binMask.begin(), n, netGain.begin());
        binmath::powInPlace(netGain.data(), n, e, std::numeric_limits<float>::min());
        held = netGain.data();
    }
    netgainkernels::holdGains(held, netGain.data(), static_cast<std::ptrdiff_t>(n), floor);

    if (config.shapeExpandDb > 0.01f)
        reshape(config, floor, netGain.first(n));
    // A blend of 0 skips the Wiener term too, though netBlend does not scale it, and the smoothed
    // cuts stay frozen.
    if (netBlend > 0.0f)
        cutValleys(config, in, floor, netGain.first(n));
}

// With the default shape settings, a bin at -10 dB over a slow level of -6 dB has a base of -36 /
// 10 = -3.6 dB and a dip of -4 dB, softened to -16 / 8 = -2 dB, so it leaves at -5.6 dB. A dip
// past 8 dB follows the slope instead: -12 dB becomes -20 dB.
void NetGainFormation::reshape(const NetGainFormationConfig& config, float floor, std::span<float> netGain) noexcept
{
    netgainkernels::ReshapeBins bins;
    bins.gain = netGain.data();
    bins.slowDb = netLevelSlowDb.data();
    bins.count = static_cast<std::ptrdiff_t>(netGain.size());
    // Limited as a float before the cast, so a large shapeLowHz cannot overflow the index. Bins
    // under it still update their slow level.
    bins.lowBin = static_cast<std::ptrdiff_t>(
        std::min<float>(static_cast<float>(netGain.size()), std::max(0.0f, config.shapeLowHz / binHz)));
    bins.slowCoefficient = std::exp(-hopSeconds / (std::max(1e-3f, config.shapeSlowMs) / 1000.0f));
    bins.baseFloorDb = config.shapeBaseFloorDb;
    bins.kneeDb = config.shapeBaseKneeDb;
    bins.expandDb = config.shapeExpandDb;
    bins.expandSlope = config.shapeExpandSlope;
    bins.gainFloor = floor;
    netgainkernels::reshape(bins);
}

void NetGainFormation::cutValleys(const NetGainFormationConfig& config, const NetGainInputs& in, float floor,
                                  std::span<float> netGain) noexcept
{
    const auto n = static_cast<std::ptrdiff_t>(netGain.size());
    const std::span<const float> p = in.smoothedPower;
    // If one input is too short for the loops, the gains stay as they are and the smoothed cuts
    // are not advanced.
    if (static_cast<std::ptrdiff_t>(p.size()) < n || static_cast<std::ptrdiff_t>(in.reverbEstimateA.size()) < n
        || static_cast<std::ptrdiff_t>(in.reverbEstimateB.size()) < n
        || static_cast<std::ptrdiff_t>(in.noiseEstimate.size()) < n
        || static_cast<std::ptrdiff_t>(in.noiseFloor.size()) < n)
        return;

    // The largest smoothed power within the peak width on each side (a NaN
    // power is passed over).
    netgainkernels::windowMaximum(p.data(), peak.data(), n, std::clamp(config.detailPeakBins, 1, 16));

    // A bin at a hundredth of its peak has a log ratio of -2; with blend and interference share at
    // 1 that asks for -20 dB, which a detailFloorDb of 10 limits to -10 dB.
    netgainkernels::ValleyCutBins bins;
    bins.power = p.data();
    bins.peak = peak.data();
    bins.noiseEstimate = in.noiseEstimate.data();
    bins.noiseFloor = in.noiseFloor.data();
    bins.reverbA = in.reverbEstimateA.data();
    bins.reverbB = in.reverbEstimateB.data();
    // The Wiener term reads the raw estimates, and their errors on a clean
    // voice (a held note taken into the noise floor, a long tail assumed in a
    // dry room) cost up to 1.5 dB in every bin. The mask has read the same
    // estimates: where it passes the bin while a voice is present (no quiet
    // state) the term fades out, and it is back in full by a mask cut of 1 dB.
    bins.mask = in.binMask.data();
    // The kernel multiplies the peak term by this blend over netBlend, so the per-bin value takes
    // the place of netBlend there.
    bins.bandHistoryBlend = bandHistoryBlendOn ? bandHistoryBlend.data() : nullptr;
    bins.cutDb = detailCutDb.data();
    bins.gain = netGain.data();
    // The + 1 includes the bin holding detailTopHz: 16000 Hz at 46.875 Hz per bin gives 342, so
    // bins 0 to 341 are cut. Higher bins aim for 0 dB, letting an older cut fade.
    bins.below = static_cast<std::ptrdiff_t>(
        std::min<float>(static_cast<float>(n), std::floor(config.detailTopHz / binHz) + 1.0f));
    bins.count = n;
    bins.noiseWeight = config.detailNoiseWeight;
    bins.wienerWeight = config.detailWienerWeight;
    bins.interferenceWeight = config.detailInterferenceWeight;
    bins.netBlend = netBlend;
    bins.floorDb = config.detailFloorDb;
    bins.fall = std::exp(-hopSeconds / (std::max(1e-3f, config.detailFallMs) / 1000.0f));
    bins.gainFloor = floor;
    bins.maskQuiet = in.maskQuiet;
    // When set, a cut that becomes shallower is applied at once, and only a deepening one is
    // smoothed by fall.
    bins.instantRise = config.detailInstantRise;
    netgainkernels::cutValleys(bins);
}
} // namespace quillane
