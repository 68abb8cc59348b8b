/*
 * Turns per-bin cut depths into a small set of recursive peaking cuts and runs them on one or two
 * channels. Each chunk first drops every slot's target to 0, then reduces the bins to a few
 * candidates, and a slot that finds its candidate again gets its target back. Depths then ramp
 * towards the targets, coefficients are recomputed from the ramped depths, and the filters run
 * last, so a notch that lost its cut fades out.
 */
#include "engine/stages/NotchBank.h"

#include "dsp/EngineSettings.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillane
{
namespace
{
constexpr float minimumCutDb = 0.3f;
constexpr float matchRangeHz = 30.0f;
constexpr float rampDbPerSecond = 30.0f;
constexpr float releasedDb = 0.05f;
constexpr double stateFloor = 1e-30;

// Transposed direct form II with the coefficients fixed for the whole piece. The two state values
// carry over between chunks, separately for each channel.
void filterChannel(NotchSlot& s, int channel, float* samples, int count) noexcept
{
    double s1 = s.state[channel][0];
    double s2 = s.state[channel][1];
    for (int i = 0; i < count; ++i)
    {
        const double x = samples[i];
        const double y = s.b0 * x + s1;
        s1 = s.b1 * x - s.a1 * y + s2;
        s2 = s.b2 * x - s.a2 * y;
        samples[i] = static_cast<float>(y);
    }
    s.state[channel][0] = s1;
    s.state[channel][1] = s2;
}
} // namespace

void refreshNotchBankConfig(NotchBankConfig& config, const EngineSettings& settings) noexcept
{
    config.engineActive = settings.engineActive;
    config.minQ = settings.notchBankMinQ;
    config.bandwidthHz = settings.notchBankBandwidthHz;
    config.useResidual = settings.notchBankAlt != 0 ? 1 : 0;
    config.ringNotchSource = settings.ringNotchSource;
}

void NotchBank::reset() noexcept
{
    slot.fill(NotchSlot {});
}

// Each run of adjacent bins at 0.3 dB or more yields one candidate, taken at its deepest bin: cuts
// of 1, 4 and 2 dB in a row give a single 4 dB notch.
int NotchBank::collectCandidates(std::array<Candidate, slotCount>& found, const NotchBankConfig& config,
                                 const NotchBankCandidates& in) const noexcept
{
    const bool useResidual = config.useResidual != 0 && in.residualDepth != nullptr && in.howlHz != nullptr;
    const bool useRingout = config.ringNotchSource > 0.0f && in.maxRingoutDepth >= minimumCutDb
        && in.ringoutDepth != nullptr && in.ringoutHz != nullptr;
    if (!useResidual && !useRingout)
        return 0;

    int count = 0;
    auto keep = [&](const Candidate& c) {
        if (count < slotCount)
        {
            found[count++] = c;
            return;
        }
        // With all places taken, a new run must be deeper than the shallowest one kept to replace
        // it.
        int smallest = 0;
        for (int i = 1; i < slotCount; ++i)
            if (found[i].depth < found[smallest].depth)
                smallest = i;
        if (c.depth > found[smallest].depth)
            found[smallest] = c;
    };

    bool inRun = false;
    Candidate best {};
    for (int k = 2; k <= in.numBins - 3; ++k)
    {
        const float residual = useResidual ? in.residualDepth[k] : 0.0f;
        const float ringout = useRingout ? in.ringoutDepth[k] : 0.0f;
        const float cut = std::max(residual, ringout);
        if (cut >= minimumCutDb)
        {
            // A source that is not in use contributes 0, so its possibly null frequency array is
            // never read here; a tie takes the ring-out frequency.
            if (!inRun || cut > best.depth)
                best = { residual > ringout ? in.howlHz[k] : in.ringoutHz[k], cut };
            inRun = true;
        }
        else if (inRun)
        {
            keep(best);
            inRun = false;
        }
    }
    // A run that reaches the last scanned bin has no shallower bin after it to close it.
    if (inRun)
        keep(best);
    return count;
}

void NotchBank::assign(const Candidate& candidate) noexcept
{
    for (NotchSlot& s : slot)
    {
        // A target of 0 marks a slot not yet claimed in this chunk, since candidates are at least
        // 0.3 dB deep. Slots still fading out match too.
        if (s.active && s.targetDepth == 0.0f && std::fabs(s.frequency - candidate.frequency) <= matchRangeHz)
        {
            s.targetDepth = candidate.depth;
            // Moves a fifth of the way, so a slot at 1000 Hz with a candidate at 1020 Hz goes to
            // 1004 Hz.
            s.frequency += 0.2f * (candidate.frequency - s.frequency);
            return;
        }
    }
    // When no slot is free the candidate is dropped for this chunk.
    for (NotchSlot& s : slot)
    {
        if (!s.active)
        {
            s.active = 1;
            s.frequency = candidate.frequency;
            s.depth = 0.0f;
            s.targetDepth = candidate.depth;
            s.state = {};
            return;
        }
    }
}

void NotchBank::design(NotchSlot& s, double sampleRate, const NotchBankConfig& config) noexcept
{
    const double frequency = s.frequency;
    // The gain at the centre is a squared: 12 dB gives a = 0.501 and a gain of 0.251. At 0 dB a is
    // 1 and the filter passes the signal unchanged.
    const double a = std::pow(10.0, -static_cast<double>(s.depth) / 40.0);
    const double w0 = 2.0 * std::numbers::pi * std::min(0.45 * sampleRate, std::max(20.0, frequency)) / sampleRate;
    // At 60 Hz bandwidth, 3000 Hz gives a Q of 50; low frequencies fall back to minQ.
    const double q = std::max(frequency / std::max(static_cast<double>(config.bandwidthHz), 5.0),
                              static_cast<double>(config.minQ));
    const double alpha = std::sin(w0) / (2.0 * q);
    const double norm = 1.0 + alpha / a;
    s.b0 = (1.0 + alpha * a) / norm;
    s.b1 = -2.0 * std::cos(w0) / norm;
    s.a1 = s.b1;
    s.b2 = (1.0 - alpha * a) / norm;
    s.a2 = (1.0 - alpha / a) / norm;
}

void NotchBank::processChunk(float* ch0, float* ch1, int count, double sampleRate, const NotchBankConfig& config,
                             const NotchBankCandidates& candidates) noexcept
{
    if (!isOn(config))
        return;

    for (NotchSlot& s : slot)
        s.targetDepth = 0.0f;

    if (config.engineActive > 0.0f)
    {
        std::array<Candidate, slotCount> found {};
        const int n = collectCandidates(found, config, candidates);
        for (int i = 0; i < n; ++i)
            assign(found[i]);
    }

    // 480 samples at 48 kHz allow a change of 0.3 dB.
    const float step = static_cast<float>(std::max(count, 0) / sampleRate * rampDbPerSecond);
    for (NotchSlot& s : slot)
    {
        if (!s.active)
            continue;
        if (s.depth < s.targetDepth)
            s.depth = std::min(s.targetDepth, s.depth + step);
        else
            s.depth = std::max(s.targetDepth, s.depth - step);
        if (s.targetDepth <= 0.0f && s.depth < releasedDb)
        {
            s.active = 0;
            continue;
        }
        design(s, sampleRate, config);
    }

    if (count > 0)
    {
        for (NotchSlot& s : slot)
            if (s.active)
                filterChannel(s, 0, ch0, count);
        if (ch1 != nullptr)
            for (NotchSlot& s : slot)
                if (s.active)
                    filterChannel(s, 1, ch1, count);
    }
    // Decaying states are set to 0 before they can reach denormal values, which are slow on many
    // processors.
    for (NotchSlot& s : slot)
        for (auto& channel : s.state)
            for (double& v : channel)
                if (std::fabs(v) < stateFloor)
                    v = 0.0;
}
} // namespace quillane
