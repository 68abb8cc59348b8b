/*
 * Learns how far this engine's levels stand above or below each peer's. resetPeerStats has to run
 * first, because the hop length it puts in the meter scales both the fall of the held levels and
 * the weight of each entry. After that, updatePeerStats follows one peer per call, enters the
 * differences through addLevelDifference and has refreshPercentiles read two marks back.
 */
#include "analysis/PeerStatistics.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
constexpr float heldFallDbPerSecond = 120.0f;
constexpr int updateEveryHops = 8;
constexpr float activityDb = 12.0f;
constexpr float memorySeconds = 180.0f;
constexpr float percentileShare = 0.2f;
constexpr float percentileMassSeconds = 0.3f;

void refreshPercentiles(LevelHistogram& histogram) noexcept
{
    const auto& bins = histogram.bins;
    float total = 0.0f;
    for (const float b : bins)
        total += b;
    // Each tail holds a fifth of the mass but at most 0.3 s, so beyond 1.5 s in total the marks
    // move out towards the extremes.
    const float target = std::min(percentileShare * total, percentileMassSeconds);
    if (! (target > 1e-6f))
        return;

    constexpr int last = LevelHistogram::binCount - 1;
    float below = 0.0f;
    int i = 0;
    for (; i < last; ++i)
    {
        if (below + bins[i] >= target)
            break;
        below += bins[i];
    }
    // Mass counts as spread evenly over a bin's 4 dB around its centre: with 1.0 in bin 16 alone
    // the target is 0.2, which gives -1.2 dB here and +1.2 dB for highDb.
    histogram.lowDb = (static_cast<float>(i - 16) + (target - below) / std::max(bins[i], 1e-9f) - 0.5f) * 4.0f;

    float above = 0.0f;
    i = last;
    for (; i > 0; --i)
    {
        if (above + bins[i] >= target)
            break;
        above += bins[i];
    }
    histogram.highDb = (static_cast<float>(i - 16) - (target - above) / std::max(bins[i], 1e-9f) + 0.5f) * 4.0f;
}
} // namespace

void clearPeerStats(PeerStats& stats) noexcept
{
    stats = PeerStats {};
}

void resetPeerStats(PeerStatsTable& stats, AutomixMeter& meter, float hopSeconds) noexcept
{
    for (auto& record : stats)
        clearPeerStats(record);

    meter = AutomixMeter {};
    meter.hopSeconds = hopSeconds;
    meter.attack3ms = std::exp(-hopSeconds / 0.003f);
    meter.release60ms = std::exp(-hopSeconds / 0.06f);
    meter.release20ms = std::exp(-hopSeconds / 0.02f);
    meter.smooth60ms = std::exp(-hopSeconds / 0.06f);
    for (int i = 0; i < AutomixMeter::bandCount; ++i)
        meter.bandWeights[static_cast<std::size_t>(i)] =
            static_cast<float>(0.15 * std::pow(80.0, (i + 0.5) / AutomixMeter::bandCount));
    meter.minimumRing.fill(1e30f);
}

void addLevelDifference(float decay, float weight, LevelHistogram& histogram, float differenceDb) noexcept
{
    for (auto& b : histogram.bins)
        b *= decay;
    if (! std::isfinite(differenceDb))
        return;
    // The upper limit keeps i + 1 inside the 32 bins. A difference of 6 dB gives 17.5, so bins 17
    // and 18 get half the weight each.
    const float p = std::clamp(differenceDb / 4.0f + 16.0f, 0.0f, 30.99f);
    const int i = static_cast<int>(p);
    const float f = p - static_cast<float>(i);
    histogram.bins[static_cast<std::size_t>(i)] += (1.0f - f) * weight;
    histogram.bins[static_cast<std::size_t>(i + 1)] += f * weight;
}

void updatePeerStats(PeerStats& stats, const LinkRecord& peer, const LinkRecord& own, const AutomixMeter& meter) noexcept
{
    if (stats.peerId != peer.engineId)
    {
        clearPeerStats(stats);
        stats.peerId = peer.engineId;
    }

    const float fall = heldFallDbPerSecond * meter.hopSeconds;
    // Runs on every hop, ahead of the returns below, so a peer's peak between two histogram steps
    // still counts.
    for (int j = 0; j < PeerStats::histogramCount; ++j)
    {
        auto& held = stats.heldDb[static_cast<std::size_t>(j)];
        held = std::max(held - fall, peer.levels.values[linkLevel::bandLevelDb + j]);
    }

    if (meter.hopCounter % updateEveryHops != 0)
        return;

    const auto& p = peer.levels.values;
    const auto& o = own.levels.values;
    const float activity = std::max(p[linkLevel::slowLevelDb] - p[linkLevel::floorDb],
                                    o[linkLevel::slowLevelDb] - o[linkLevel::floorDb]);
    if (! (activity > activityDb))
        return;

    // One step stands for eight hops, so the bins hold seconds; nothing is forgotten while the
    // activity test fails.
    const float w = static_cast<float>(updateEveryHops) * meter.hopSeconds;
    const float d = 1.0f - w / memorySeconds;
    stats.weight = w + d * stats.weight;

    constexpr int broadband = linkLevel::bandLevelCount - 1;
    addLevelDifference(d, w, stats.histograms[0], o[broadband] - stats.heldDb[broadband]);
    for (int j = 0; j < broadband; ++j)
        addLevelDifference(d, w, stats.histograms[static_cast<std::size_t>(j + 1)],
                           o[j] - stats.heldDb[static_cast<std::size_t>(j)]);

    // The nine histograms take turns, each due once in 72 hops; a turn that falls in a pause is
    // skipped.
    const int refreshed = (meter.hopCounter / updateEveryHops) % PeerStats::histogramCount;
    refreshPercentiles(stats.histograms[static_cast<std::size_t>(refreshed)]);
}
} // namespace quillane
