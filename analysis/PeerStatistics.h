#pragma once

#include "link/LinkTable.h"

#include <array>
#include <cstdint>

namespace quillane
{
// What a linked engine learns about each peer: how its own levels usually
// stand against the peer's, per band pair and broadband, in slowly forgetting
// histograms of the level difference, with a low and a high percentile of
// each; and the engine's own Automix level meter. Audio thread only.

// One histogram of level differences: bin i stands for (i - 16) x 4 dB, so
// the bins span -64..+60 dB; then the two percentiles.
struct LevelHistogram
{
    static constexpr int binCount = 32;
    std::array<float, binCount> bins {};
    float lowDb = 0.0f;
    float highDb = 0.0f;
};

// One record per Link table place, keyed on the peer's engine id.
struct PeerStats
{
    // Histogram 0 broadband, histogram j + 1 band pair j; the held levels
    // follow the peer's band pairs 0..7, then its broadband level.
    static constexpr int histogramCount = 9;
    std::array<LevelHistogram, histogramCount> histograms {};
    std::array<float, histogramCount> heldDb { -140.0f, -140.0f, -140.0f, -140.0f, -140.0f,
                                               -140.0f, -140.0f, -140.0f, -140.0f };
    // Observed time in seconds, forgetting like the histograms (tends to 180).
    float weight = 0.0f;
    int32_t peerId = 0;
};

using PeerStatsTable = std::array<PeerStats, linkSlotCount>;

// The level meter of the Automix exchange: band-pair powers with and without
// the voice gain, the broadband weighted power at three speeds, the floor
// from block minima and the slow peak follower.
struct AutomixMeter
{
    static constexpr int bandCount = 16;
    static constexpr int pairCount = 8;
    static constexpr int ringLength = 12;

    std::array<float, pairCount> gainedBandPower {};
    std::array<float, pairCount> rawBandPower {};
    std::array<float, pairCount> gainedBandPowerFast {};
    // Each band's geometric centre in kHz: the voice's upper bands, which
    // carry the consonants and the direct sound, count for more.
    std::array<float, bandCount> bandWeights {};
    float fastLevel = 0.0f;
    float slowLevel = 0.0f;
    float fast20Level = 0.0f;
    float blockMinimum = 1e30f;
    std::array<float, ringLength> minimumRing {};
    int32_t blockHops = 0;
    int32_t ringPos = 0;
    float trackedLevelDb = -140.0f;
    bool trackedValid = false;
    int32_t hopCounter = 0;

    float hopSeconds = 64.0f / 48000.0f;
    float attack3ms = 0.0f;
    float release60ms = 0.0f;
    float release20ms = 0.0f;
    float smooth60ms = 0.0f;
};

// A record as it starts, or when its place shows another peer.
void clearPeerStats(PeerStats& stats) noexcept;

// Preparation and every group change: the hop time and the meter's factors,
// every record and the meter at their start values.
void resetPeerStats(PeerStatsTable& stats, AutomixMeter& meter, float hopSeconds) noexcept;

// One forgetting step of a histogram, then the weight split between the two
// bins around the difference (clamped to the histogram's span). A difference
// that is not a number changes nothing but the forgetting.
void addLevelDifference(float decay, float weight, LevelHistogram& histogram, float differenceDb) noexcept;

// The hop's step for one live peer, after the meter's hop counter has moved:
// a new id clears the record; the held levels follow the peer; every eighth
// hop, while either microphone stands 12 dB above its floor, the differences
// enter the histograms and one histogram's percentiles are refreshed.
void updatePeerStats(PeerStats& stats, const LinkRecord& peer, const LinkRecord& own, const AutomixMeter& meter) noexcept;
} // namespace quillane
