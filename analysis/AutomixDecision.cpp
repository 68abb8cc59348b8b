/*
 * Turns one hop of measured levels into the gain of one microphone in a linked group.
 * decideAutomixGain passes own and peer level differences through the network on alternate hops,
 * holds an open or closed state from its score, moves a gate towards that state and divides the
 * level among the open microphones. It reads the own record's levels and writes gate power and
 * weight back, so the levels must be in place first. applySafeguard then takes that gain and, once
 * no microphone counts as active, blends it towards a group target.
 */
#include "analysis/AutomixDecision.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
constexpr float openThreshold = 0.0f;
constexpr float stayOpenThreshold = -1.5f;
constexpr float fastCloseThreshold = -2.5f;
constexpr float openHoldSeconds = 0.3f;
constexpr float fastCloseHoldSeconds = 0.08f;
constexpr float attackSeconds = 0.0015f;
constexpr float releaseWhileOtherOpenSeconds = 0.12f;
constexpr float releaseSeconds = 0.35f;
constexpr float closedDb = -80.0f;
constexpr float otherOpenGatePower = 0.25f;
constexpr float shareScale = 1.0f;
constexpr float shareSmoothingSeconds = 0.04f;
constexpr float quietMarginDb = 36.0f;
// Wider than quietMarginDb: with the loudest talker level at -20 dB, a counter restarts above -56
// dB but the level test passes above -60 dB, so a microphone steady at -58 dB drops out once its
// counter reaches 2 s.
constexpr float activityMarginDb = 40.0f;
constexpr float excludedAfterSeconds = 2.0f;
constexpr float quietCounterCap = 100.0f;
constexpr float safeguardDelaySeconds = 0.15f;
constexpr float safeguardBlendSeconds = 0.2f;
constexpr float lowestTargetDb = -80.0f;

float clamp(float x, float lo, float hi) noexcept
{
    return std::clamp(x, lo, hi);
}

float powerDb(float power) noexcept
{
    return 10.0f * std::log10(power + 1e-14f);
}

float level(const LinkRecord& record, int entry) noexcept
{
    return record.levels.values[entry];
}

constexpr int broadband = linkLevel::bandLevelCount - 1;
} // namespace

void AutomixSafeguard::startGroup() noexcept
{
    quietTime = 0.0f;
    safeguardBlend = 0.0f;
    // Starts each counter beyond excludedAfterSeconds, so a place counts as active only after its
    // level has come within quietMarginDb of the loudest.
    slotQuietSeconds.fill(quietCounterCap);
}

std::array<float, AutomixNetwork::peerFeatureCount> automixPeerFeatures(const LinkRecord& own, const LinkRecord& peer,
                                                                        const PeerStats& stats) noexcept
{
    std::array<float, AutomixNetwork::peerFeatureCount> f {};
    std::array<float, PeerStats::histogramCount> d {};
    for (int j = 0; j < PeerStats::histogramCount; ++j)
        d[static_cast<std::size_t>(j)] = level(own, j) - stats.heldDb[static_cast<std::size_t>(j)];
    for (int j = 0; j < 8; ++j)
        f[static_cast<std::size_t>(j)] = clamp(0.1f * d[static_cast<std::size_t>(j)], -4.0f, 4.0f);
    f[8] = clamp(0.1f * d[broadband], -4.0f, 4.0f);
    // Histogram j + 1 holds band pair j.
    for (int j = 0; j < 8; ++j)
        f[static_cast<std::size_t>(9 + j)] =
            clamp(0.1f * (d[static_cast<std::size_t>(j)] - stats.histograms[static_cast<std::size_t>(j + 1)].lowDb + 1.0f),
                  -2.0f, 4.0f);
    // Places the broadband difference between the histogram's two ends: with lowDb -5, highDb 15
    // and a difference of 10, the three features are 1.5, 0.5 and 1.
    const auto& wide = stats.histograms[0];
    f[17] = clamp(0.1f * (d[broadband] - wide.lowDb), -2.0f, 5.0f);
    f[18] = clamp(0.1f * (wide.highDb - d[broadband]), -2.0f, 5.0f);
    f[19] = clamp(0.05f * (wide.highDb - wide.lowDb), -1.0f, 4.0f);
    // Compresses the weight: 0 gives 0, 1 gives about 0.4, and the cap is reached near 100.
    f[20] = std::min(0.25f * std::log(1.0f + 4.0f * std::max(stats.weight, 0.0f)), 1.5f);
    f[21] = clamp(0.1f * (level(own, linkLevel::floorDb) - level(peer, linkLevel::floorDb)), -4.0f, 4.0f);
    f[22] = clamp(0.05f * (level(peer, broadband) - level(peer, linkLevel::floorDb)), -1.0f, 3.0f);
    f[23] = clamp(0.1f * (level(peer, broadband) - level(peer, linkLevel::trackedLevelDb)), -6.0f, 1.0f);
    f[24] = clamp(0.1f * (level(peer, broadband) - level(peer, linkLevel::slowLevelDb)), -2.0f, 4.0f);
    f[25] = clamp(0.1f * level(peer, linkLevel::midGainDb), -4.0f, 1.0f);
    f[26] = level(peer, linkLevel::quietFlag);
    return f;
}

std::array<float, AutomixNetwork::ownFeatureCount> automixOwnFeatures(const LinkRecord& own, const AutomixMeter& meter,
                                                                      float maskMidMeanDb, int liveLinkedMics) noexcept
{
    std::array<float, AutomixNetwork::ownFeatureCount> o {};
    for (int j = 0; j < 8; ++j)
    {
        const auto k = static_cast<std::size_t>(j);
        o[k] = clamp(0.1f * (powerDb(meter.gainedBandPowerFast[k]) - meter.trackedLevelDb), -6.0f, 2.0f);
        o[8 + k] = clamp(0.1f * (level(own, j) - powerDb(meter.rawBandPower[k])), -4.0f, 1.0f);
    }
    const float fast = level(own, broadband);
    o[16] = clamp(0.1f * (fast - level(own, linkLevel::floorDb)), -1.0f, 6.0f);
    o[17] = clamp(0.1f * (fast - level(own, linkLevel::trackedLevelDb)), -6.0f, 1.0f);
    o[18] = level(own, linkLevel::quietFlag);
    o[19] = clamp(0.1f * maskMidMeanDb, -4.0f, 1.0f);
    o[20] = clamp(0.1f * (powerDb(meter.fast20Level) - level(own, linkLevel::slowLevelDb)), -2.0f, 4.0f);
    o[21] = clamp(0.1f * (fast - level(own, linkLevel::slowLevelDb)), -2.0f, 4.0f);
    o[22] = static_cast<float>(std::min(liveLinkedMics, 16)) / 8.0f;
    o[23] = clamp(0.1f * (level(own, linkLevel::trackedLevelDb) - level(own, linkLevel::floorDb)), 0.0f, 8.0f);
    return o;
}

float decideAutomixGain(AutomixNetwork& network, LinkRecord& own, const AutomixHop& hop) noexcept
{
    const auto peerCount = std::min(hop.peers.size(), hop.peerPlaces.size());

    // 1. The network, every second hop (not on the first after a reset).
    const bool runNetwork = network.networkPhase != 0;
    // The phase flips on every call, even when the pass is skipped for want of statistics or a
    // meter; the score then keeps its last value.
    network.networkPhase = runNetwork ? 0 : 1;
    if (runNetwork && hop.peerStats != nullptr && hop.meter != nullptr)
    {
        network.beginPass();
        for (std::size_t i = 0; i < peerCount; ++i)
        {
            const int place = std::clamp(hop.peerPlaces[i], 0, linkSlotCount - 1);
            network.addPeer(automixPeerFeatures(own, hop.peers[i], (*hop.peerStats)[static_cast<std::size_t>(place)]));
        }
        network.finishPass(automixOwnFeatures(own, *hop.meter, hop.maskMidMeanDb, hop.liveLinkedMics));
    }

    // 2. Open state with its holds.
    if (network.score > (network.micOpen != 0 ? stayOpenThreshold : openThreshold))
    {
        network.micOpen = 1;
        network.openHold = openHoldSeconds;
    }
    else if (network.micOpen != 0)
    {
        // With peers present, a clearly low score cuts the remaining hold to 80 ms, which is 60
        // default hops instead of 225. The minimum never lengthens a hold, so repeating this on
        // each hop does not stall the countdown.
        if (peerCount > 0 && network.score < fastCloseThreshold)
            network.openHold = std::min(network.openHold, fastCloseHoldSeconds);
        network.openHold -= hop.hopSeconds;
        if (network.openHold <= 0.0f)
            network.micOpen = 0;
    }

    // 3. Gate: fast attack in amplitude; release in dB, quicker while another
    // microphone has taken over.
    float tau = attackSeconds;
    if (network.micOpen == 0)
    {
        bool otherOpen = false;
        for (std::size_t i = 0; i < peerCount; ++i)
            otherOpen = otherOpen || level(hop.peers[i], linkLevel::gatePower) > otherOpenGatePower;
        tau = otherOpen ? releaseWhileOtherOpenSeconds : releaseSeconds;
    }
    const float c = std::exp(-hop.hopSeconds / tau);
    // Opening shrinks the distance to full amplitude, so it is quick even from far down: at the
    // default hop c is about 0.41 and one step lifts -80 dB to about -4.6 dB. Closing moves in
    // decibels, about 0.3 dB in the first hop from 0 dB at the slow release.
    if (network.micOpen != 0)
        network.gateDb = 20.0f * std::log10(std::max(1.0f - c * (1.0f - std::pow(10.0f, network.gateDb / 20.0f)), 1e-6f));
    else
        network.gateDb = c * network.gateDb + (1.0f - c) * closedDb;

    // 4. Share of the open level.
    const float ownActivity = level(own, broadband) - level(own, linkLevel::trackedLevelDb);
    // This microphone counts as 1. With equal weights, a fully open peer of the same activity
    // makes s 2 and the settled share costs about 3 dB; one that is 10 dB less active adds 0.1 and
    // costs about 0.4 dB.
    float s = 1.0f;
    for (std::size_t i = 0; i < peerCount; ++i)
    {
        const auto& peer = hop.peers[i];
        const float peerActivity = level(peer, broadband) - level(peer, linkLevel::trackedLevelDb);
        // Limited to 1 before the weight is applied, so a far more active peer counts no more than
        // an equal one, while a higher weight can still lift it above 1.
        float v = clamp(std::pow(10.0f, 0.1f * (peerActivity - ownActivity)), 0.0f, 1.0f);
        const float peerWeight = level(peer, linkLevel::weightDb);
        if (peerWeight != hop.weightDb)
            v *= std::pow(10.0f, 0.1f * (peerWeight - hop.weightDb));
        s += shareScale * level(peer, linkLevel::gatePower) * v;
    }
    const float cs = std::exp(-hop.hopSeconds / shareSmoothingSeconds);
    network.shareFactor = (1.0f - cs) / s + cs * network.shareFactor;
    // Share and gate feed back into themselves, so a non-finite value would stay for good without
    // this restart.
    if (! std::isfinite(network.shareFactor))
        network.shareFactor = 1.0f;
    if (! std::isfinite(network.gateDb))
        network.gateDb = 0.0f;

    // 5. What the peers see of this microphone.
    const float gate = std::pow(10.0f, network.gateDb / 20.0f);
    own.levels.values[linkLevel::weightDb] = hop.weightDb;
    // Muting only hides the microphone from its peers, so it takes no share from them and does not
    // quicken their release; the returned gain is unaffected.
    own.levels.values[linkLevel::gatePower] = hop.muted ? 0.0f : gate * gate;
    return gate * std::sqrt(std::min(1.0f, network.shareFactor));
}

float applySafeguard(AutomixSafeguard& safeguard, float a0, const LinkRecord& own, int ownPlace, const AutomixHop& hop,
                     float depthDb) noexcept
{
    const auto peerCount = std::min(hop.peers.size(), hop.peerPlaces.size());
    float loudest = level(own, linkLevel::trackedLevelDb);
    for (std::size_t i = 0; i < peerCount; ++i)
        loudest = std::max(loudest, level(hop.peers[i], linkLevel::trackedLevelDb));

    // Advances the counter as well as reading it, so it must run once per microphone and hop; a
    // second call would count the hop twice.
    const auto counted = [&](const LinkRecord& record, int place) {
        auto& counter = safeguard.slotQuietSeconds[static_cast<std::size_t>(std::clamp(place, 0, linkSlotCount - 1))];
        if (level(record, broadband) > loudest - quietMarginDb)
            counter = 0.0f;
        else
            counter = std::min(counter + hop.hopSeconds, quietCounterCap);
        return counter;
    };
    const auto loudEnough = [&](const LinkRecord& record) { return level(record, broadband) > loudest - activityMarginDb; };

    // Without a place this microphone has no counter: the level test alone.
    bool anyActive = loudEnough(own);
    // The counter call stands first in the condition so that the short circuit cannot skip its
    // update.
    if (ownPlace >= 0 && ownPlace < linkSlotCount)
        anyActive = counted(own, ownPlace) < excludedAfterSeconds && anyActive;
    for (std::size_t i = 0; i < peerCount; ++i)
    {
        const bool active = counted(hop.peers[i], hop.peerPlaces[i]) < excludedAfterSeconds && loudEnough(hop.peers[i]);
        anyActive = anyActive || active;
    }

    if (anyActive)
    {
        safeguard.quietTime = 0.0f;
        safeguard.safeguardBlend = 0.0f;
        return a0;
    }

    safeguard.quietTime += hop.hopSeconds;
    if (safeguard.quietTime >= safeguardDelaySeconds)
    {
        const float c = std::exp(-hop.hopSeconds / safeguardBlendSeconds);
        safeguard.safeguardBlend = 1.0f - c + c * safeguard.safeguardBlend;
    }
    if (! (safeguard.safeguardBlend > 0.0f))
        return a0;

    // The group's median distance of the floor below the talker level.
    std::array<float, linkSlotCount> spread {};
    const auto n = peerCount + 1;
    spread[0] = level(own, linkLevel::floorDb) - level(own, linkLevel::trackedLevelDb);
    for (std::size_t i = 0; i < peerCount; ++i)
        spread[i + 1] = level(hop.peers[i], linkLevel::floorDb) - level(hop.peers[i], linkLevel::trackedLevelDb);
    // Only the first n entries are sorted, since the unused zeros would shift the median. For an
    // even n the upper of the two middle values is taken.
    std::sort(spread.begin(), spread.begin() + static_cast<std::ptrdiff_t>(n));
    const float median = spread[n / 2];
    const float e = (level(own, linkLevel::floorDb) - level(own, linkLevel::trackedLevelDb)) - median;
    // Dividing by n keeps the sum of n equal, uncorrelated noises at depthDb. A floor higher than
    // the median lowers the target by the excess; a lower one does not raise it. With depthDb -20,
    // n 4 and e 5 the target is about -31 dB.
    const float target = depthDb - 10.0f * std::log10(static_cast<float>(n)) - std::max(e, 0.0f);
    const float blend = safeguard.safeguardBlend;
    return std::pow(10.0f, ((1.0f - blend) * 20.0f * std::log10(std::max(a0, 1e-6f)) + blend * std::max(target, lowestTargetDb)) / 20.0f);
}
} // namespace quillane
