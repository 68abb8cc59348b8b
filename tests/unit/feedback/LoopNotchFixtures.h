#pragma once

// Signals and small loops for the loop-notch and canceller tests: a seeded
// noise source, a sung vowel, a feedback loop with one resonance, and the
// chunk processor's way of driving the two analysers.

#include "dsp/EngineSettings.h"
#include "engine/SettingsBuilder.h"
#include "feedback/LoopNotchAnalyser.h"
#include "feedback/LoopNotchSettings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quillane::testing
{
constexpr double pi = 3.14159265358979323846;

// xorshift64* with a Gaussian by Box-Muller: the same numbers on every build.
class SeededNoise
{
public:
    explicit SeededNoise(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}

    double uniform() noexcept
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<double>((state * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
    }

    double gaussian() noexcept
    {
        const double u1 = std::max(uniform(), 1e-300);
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * pi * u2);
    }

private:
    uint64_t state;
};

// A sung /a/ at f0 with vibrato, in syllables of 0.6 s with 0.15 s gaps:
// a glottal pulse train (impulses at the pitch period, two one-pole roll-offs)
// through three cascaded formant resonators and lip radiation, with a little
// breath noise, scaled to an RMS of -30 dBFS. An f0 of 0 whispers it: the
// same chain excited by noise alone.
inline std::vector<float> makeVowel(double sampleRate, double seconds, double f0, double vibratoHz, double vibratoDepth, uint64_t seed)
{
    const std::size_t count = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<double> voice(count);
    SeededNoise noise(seed);

    struct Resonator
    {
        double c1, c2, gain, y1 = 0.0, y2 = 0.0;
        Resonator(double hz, double bandwidth, double rate)
        {
            const double r = std::exp(-pi * bandwidth / rate);
            c1 = 2.0 * r * std::cos(2.0 * pi * hz / rate);
            c2 = -r * r;
            gain = 1.0 - c1 - c2; // unity at DC
        }
        double step(double x)
        {
            const double y = gain * x + c1 * y1 + c2 * y2;
            y2 = y1;
            y1 = y;
            return y;
        }
    };
    Resonator formants[3] = { { 700.0, 130.0, sampleRate }, { 1220.0, 70.0, sampleRate }, { 2600.0, 160.0, sampleRate } };
    const double rollOff = std::exp(-2.0 * pi * 150.0 / sampleRate);
    double g1 = 0.0, g2 = 0.0, previous = 0.0, phase = 0.0;
    for (std::size_t n = 0; n < count; ++n)
    {
        const double t = static_cast<double>(n) / sampleRate;
        const double pitch = f0 * (1.0 + vibratoDepth * std::sin(2.0 * pi * vibratoHz * t));
        phase += pitch / sampleRate;
        double pulse = 0.0;
        if (f0 <= 0.0)
            pulse = 0.05 * noise.gaussian();
        else if (phase >= 1.0)
        {
            phase -= 1.0;
            pulse = 1.0;
        }
        const double inSyllable = std::fmod(t, 0.75);
        const double gate = inSyllable > 0.6 ? 0.0 : std::min({ 1.0, inSyllable / 0.03, (0.6 - inSyllable) / 0.03 });
        g1 = rollOff * g1 + (1.0 - rollOff) * pulse * gate;
        g2 = rollOff * g2 + (1.0 - rollOff) * g1;
        double y = g2 + 0.003 * gate * noise.gaussian();
        for (auto& f : formants)
            y = f.step(y);
        voice[n] = y - previous; // lip radiation
        previous = y;
    }
    double sum = 0.0;
    for (double v : voice)
        sum += v * v;
    const double scale = std::pow(10.0, -30.0 / 20.0) / std::sqrt(sum / static_cast<double>(std::max<std::size_t>(1, count)) + 1e-30);
    std::vector<float> out(count);
    for (std::size_t n = 0; n < count; ++n)
        out[n] = static_cast<float>(scale * voice[n] + 1e-4 * noise.gaussian());
    return out;
}

// The two loop-notch analysers driven the way the chunk processor drives them:
// configuration from the built settings, then per piece (cut at the
// analysers' frame boundaries) the analysis of the input and the notches on
// the same samples.
struct LoopNotchPair
{
    LoopNotchAnalyser first { firstLoopNotchConfig() };
    LoopNotchAnalyser second { secondLoopNotchConfig() };
    EngineSettings settings {};
    bool secondOn = true;

    explicit LoopNotchPair(double sampleRate, bool ensemble = false)
    {
        ParameterValues parameters;
        parameters.group = ensemble ? 1.0f : 0.0f;
        buildEngineSettings(settings, parameters, 0);
        secondOn = settings.loopNotch2On != 0;
        first.prepare(sampleRate);
        second.prepare(sampleRate);
        second.setPeer(&first);
        second.forgetRange();
    }

    void process(float* samples, int32_t count, float activity = 0.0f)
    {
        refreshLoopNotchConfig(first, settings);
        if (secondOn)
            refreshLoopNotch2Config(second, settings);
        LoopNotchAnalyser* secondOrNull = secondOn ? &second : nullptr;
        int32_t done = 0;
        while (done < count)
        {
            const int32_t piece = loopNotchPieceLength(count - done, &first, secondOrNull);
            float* p = samples + done;
            first.takeProofFlag();
            first.analyse(p, piece, activity);
            if (secondOn)
            {
                second.takeProofFlag();
                second.analyse(p, piece, activity);
            }
            first.applyNotches(p, nullptr, piece);
            if (secondOn)
                second.applyNotches(p, nullptr, piece);
            done += piece;
        }
    }

    int activeSlots() const
    {
        int n = 0;
        for (int i = 0; i < LoopNotchAnalyser::slotCount; ++i)
            n += first.getSlot(i).active + (secondOn ? second.getSlot(i).active : 0);
        return n;
    }
};

// A feedback loop with a single resonance: what leaves the processing comes
// back after `delay` samples through a band-pass of peak gain `gain` at hz.
// With delay x hz a whole number the loop phase is 0 at hz, so a gain above 1
// howls there.
class ResonantLoop
{
public:
    ResonantLoop(double sampleRate, double hz, double q, double loopGain, int32_t delaySamples)
        : delay(delaySamples), history(static_cast<std::size_t>(delaySamples), 0.0), gain(loopGain)
    {
        const double w = 2.0 * pi * hz / sampleRate;
        const double alpha = std::sin(w) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        b0 = alpha / a0;
        b2 = -alpha / a0;
        a1 = -2.0 * std::cos(w) / a0;
        a2 = (1.0 - alpha) / a0;
    }

    // mic = source + the return of what left `delay` samples earlier (also
    // written to `returned` when given); count must not exceed the delay.
    // Then run the block through the processing and hand the result back
    // with `leave`.
    void enter(const float* source, float* mic, int32_t count, float* returned = nullptr)
    {
        for (int32_t i = 0; i < count; ++i)
        {
            const double x = history[static_cast<std::size_t>((position + i) % delay)];
            const double y = b0 * x + z1;
            z1 = -a1 * y + z2;
            z2 = b2 * x - a2 * y;
            const double back = gain * y;
            if (returned != nullptr)
                returned[i] = static_cast<float>(back);
            mic[i] = static_cast<float>(source[i] + back);
        }
    }

    void leave(const float* out, int32_t count)
    {
        for (int32_t i = 0; i < count; ++i)
            history[static_cast<std::size_t>((position + i) % delay)] = out[i];
        position = (position + count) % delay;
    }

private:
    int32_t delay;
    std::vector<double> history;
    int32_t position = 0;
    double gain;
    double b0 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double z1 = 0.0, z2 = 0.0;
};

inline double rmsDb(const float* samples, std::size_t count)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return 10.0 * std::log10(sum / static_cast<double>(std::max<std::size_t>(1, count)) + 1e-30);
}
} // namespace quillane::testing
