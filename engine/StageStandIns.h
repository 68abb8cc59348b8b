#pragma once

// Stand-ins for the stage objects the engine holds by value until each real
// stage takes its place: the same class names and the calls the engine makes,
// every one at rest (gains 1.0, nothing detected, nothing engaged). Replacing
// one means deleting its block here and including the real header in
// VoiceEngine.h; the engine's calls stay as they are.
//
// They sit in an inline namespace: the code names them quillane::X, but their
// symbols differ from the real classes', so a program that links a real stage
// next to its stand-in cannot silently mix the two definitions.

#include "engine/EngineSettings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace quillane
{
inline namespace standIns
{
// ---------------------------------------------------------------------------
// Per-hop analysis stages

class AuxiliaryAnalysisStage
{
public:
    void prepare(double, int, int, int) {}
    void reset() noexcept {}
};

class HfEventAnalyser
{
public:
    std::vector<float> eventGain;

    void prepare(double, int, int, int bins) { eventGain.assign(static_cast<std::size_t>(bins), 1.0f); }
    void reset() noexcept { std::fill(eventGain.begin(), eventGain.end(), 1.0f); }
};

class BandHistoryNetwork
{
public:
    // Returning output over input power per bin: 0, no feedback.
    std::vector<float> bandHistoryRatio;

    void prepare(double, int, int, int bins) { bandHistoryRatio.assign(static_cast<std::size_t>(bins), 0.0f); }
    void reset() noexcept { std::fill(bandHistoryRatio.begin(), bandHistoryRatio.end(), 0.0f); }
};

class BandDynamicsStage
{
public:
    void prepare(double, int, int, int) {}
    void reset() noexcept {}
};

// ---------------------------------------------------------------------------
// Automix exchange

struct PeerStats
{
    float levelDb = -140.0f;
};

inline void resetPeerStats(std::array<PeerStats, 64>& stats, float) noexcept
{
    stats.fill(PeerStats {});
}
} // namespace standIns
} // namespace quillane
