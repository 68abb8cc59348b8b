#include "engine/VoiceEngine.h"

#include "link/LinkTable.h"
#include "platform/MonotonicClock.h"

#include <algorithm>
#include <cmath>

// The Automix exchange of one hop: engines on the same Automix number measure
// how loud their microphone is after its voice gain, publish that through the
// Link table, read their peers, decide how far this microphone is turned down
// and multiply that gain into the final gain, fading in at a join and back to
// unity at a leave.

namespace quillane
{
namespace
{
constexpr float joinFadeSeconds = 0.4f;
constexpr float leaveFadeSeconds = 0.15f;
constexpr float ringingScore = 8.0f;
constexpr float emptyLevelDb = -140.0f;
constexpr float levelLimitDb = 140.0f;
constexpr float weightLimitDb = 6.0f;

float smoothstep(float p) noexcept
{
    return p * p * (3.0f - 2.0f * p);
}

float powerDb(float power) noexcept
{
    return 10.0f * std::log10(power + 1e-14f);
}

// New value of a one-pole that rises with one factor and falls with another.
float follow(float old, float v, float attack, float release) noexcept
{
    const float c = v > old ? attack : release;
    return v * (1.0f - c) + old * c + 1e-16f;
}

// A peer's record is whatever its slot held: every figure is brought into the
// range an engine can publish before it reaches features, statistics or gains.
// A level that is not a number reads as an empty band.
void sanitise(LinkRecord& record) noexcept
{
    auto& v = record.levels.values;
    for (int i = 0; i <= linkLevel::midGainDb; ++i)
        v[i] = std::isfinite(v[i]) ? std::clamp(v[i], emptyLevelDb, levelLimitDb) : emptyLevelDb;
    v[linkLevel::quietFlag] = v[linkLevel::quietFlag] >= 0.5f ? 1.0f : 0.0f;
    const float gate = v[linkLevel::gatePower];
    v[linkLevel::gatePower] = std::isfinite(gate) ? std::clamp(gate, 0.0f, 1.0f) : 0.0f;
    const float weight = v[linkLevel::weightDb];
    v[linkLevel::weightDb] = std::isfinite(weight) ? std::clamp(weight, -weightLimitDb, weightLimitDb) : 0.0f;
}
} // namespace

void VoiceEngine::computeLinkSideGain() noexcept
{
    if (lastLinkGroup < 1)
        return;
    const float mix = settings.finalGainMix;
    const float binHz = static_cast<float>(sampleRate / fftSize);
    const bool rolloff = highBandRolloffDb > 0.01f;
    const bool rustle = rustleRemover.rustleFirBypassed == 0
                        && rustleRemover.rustleGainCurve.size() >= static_cast<std::size_t>(numBins);
    const bool shelf = shelfGain.size() >= static_cast<std::size_t>(numBins);
    for (int k = 0; k < numBins; ++k)
    {
        float r = 1.0f;
        if (rolloff && k > highBandCornerBin)
            r = std::pow(10.0f, -highBandRolloffDb * std::min(1.0f, static_cast<float>(k - highBandCornerBin) * binHz / 2000.0f) / 20.0f);
        float g = r * (1.0f - mix + mix * netGain[static_cast<std::size_t>(k)]);
        if (shelf)
            g *= shelfGain[static_cast<std::size_t>(k)];
        if (rustle)
            g *= rustleRemover.rustleGainCurve[static_cast<std::size_t>(k)];
        linkSideGain[static_cast<std::size_t>(k)] = g;
    }
}

void VoiceEngine::startLinkGroup(int32_t group) noexcept
{
    auto& table = linkTable();
    if (group >= 1)
        claimLinkSlot(table, linkSlot, engineId, group, monotonicMillis());
    else
        releaseLinkSlot(table, linkSlot);

    lastLinkGroup = group;
    resetPeerStats(peerStats, automixMeter, hopSeconds);
    automixNetwork.reset();
    automixSafeguard.startGroup();
    for (int i = 0; i < linkLevelCount; ++i)
        ownRecord.levels.values[i] = i < linkLevel::midGainDb ? emptyLevelDb : 0.0f;
    ownRecord.levels.values[linkLevel::quietFlag] = 1.0f;
    ownRecord.engineId = engineId;
    fadeStartGain = fadeGain;
    fadeLength = group >= 1 ? joinFadeSeconds : leaveFadeSeconds;
    fadeRemaining = fadeLength;
}

void VoiceEngine::applyAutomixGain(float gain) noexcept
{
    for (auto& g : finalGain)
        g *= gain;
    removedDb = addAutomixRemoval(removedDb, gain);
}

void VoiceEngine::runAutomixExchange() noexcept
{
    // 1. Group change.
    const int32_t group = std::clamp(settings.linkGroup, 0, 4);
    if (group != lastLinkGroup)
        startLinkGroup(group);
    else if (group == 0 && linkSlot >= 0)
        releaseLinkSlot(linkTable(), linkSlot);

    // 2. Not linked: only the leave fade, back to unity.
    if (group == 0)
    {
        liveLinkedMics = 0;
        if (fadeRemaining > 0.0f)
        {
            const float s = smoothstep(1.0f - fadeRemaining / fadeLength);
            fadeRemaining -= hopSeconds;
            const float gain = fadeStartGain + (1.0f - fadeStartGain) * s;
            fadeGain = fadeRemaining > 0.0f ? gain : 1.0f;
            applyAutomixGain(gain);
        }
        return;
    }

    // 3. Band measurement: power before and after the voice gain, leaving out
    // the bins next to a ringing peak.
    std::array<float, AutomixMeter::bandCount> power {};
    std::array<float, AutomixMeter::bandCount> gained {};
    const auto spectrum = spectrumAnalysis.powerSpectrum();
    const auto& ringScore = ringDetector.bins.ringScore;
    const bool rings = ringScore.size() >= static_cast<std::size_t>(numBins);
    for (int k = 1; k < numBins - 1; ++k)
    {
        const uint8_t band = linkBandMap[static_cast<std::size_t>(k)];
        if (band >= AutomixMeter::bandCount)
            continue;
        if (rings)
        {
            const auto at = [&](int i) { return ringScore[static_cast<std::size_t>(i)]; };
            if (! (std::max({ at(k - 1), at(k), at(k + 1) }) < ringingScore))
                continue;
        }
        const float p = spectrum[static_cast<std::size_t>(k)];
        const float g = linkSideGain[static_cast<std::size_t>(k)];
        // A bin that is not a number would stay in the meter's smoothers for
        // good: it does not count.
        if (! std::isfinite(p * g * g) || ! std::isfinite(p))
            continue;
        power[band] += p;
        gained[band] += p * g * g;
    }

    // 4. Peers, brought into range before anything reads them.
    peerCount = linkSlot >= 0 ? readLivePeers(linkTable(), linkSlot, lastLinkGroup, monotonicMillis(), peerRecords, peerPlaces) : 0;
    for (int i = 0; i < peerCount; ++i)
        sanitise(peerRecords[static_cast<std::size_t>(i)]);
    liveLinkedMics = peerCount + 1;
    // The mask's mid-band mean of this hop (0 dB, a mask at rest, until it is valid).
    maskMidMeanCopy = std::isfinite(voiceMask.maskMidMeanDb) ? voiceMask.maskMidMeanDb : 0.0f;

    // 5. Band pairs, weighted towards the upper bands.
    auto& m = automixMeter;
    std::array<float, AutomixMeter::pairCount> x {};
    std::array<float, AutomixMeter::pairCount> y {};
    float total = 0.0f;
    for (int i = 0; i < AutomixMeter::bandCount; ++i)
    {
        const float w = m.bandWeights[static_cast<std::size_t>(i)];
        const auto j = static_cast<std::size_t>(i / 2);
        const float wg = w * gained[static_cast<std::size_t>(i)];
        x[j] += wg;
        y[j] += w * power[static_cast<std::size_t>(i)];
        total += wg;
    }

    // 6. Level meter.
    auto& own = ownRecord.levels.values;
    for (std::size_t j = 0; j < AutomixMeter::pairCount; ++j)
    {
        m.gainedBandPower[j] = follow(m.gainedBandPower[j], x[j], m.attack3ms, m.release60ms);
        m.rawBandPower[j] = follow(m.rawBandPower[j], y[j], m.attack3ms, m.release60ms);
        m.gainedBandPowerFast[j] = follow(m.gainedBandPowerFast[j], x[j], m.attack3ms, m.release20ms);
        own[j] = powerDb(m.gainedBandPower[j]);
    }
    m.fastLevel = follow(m.fastLevel, total, m.attack3ms, m.release60ms);
    m.slowLevel = total * (1.0f - m.smooth60ms) + m.smooth60ms * m.slowLevel + 1e-16f;
    m.fast20Level = follow(m.fast20Level, total, m.attack3ms, m.release20ms);
    m.blockMinimum = std::min(m.blockMinimum, m.slowLevel);
    if (++m.blockHops >= static_cast<int>(0.5f / hopSeconds))
    {
        m.blockHops = 0;
        m.minimumRing[static_cast<std::size_t>(m.ringPos)] = m.blockMinimum;
        m.ringPos = (m.ringPos + 1) % AutomixMeter::ringLength;
        m.blockMinimum = 1e30f;
    }

    // 7. Own record.
    constexpr int broadband = linkLevel::bandLevelCount - 1;
    own[broadband] = powerDb(m.fastLevel);
    own[linkLevel::slowLevelDb] = powerDb(m.slowLevel);
    float lowest = std::min(m.blockMinimum, m.slowLevel);
    for (const float minimum : m.minimumRing)
        lowest = std::min(lowest, minimum);
    own[linkLevel::floorDb] = std::max(-120.0f, powerDb(lowest));
    if (m.trackedValid)
        m.trackedLevelDb = own[broadband] > m.trackedLevelDb ? std::min(m.trackedLevelDb + 20.0f * hopSeconds, own[broadband])
                                                             : m.trackedLevelDb - 0.1f * hopSeconds;
    else
    {
        m.trackedLevelDb = own[broadband];
        m.trackedValid = true;
    }
    own[linkLevel::trackedLevelDb] = m.trackedLevelDb;
    // The mask's quiet state: nobody is talking into this microphone.
    own[linkLevel::quietFlag] = voiceMask.guards.maskQuiet ? 1.0f : 0.0f;
    float gainedMid = 0.0f;
    float rawMid = 0.0f;
    for (std::size_t j = 2; j <= 5; ++j)
    {
        gainedMid += m.gainedBandPower[j];
        rawMid += m.rawBandPower[j];
    }
    own[linkLevel::midGainDb] = powerDb(gainedMid) - powerDb(rawMid);
    // Wraps without overflow after years of hops; the cadences only lose one step.
    m.hopCounter = (m.hopCounter + 1) & 0x7FFFFFFF;

    // 8. Peer statistics.
    for (int i = 0; i < peerCount; ++i)
    {
        const auto place = static_cast<std::size_t>(std::clamp(peerPlaces[static_cast<std::size_t>(i)], 0, linkSlotCount - 1));
        updatePeerStats(peerStats[place], peerRecords[static_cast<std::size_t>(i)], ownRecord, m);
    }

    // 9. Decision: score, open state, gate and share.
    AutomixHop hop;
    hop.peers = std::span<const LinkRecord>(peerRecords.data(), static_cast<std::size_t>(peerCount));
    hop.peerPlaces = std::span<const int32_t>(peerPlaces.data(), static_cast<std::size_t>(peerCount));
    hop.peerStats = &peerStats;
    hop.meter = &m;
    hop.maskMidMeanDb = maskMidMeanCopy;
    hop.liveLinkedMics = liveLinkedMics;
    hop.weightDb = weightDb;
    hop.muted = muteActive;
    hop.hopSeconds = hopSeconds;
    const float a0 = decideAutomixGain(automixNetwork, ownRecord, hop);

    // 10. Publish.
    ownRecord.engineId = engineId;
    publishLinkLevels(linkTable(), linkSlot, ownRecord.levels, monotonicMillis());

    // 11. Safeguard, then the join fade. The fade heads for the gain that
    // applies once it is over, Safeguard included: heading for the gain before
    // the Safeguard would leave a step of up to 80 dB at its last hop when a
    // group is joined in a pause.
    float a = applySafeguard(automixSafeguard, a0, ownRecord, linkSlot, hop, safeguardDepthDb);
    if (fadeRemaining > 0.0f)
    {
        const float s = smoothstep(1.0f - fadeRemaining / fadeLength);
        fadeRemaining -= hopSeconds;
        a = fadeStartGain + s * (a - fadeStartGain);
    }

    // 12. Apply.
    fadeGain = a;
    automixGain = a;
    applyAutomixGain(a);
}
} // namespace quillane
