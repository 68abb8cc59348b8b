#pragma once

#include "analysis/AutomixNetwork.h"
#include "analysis/PeerStatistics.h"
#include "link/LinkTable.h"

#include <array>
#include <span>

namespace quillane
{
// How far a linked microphone is turned down: the network's score every
// second hop, an open state with hold times, a gate that follows it, the
// share of the open level against the peers that are open too, and the
// Safeguard, which brings the whole group to one level while nobody talks.
// Audio thread only; allocates nothing.

// What the decision reads of one hop.
struct AutomixHop
{
    std::span<const LinkRecord> peers;
    std::span<const int32_t> peerPlaces;
    const PeerStatsTable* peerStats = nullptr;
    const AutomixMeter* meter = nullptr;
    float maskMidMeanDb = 0.0f;
    int liveLinkedMics = 1;
    float weightDb = 0.0f;
    bool muted = false;
    float hopSeconds = 64.0f / 48000.0f;
};

// The state of the Safeguard, one quiet counter per Link table place.
struct AutomixSafeguard
{
    float quietTime = 0.0f;
    float safeguardBlend = 0.0f;
    std::array<float, linkSlotCount> slotQuietSeconds {};

    // At a group change every place counts as long quiet.
    void startGroup() noexcept;
};

// The network's inputs for one peer and for this microphone.
std::array<float, AutomixNetwork::peerFeatureCount> automixPeerFeatures(const LinkRecord& own, const LinkRecord& peer,
                                                                        const PeerStats& stats) noexcept;
std::array<float, AutomixNetwork::ownFeatureCount> automixOwnFeatures(const LinkRecord& own, const AutomixMeter& meter,
                                                                      float maskMidMeanDb, int liveLinkedMics) noexcept;

// Score (on every second hop), open state, gate and share; writes the own
// record's gate power (0 while muted) and weight, and returns the gain before
// the Safeguard.
float decideAutomixGain(AutomixNetwork& network, LinkRecord& own, const AutomixHop& hop) noexcept;

// The Safeguard on the gain a0. ownPlace is the engine's Link table place, or
// -1 without one.
float applySafeguard(AutomixSafeguard& safeguard, float a0, const LinkRecord& own, int ownPlace, const AutomixHop& hop,
                     float depthDb) noexcept;
} // namespace quillane
