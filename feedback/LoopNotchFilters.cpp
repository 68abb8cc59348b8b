// The notch side of a loop-notch analyser: per-frame slot ramps, hold and
// release, the (dormant) trial segments, the peaking-biquad design and the
// in-place application to the full-rate output.
#include "feedback/LoopNotchAnalyser.h"

#include "feedback/TruncateToInt.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
constexpr double pi = 3.14159265358979323846;

inline std::size_t at(int32_t index) noexcept
{
    return static_cast<std::size_t>(index);
}

inline double flushTiny(double state) noexcept
{
    // Tiny states only cost denormal arithmetic; a state that turned
    // non-finite would keep the filter silent or noisy for good.
    return std::fabs(state) < 1e-30 || !std::isfinite(state) ? 0.0 : state;
}
} // namespace

LoopNotchCoefficients designLoopNotch(double freqHz, double depthDb, double bandwidthHz, double sampleRate) noexcept
{
    // The centre gain works out as a squared, or 10^(-depthDb / 20): a depth of 12 dB gives a =
    // 0.501 and a gain of 0.251 at the notch, while the gain far from it stays 1.
    const double a = std::pow(10.0, -depthDb / 40.0);
    const double f = freqHz > 0.45 * sampleRate ? 0.45 * sampleRate : std::max(20.0, freqHz);
    const double w0 = 2.0 * pi * f / sampleRate;
    // Q follows the line's own frequency; a frequency at or below 0 (never
    // produced by the detection) takes the design frequency instead.
    const double q = (freqHz > 0.0 ? freqHz : f) / std::max(2.0, bandwidthHz);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha / a;
    LoopNotchCoefficients c;
    c.b0 = (1.0 + alpha * a) / a0;
    c.b1 = -2.0 * std::cos(w0) / a0;
    c.b2 = (1.0 - alpha * a) / a0;
    c.a1 = c.b1;
    c.a2 = (1.0 - alpha / a) / a0;
    return c;
}

void LoopNotchAnalyser::designNotch(LoopNotch& slot) const noexcept
{
    const LoopNotchCoefficients c = designLoopNotch(slot.freqHz, slot.appliedDb, config.bandwidthHz, fullRate);
    slot.b0 = c.b0;
    slot.b1 = c.b1;
    slot.b2 = c.b2;
    slot.a1 = c.a1;
    slot.a2 = c.a2;
}

void LoopNotchAnalyser::updateSlots(float dt) noexcept
{
    const LoopNotchConfig& c = config;
    // Activity scales every notch depth between the floor and full depth: a floor of 0.4 with
    // activity 0.5 gives 0.7, so a 10 dB target is applied as 7 dB. A floor of 1 or more ignores
    // activity.
    const float g = c.activityFloor >= 1.0f ? 1.0f : c.activityFloor + (1.0f - c.activityFloor) * std::clamp(activity, 0.0f, 1.0f);
    // Rebuilt on each call; unless a slot below reaches 0.05 dB it stays 0 and applyNotches
    // returns at once.
    notchesOn = 0;

    for (auto& slot : slots)
    {
        if (slot.active != 1)
            continue;
        // Runs before the depth logic because it can move the slot to held or releasing, and the
        // branches below must see the new state in the same call.
        if (slot.state == LoopNotch::trial)
            runTrial(slot, dt);

        if (slot.stepLeft > 0.0f)
            slot.stepLeft -= dt;

        // The first trial segment judges the line with the notch out, so the depth is driven to 0
        // while targetDb is kept for the probe that follows.
        const bool listening = slot.state == LoopNotch::trial && slot.trialSegment == 1;
        float effective = 0.0f;
        if (slot.state == LoopNotch::releasing)
        {
            slot.targetDb = 0.0f;
        }
        else
        {
            // The target starts to fall only once the hold has run out; at 3 dB per second and a
            // dt of 0.01 s it then loses 0.03 dB a call.
            if (slot.holdLeft > 0.0f)
                slot.holdLeft -= dt;
            else
                slot.targetDb = std::max(0.0f, slot.targetDb - c.releaseDbPerSec * dt);
            effective = listening ? 0.0f : slot.targetDb * g;
        }

        if (effective > slot.appliedDb)
        {
            const float up = slot.state == LoopNotch::trial ? c.trialRampDbPerSec : c.rampUpDbPerSec;
            slot.appliedDb = std::min(effective, slot.appliedDb + up * dt);
        }
        else
        {
            const bool notched = slot.state != LoopNotch::releasing && !listening;
            // A notch still in use sinks at the release rate, but no slower than 10 dB per second.
            // A releasing or listening one leaves at 100, so 12 dB is gone in about 0.12 s.
            const float down = notched ? std::max(10.0f, c.releaseDbPerSec) : 100.0f;
            slot.appliedDb = std::max(effective, slot.appliedDb - down * dt);
        }

        if (slot.appliedDb >= 0.05f)
        {
            notchesOn = 1;
            designNotch(slot);
        }
        else if (slot.state != LoopNotch::trial && slot.targetDb <= 0.0f)
        {
            clearSlot(slot);
        }
    }
}

// Judges a slot in two segments. With the notch out, the line must show in enough usable frames;
// with the notch in, it must mostly vanish. Passing both makes the slot held, and failing either
// releases it and remembers the frequency.
void LoopNotchAnalyser::runTrial(LoopNotch& slot, float dt) noexcept
{
    const LoopNotchConfig& c = config;
    slot.segmentTime += dt;

    const int32_t b = roundToInt32(slot.freqHz / frameBinHz);
    // Frames before the settle time are ignored so the previous notch depth can fade. The bin
    // margin keeps the reads up to b - 8 and b + 8 inside the analysed range.
    if (slot.segmentTime >= c.trialSettleSeconds && lowBin + 9 < b && b < highBin - 9)
    {
        // Averages ten bins, 4 to 8 away on each side, leaving out the line and its nearest
        // neighbours. The frame counts only if this surrounding level is more than 10 dB above the
        // floor, so silence is not taken for a vanished line.
        float around = 0.0f;
        for (int32_t j = 4; j <= 8; ++j)
            around += binLevelDb[at(b - j)] + binLevelDb[at(b + j)];
        if (around / 10.0f > floorDb[at(b)] + 10.0f)
        {
            slot.lineFrames += 1.0f;
            const bool present = slot.trialSegment == 1
                                     ? std::max({ peakProm[at(b - 1)], peakProm[at(b)], peakProm[at(b + 1)] }) >= c.linePromDb
                                     : std::max({ lineProm[at(b - 1)], lineProm[at(b)], lineProm[at(b + 1)] }) >= 0.0f;
            if (present)
                slot.hits += 1.0f;
        }
    }

    const float length = slot.trialSegment == 1 ? c.listenJudgeSeconds : c.probeJudgeSeconds;
    if (slot.segmentTime < length)
        return;

    if (slot.lineFrames >= c.trialMinFrames)
    {
        const float ratio = slot.hits / std::max(1.0f, slot.lineFrames);
        // The test flips between segments: 8 hits in 10 frames passes a listening minimum of 0.7,
        // yet fails a probe maximum of 0.3.
        const bool pass = slot.trialSegment == 1 ? ratio >= c.listenMinHitRatio : ratio <= c.probeMaxHitRatio;
        if (pass)
        {
            if (slot.trialSegment == 2)
            {
                slot.state = LoopNotch::held;
            }
            else
            {
                // The counters restart so that frames heard without the notch do not weigh on the
                // probe's ratio.
                slot.trialSegment += 1;
                slot.segmentTime = 0.0f;
                slot.lineFrames = 0.0f;
                slot.hits = 0.0f;
            }
        }
        else
        {
            rememberFrequency(slot.freqHz);
            slot.state = LoopNotch::releasing;
            slot.targetDb = 0.0f;
            slot.holdLeft = 0.0f;
        }
    }
    else if (slot.segmentTime >= 3.0f * length)
    {
        // Too few usable frames to judge: let the slot go, remember nothing.
        slot.state = LoopNotch::releasing;
        slot.targetDb = 0.0f;
        slot.holdLeft = 0.0f;
    }
}

void LoopNotchAnalyser::rememberFrequency(float hz) noexcept
{
    // Two frequencies count as the same within 1 %, but at least 4 Hz: 10 Hz at 1000 Hz, 4 Hz
    // anywhere below 400 Hz.
    const float reach = std::max(4.0f, 0.01f * hz);
    NoLoopMemory* memory = nullptr;
    for (auto& m : memories)
    {
        if (m.timeLeft > 0.0f && std::fabs(m.freqHz - hz) < reach)
        {
            memory = &m;
            // A repeat while the entry still has time left doubles the wait, up to 600 s: 30, 60,
            // 120 and so on. An expired entry does not match, so its frequency starts again from
            // the configured backoff.
            memory->backoff = std::min(600.0f, 2.0f * memory->backoff);
            break;
        }
    }
    if (memory == nullptr)
    {
        // With no match, the entry with the least time left is overwritten, so the longest waits
        // survive.
        memory = &memories[0];
        for (auto& m : memories)
            if (m.timeLeft < memory->timeLeft)
                memory = &m;
        memory->backoff = config.memoryBackoffSeconds;
    }
    memory->freqHz = hz;
    memory->timeLeft = memory->backoff;
}

void LoopNotchAnalyser::applyNotches(float* channel0, float* channel1, int32_t count) noexcept
{
    if (notchesOn != 1)
        return;

    float* channels[2] = { channel0, channel1 };
    for (int32_t ch = 0; ch < 2; ++ch)
    {
        float* samples = channels[ch];
        if (samples == nullptr)
            continue;
        // Active slots run in series, each filtering the previous one's output in place. Filter
        // state is kept per slot and channel, so the two channels never mix.
        for (auto& slot : slots)
        {
            if (slot.active != 1)
                continue;
            double z1 = slot.z1[ch];
            double z2 = slot.z2[ch];
            const double b0 = slot.b0, b1 = slot.b1, b2 = slot.b2, a1 = slot.a1, a2 = slot.a2;
            for (int32_t i = 0; i < count; ++i)
            {
                const double x = samples[i];
                // Transposed direct form II: z1 must be updated before z2, since it needs the old
                // z2. The state is held in double precision although the samples are float.
                const double y = b0 * x + z1;
                samples[i] = static_cast<float>(y);
                z1 = b1 * x - a1 * y + z2;
                z2 = b2 * x - a2 * y;
            }
            slot.z1[ch] = flushTiny(z1);
            slot.z2[ch] = flushTiny(z2);
        }
    }
}
} // namespace quillane
