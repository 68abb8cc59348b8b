#pragma once

// A microphone in front of its own PA: the processing under test sits between
// the microphone and the PA amplifier, the PA plays into a room, and the room
// brings the sound back to the microphone. The processing is a per-sample
// callback, so anything from one stage to a whole engine can be put in the
// loop. The search finds the highest PA gain at which the loop stays stable
// for a talker; with the processing and without it, the difference is the
// added stable gain.

#include "CleaningSignals.h"
#include "dsp/FftPlan.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quillane::bench
{
// One sample in, one sample out, with state of its own.
using SampleProcessor = std::function<float(float)>;
// Builds fresh processing (prepared, reset) for each run.
using ProcessorFactory = std::function<SampleProcessor()>;

// The acoustic path from the PA amplifier's input to the microphone: flight
// delay, the PA's band-pass and tone, the room. Scaled so that its largest
// gain over frequency is 1 (0 dB): a PA gain of 0 dB puts the loop at the
// stability edge of its strongest frequency when nothing is in the loop.
struct FeedbackRoom
{
    std::string name;
    std::vector<float> response;
    int32_t delaySamples = 0;
};

namespace detail
{
struct Biquad
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
    double process(double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

inline Biquad highPass(double hz, double q)
{
    const double w = 2.0 * std::numbers::pi * hz / measureRate, c = std::cos(w), alpha = std::sin(w) / (2.0 * q), a0 = 1.0 + alpha;
    return { (1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0 };
}

inline Biquad lowPass(double hz, double q)
{
    const double w = 2.0 * std::numbers::pi * hz / measureRate, c = std::cos(w), alpha = std::sin(w) / (2.0 * q), a0 = 1.0 + alpha;
    return { (1.0 - c) / 2.0 / a0, (1.0 - c) / a0, (1.0 - c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0 };
}

inline Biquad peaking(double hz, double q, double gainDb)
{
    const double a = std::pow(10.0, gainDb / 40.0), w = 2.0 * std::numbers::pi * hz / measureRate;
    const double alpha = std::sin(w) / (2.0 * q), a0 = 1.0 + alpha / a;
    return { (1.0 + alpha * a) / a0, -2.0 * std::cos(w) / a0, (1.0 - alpha * a) / a0, -2.0 * std::cos(w) / a0, (1.0 - alpha / a) / a0 };
}
} // namespace detail

// A room from a synthetic impulse response (direct sound and a decaying
// diffuse tail), the flight delay (at least the convolver's block, 5.3 ms)
// and a PA tone: a 100 Hz high-pass, a 9 kHz low-pass and one peaking band
// (0 dB for a flat PA).
inline FeedbackRoom makeFeedbackRoom(std::string name, double delayMs, double t60Seconds, double reverbToDirectDb, double toneHz,
                                     double toneDb, unsigned seed)
{
    const std::vector<float> room = synthesiseRoom(t60Seconds, reverbToDirectDb, seed);
    FeedbackRoom r;
    r.name = std::move(name);
    r.delaySamples = std::max<int32_t>(256, static_cast<int32_t>(std::lround(delayMs * 1e-3 * measureRate)));
    r.response.assign(static_cast<std::size_t>(r.delaySamples) + room.size(), 0.0f);
    detail::Biquad filters[4] = { detail::highPass(100.0, 0.7071), detail::highPass(100.0, 0.7071), detail::lowPass(9000.0, 0.7071),
                                  detail::peaking(toneHz, 1.4, toneDb) };
    for (std::size_t n = 0; n < room.size(); ++n)
    {
        double x = room[n];
        for (auto& f : filters)
            x = f.process(x);
        r.response[static_cast<std::size_t>(r.delaySamples) + n] = static_cast<float>(x);
    }

    // Largest gain over frequency on a fine grid.
    int order = 1;
    while ((std::size_t { 1 } << order) < 4 * r.response.size())
        ++order;
    const std::size_t size = std::size_t { 1 } << order;
    FftPlan plan(order);
    std::vector<float> spectrum(size + 2, 0.0f);
    std::copy(r.response.begin(), r.response.end(), spectrum.begin());
    plan.forward(spectrum.data());
    double peak = 0.0;
    for (std::size_t k = 0; k <= size / 2; ++k)
        peak = std::max(peak, std::hypot(static_cast<double>(spectrum[2 * k]), static_cast<double>(spectrum[2 * k + 1])));
    for (float& tap : r.response)
        tap = static_cast<float>(tap / peak);
    return r;
}

// The room's return, block by block: a uniformly partitioned overlap-save
// convolution. Its block is no longer than the flight delay, so the return
// of a block depends only on what the PA played before it.
class RoomConvolver
{
public:
    static constexpr int32_t block = 256;

    explicit RoomConvolver(const FeedbackRoom& room) : plan(9)
    {
        partitions = static_cast<int32_t>((room.response.size() + block - 1) / block);
        responseSpectra.assign(static_cast<std::size_t>(partitions) * bins, {});
        std::vector<float> buffer(2 * size, 0.0f);
        for (int32_t p = 0; p < partitions; ++p)
        {
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            for (int32_t i = 0; i < block; ++i)
            {
                const std::size_t n = static_cast<std::size_t>(p * block + i);
                buffer[static_cast<std::size_t>(i)] = n < room.response.size() ? room.response[n] : 0.0f;
            }
            plan.forward(buffer.data());
            for (int32_t k = 0; k < bins; ++k)
                responseSpectra[static_cast<std::size_t>(p * bins + k)] = { buffer[static_cast<std::size_t>(2 * k)], buffer[static_cast<std::size_t>(2 * k + 1)] };
        }
        inputSpectra.assign(static_cast<std::size_t>(partitions) * bins, {});
        frame.assign(2 * size, 0.0f);
        work.assign(2 * size, 0.0f);
        sum.assign(static_cast<std::size_t>(bins), {});
    }

    // The return for the block about to be played (before push()).
    void returnBlock(float* out)
    {
        std::fill(sum.begin(), sum.end(), std::complex<float> {});
        // Partition 0 is silent (the flight delay); partition p meets the
        // frame pushed p - 1 blocks ago.
        for (int32_t p = 1; p < partitions; ++p)
        {
            const int32_t slot = ((newest - (p - 1)) % partitions + partitions) % partitions;
            const auto* h = responseSpectra.data() + static_cast<std::size_t>(p * bins);
            const auto* x = inputSpectra.data() + static_cast<std::size_t>(slot * bins);
            for (int32_t k = 0; k < bins; ++k)
                sum[static_cast<std::size_t>(k)] += h[k] * x[k];
        }
        for (int32_t k = 0; k < bins; ++k)
        {
            work[static_cast<std::size_t>(2 * k)] = sum[static_cast<std::size_t>(k)].real();
            work[static_cast<std::size_t>(2 * k + 1)] = sum[static_cast<std::size_t>(k)].imag();
        }
        plan.inverse(work.data());
        std::copy(work.begin() + block, work.begin() + 2 * block, out);
    }

    // What the PA played in this block.
    void push(const float* played)
    {
        std::copy(frame.begin() + block, frame.begin() + 2 * block, frame.begin());
        std::copy(played, played + block, frame.begin() + block);
        std::copy(frame.begin(), frame.begin() + size, work.begin());
        plan.forward(work.data());
        newest = (newest + 1) % partitions;
        auto* x = inputSpectra.data() + static_cast<std::size_t>(newest * bins);
        for (int32_t k = 0; k < bins; ++k)
            x[k] = { work[static_cast<std::size_t>(2 * k)], work[static_cast<std::size_t>(2 * k + 1)] };
    }

private:
    static constexpr int32_t size = 2 * block;
    static constexpr int32_t bins = block + 1;
    FftPlan plan;
    int32_t partitions = 1;
    int32_t newest = 0;
    std::vector<std::complex<float>> responseSpectra;
    std::vector<std::complex<float>> inputSpectra;
    std::vector<float> frame;
    std::vector<float> work;
    std::vector<std::complex<float>> sum;
};

struct LoopOutcome
{
    bool stable = false;
    double worstReturnOverVoiceDb = 0.0; // loudest 50 ms of the room's return in the judged part
    double voiceLevelChangeDb = 0.0;     // the processing's effect on the dry voice afterwards
};

// What the microphone hears besides the talker: the stage's own steady noise
// (air handling, audience, backline), pink, this many dB under the talker's
// speaking level. A real loop is never fed by digital silence: above the
// stability edge it rings up out of this noise in the talker's pauses too.
// Infinity: no noise (the talker alone).
inline constexpr double noStageNoise = std::numeric_limits<double>::infinity();

// One microphone loop kept closed over any number of stretches, with the
// processing's state carried from one to the next: the take (and the stage
// noise) play on in a circle. The PA clips at full scale, as a real amplifier
// would, so a runaway loop stays finite.
class ClosedLoop
{
public:
    ClosedLoop(const ProcessorFactory& factory, const FeedbackRoom& room, const VoiceTake& take,
               double noiseBelowVoiceDb = noStageNoise)
        : process(factory()), convolver(room), voice(take),
          length(take.samples.size() / RoomConvolver::block * RoomConvolver::block)
    {
        if (std::isfinite(noiseBelowVoiceDb))
            noise = synthesisePinkNoise(take.samples.size(), take.activeRms * std::pow(10.0, -noiseBelowVoiceDb / 20.0), 77);
    }

    // Runs `blocks` convolver blocks at a PA gain; the loudest 50 ms of the
    // room's return from block `judgedFrom` on, as RMS (0 when none is judged).
    // `finite` turns false when the processing put out a non-number.
    double run(double gainDb, std::size_t blocks, std::size_t judgedFrom, bool& finite)
    {
        const float gain = static_cast<float>(std::pow(10.0, gainDb / 20.0));
        const std::size_t window = static_cast<std::size_t>(0.05 * measureRate);
        double worst = 0.0, windowEnergy = 0.0;
        std::size_t inWindow = 0;
        for (std::size_t b = 0; b < blocks; ++b)
        {
            convolver.returnBlock(returned.data());
            for (int32_t i = 0; i < RoomConvolver::block; ++i)
            {
                const std::size_t n = (position + static_cast<std::size_t>(i)) % length;
                const float mic = voice.samples[n] + (noise.empty() ? 0.0f : noise[n]) + returned[static_cast<std::size_t>(i)];
                const float out = process(mic);
                finite = finite && std::isfinite(out);
                played[static_cast<std::size_t>(i)] = std::clamp(gain * (std::isfinite(out) ? out : 0.0f), -1.0f, 1.0f);
                if (b >= judgedFrom)
                {
                    windowEnergy += static_cast<double>(returned[static_cast<std::size_t>(i)]) * returned[static_cast<std::size_t>(i)];
                    if (++inWindow == window)
                    {
                        worst = std::max(worst, std::sqrt(windowEnergy / static_cast<double>(window)));
                        windowEnergy = 0.0;
                        inWindow = 0;
                    }
                }
            }
            convolver.push(played.data());
            position = (position + RoomConvolver::block) % length;
        }
        return worst;
    }

    // The first seconds of the dry take through the processing with the loop
    // open: its level change on the voice as the loop left it, in dB.
    double voiceLevelChangeDb(double probeSeconds)
    {
        double in = 0.0, out = 0.0;
        const std::size_t probe = std::min(length, static_cast<std::size_t>(probeSeconds * measureRate));
        for (std::size_t n = 0; n < probe; ++n)
        {
            const float x = voice.samples[n];
            const float y = process(x);
            in += static_cast<double>(x) * x;
            out += static_cast<double>(y) * y;
        }
        return 10.0 * std::log10((out + 1e-30) / (in + 1e-30));
    }

    std::size_t takeBlocks() const { return length / RoomConvolver::block; }

private:
    SampleProcessor process;
    RoomConvolver convolver;
    const VoiceTake& voice;
    std::vector<float> noise;
    std::size_t length;
    std::size_t position = 0;
    std::vector<float> returned = std::vector<float>(RoomConvolver::block);
    std::vector<float> played = std::vector<float>(RoomConvolver::block);
};

// A loop stands unstable when some 50 ms of the room's return stand 6 dB or
// more above the talker's speaking level.
inline double unstableReturnRms(const VoiceTake& take)
{
    return take.activeRms * std::pow(10.0, 6.0 / 20.0);
}

// One run at a PA gain from fresh processing: the take as the talker, the loop
// closed for its whole length, judged on its second half. Afterwards the first
// seconds of the take go through the same processing with the loop open.
// `beforeProbe`, when given, is called between the loop and the probe.
inline LoopOutcome runClosedLoop(const ProcessorFactory& factory, const FeedbackRoom& room, const VoiceTake& take, double gainDb,
                                 double probeSeconds = 3.0, const std::function<void()>& beforeProbe = {},
                                 double noiseBelowVoiceDb = noStageNoise)
{
    ClosedLoop loop(factory, room, take, noiseBelowVoiceDb);
    bool finite = true;
    const double worst = loop.run(gainDb, loop.takeBlocks(), (loop.takeBlocks() + 1) / 2, finite);
    LoopOutcome outcome;
    outcome.worstReturnOverVoiceDb = 20.0 * std::log10(std::max(worst, 1e-12) / take.activeRms);
    outcome.stable = finite && worst < unstableReturnRms(take);
    if (beforeProbe)
        beforeProbe();
    outcome.voiceLevelChangeDb = loop.voiceLevelChangeDb(probeSeconds);
    return outcome;
}

struct StableGain
{
    double gainDb = -std::numeric_limits<double>::infinity();
    LoopOutcome atGain;
};

// The highest stable PA gain, every run from fresh processing (a cold start
// at that gain): 1 dB steps up from `fromDb` to the first unstable gain, then
// two halvings (0.25 dB resolution). Stability is taken to fall with gain.
inline StableGain findMaxStableGain(const ProcessorFactory& factory, const FeedbackRoom& room, const VoiceTake& take,
                                    double fromDb = -6.0, double toDb = 24.0, double noiseBelowVoiceDb = noStageNoise)
{
    const auto run = [&](double g) { return runClosedLoop(factory, room, take, g, 3.0, {}, noiseBelowVoiceDb); };
    StableGain best;
    LoopOutcome outcome = run(fromDb);
    if (!outcome.stable)
        return best;
    best = { fromDb, outcome };
    double unstable = toDb + 1.0;
    for (double g = fromDb + 1.0; g <= toDb; g += 1.0)
    {
        outcome = run(g);
        if (!outcome.stable)
        {
            unstable = g;
            break;
        }
        best = { g, outcome };
    }
    if (unstable > toDb)
        return best;
    for (int i = 0; i < 2; ++i)
    {
        const double mid = 0.5 * (best.gainDb + unstable);
        outcome = run(mid);
        if (outcome.stable)
            best = { mid, outcome };
        else
            unstable = mid;
    }
    return best;
}

// How a loop is brought up on a real stage: the processing runs all along
// while the PA gain is raised in small steps, each held for a while (a sound
// check), so whatever the processing learnt from a howl at one gain it still
// holds at the next. A step is stable when the second half of its stretch has
// no howl (the criterion of runClosedLoop): a howl that the processing catches
// in the first half of a step counts as caught. The result is the last stable
// step before the first unstable one. The voice level change is measured on a
// second, identical ramp stopped at that gain (the processing is
// deterministic), so that the probe does not disturb the search.
struct RampSettings
{
    double fromDb = -2.0;
    double toDb = 24.0;
    double stepDb = 0.5;
    double stepSeconds = 5.0;
    double noiseBelowVoiceDb = noStageNoise;
};

inline StableGain findMaxStableGainRamped(const ProcessorFactory& factory, const FeedbackRoom& room, const VoiceTake& take,
                                          const RampSettings& ramp, double probeSeconds = 3.0,
                                          const std::function<void()>& beforeProbe = {})
{
    const std::size_t blocks = static_cast<std::size_t>(ramp.stepSeconds * measureRate / RoomConvolver::block);
    const auto climb = [&](ClosedLoop& loop, double untilDb, double* worstAtLast) {
        bool finite = true;
        double g = ramp.fromDb;
        double lastStable = -std::numeric_limits<double>::infinity();
        for (; g <= untilDb + 1e-9; g += ramp.stepDb)
        {
            const double worst = loop.run(g, blocks, blocks / 2, finite);
            if (!finite || worst >= unstableReturnRms(take))
                break;
            lastStable = g;
            if (worstAtLast != nullptr)
                *worstAtLast = worst;
        }
        return lastStable;
    };

    StableGain best;
    double worst = 0.0;
    {
        ClosedLoop loop(factory, room, take, ramp.noiseBelowVoiceDb);
        best.gainDb = climb(loop, ramp.toDb, &worst);
    }
    if (!std::isfinite(best.gainDb))
        return best;
    ClosedLoop again(factory, room, take, ramp.noiseBelowVoiceDb);
    // The processing is deterministic, so the second ramp must hold to the
    // same gain; if it does not, the voice figure is not at that gain.
    best.atGain.stable = climb(again, best.gainDb, nullptr) >= best.gainDb;
    best.atGain.worstReturnOverVoiceDb = 20.0 * std::log10(std::max(worst, 1e-12) / take.activeRms);
    if (beforeProbe)
        beforeProbe();
    best.atGain.voiceLevelChangeDb = again.voiceLevelChangeDb(probeSeconds);
    return best;
}
} // namespace quillane::bench
