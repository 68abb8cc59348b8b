/*
 * Turns a script of voice segments into audio by adding up harmonics sample by sample. makeSpeech
 * and makeSinging write such scripts, and VoiceSynth::render plays one, moving through its
 * segments by elapsed time. Every 64 samples updateHarmonics recomputes the harmonic amplitudes
 * from the current pitch and the gliding formants, and render uses them until the next refresh.
 * Phase, envelopes and the random generator carry over between calls, so consecutive blocks join
 * without a break.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace quillane::test
{
// Synthetic voice for the reducer's tests: a band-limited glottal pulse train
// (harmonics falling 6 dB per octave) shaped by four formant resonances, with
// cycle-to-cycle pitch jitter, vibrato, pitch glides, syllable envelopes,
// fricative noise and a faint room noise. Deterministic for a given seed.

struct Vowel
{
    // Formant centres in Hz, paired in this order with the fixed bandwidths in updateHarmonics.
    float f1, f2, f3, f4;
};

inline constexpr Vowel vowelA { 730.0f, 1090.0f, 2440.0f, 3400.0f };
inline constexpr Vowel vowelE { 530.0f, 1840.0f, 2480.0f, 3500.0f };
inline constexpr Vowel vowelI { 270.0f, 2290.0f, 3010.0f, 3700.0f };
inline constexpr Vowel vowelO { 570.0f, 840.0f, 2410.0f, 3300.0f };
inline constexpr Vowel vowelU { 300.0f, 870.0f, 2240.0f, 3300.0f };

// One stretch of the script. level 0 with noise 0 is a pause.
struct VoiceSegment
{
    float seconds;
    // Both pitches must be above 0 even in a pause: currentF0 takes their ratio, and
    // updateHarmonics divides by the resulting pitch.
    float f0Start;
    float f0End;
    Vowel vowel;
    float level;            // amplitude of the voiced part
    float noise = 0.0f;     // amplitude of fricative noise
    float vibratoHz = 0.0f;
    float vibratoSemitones = 0.0f;
};

class VoiceSynth
{
public:
    VoiceSynth(float sampleRate, std::vector<VoiceSegment> segments, float jitter, unsigned seed,
               float roomNoise = 1e-4f)
        : rate(sampleRate), script(std::move(segments)), jitterAmount(jitter), generator(seed), room(roomNoise)
    {
        // Starting on the first vowel avoids an audible glide up from 0 Hz at the onset.
        if (!script.empty())
            formants = script.front().vowel;
        // One-pole smoothing with a time constant of 8 ms; at 48 kHz the step is 1 - exp(-1/384),
        // about 0.0026 of the remaining distance per sample. It rounds off the level jumps between
        // segments, which would otherwise click.
        envelopeRate = 1.0f - std::exp(-1.0f / (0.008f * rate));
    }

    double totalSeconds() const
    {
        double t = 0.0;
        for (const auto& s : script)
            t += s.seconds;
        return t;
    }

    // Writes the next `count` samples (silence plus room noise after the end).
    void render(float* out, int count)
    {
        const double twoPi = 2.0 * std::numbers::pi;
        for (int i = 0; i < count; ++i)
        {
            const VoiceSegment* seg = current();
            const float targetLevel = seg != nullptr ? seg->level : 0.0f;
            const float targetNoise = seg != nullptr ? seg->noise : 0.0f;
            level += (targetLevel - level) * envelopeRate;
            noiseLevel += (targetNoise - noiseLevel) * envelopeRate;

            // The counter runs on across calls, so the refresh points do not depend on the block
            // size. The very first sample triggers one, which fills the amplitudes before they are
            // used.
            if (sampleInBlock++ % 64 == 0)
                updateHarmonics(seg);

            double sample = 0.0;
            if (level > 1e-6f && harmonicCount > 0)
            {
                // Gets all the harmonics from one sine and one cosine through sin((n+1)x) = 2
                // cos(x) sin(nx) - sin((n-1)x). At x = pi/2 the values of now run 1, 0, -1, 0.
                const double s1 = std::sin(phase);
                const double c2 = 2.0 * std::cos(phase);
                double previous = 0.0;
                double now = s1;
                for (int h = 0; h < harmonicCount; ++h)
                {
                    sample += amplitudes[h] * now;
                    const double next = c2 * now - previous;
                    previous = now;
                    now = next;
                }
                sample *= level;
            }
            const double f0 = currentF0(seg) * periodFactor;
            phase += twoPi * f0 / rate;
            // Jitter is drawn once per cycle, as the phase wraps, so the pitch factor holds still
            // within a period. The phase also advances while the voice is silent.
            if (phase >= twoPi)
            {
                phase -= twoPi;
                periodFactor = 1.0 + jitterAmount * normal(generator);
            }

            const double white = normal(generator);
            // Subtracting 0.9 of the last value tilts the noise towards high frequencies: the gain
            // is 0.1 at 0 Hz and 1.9 at half the sample rate.
            sample += noiseLevel * (white - 0.9 * lastWhite);
            lastWhite = white;
            sample += room * normal(generator);
            out[i] = static_cast<float>(sample);

            time += 1.0 / rate;
            segmentTime += 1.0 / rate;
            if (seg != nullptr && segmentTime >= seg->seconds)
            {
                // Carrying the remainder over, instead of restarting at 0, keeps rounding to whole
                // samples from adding up over a long script.
                segmentTime -= seg->seconds;
                ++segmentIndex;
            }
        }
    }

private:
    const VoiceSegment* current() const
    {
        return segmentIndex < script.size() ? &script[segmentIndex] : nullptr;
    }

    double currentF0(const VoiceSegment* seg) const
    {
        // After the script ends the pitch still has to be above 0, because updateHarmonics divides
        // by it.
        if (seg == nullptr)
            return 100.0;
        const double x = std::min(1.0, segmentTime / seg->seconds);
        // Glides evenly in musical pitch rather than in Hz: halfway from 220 to 440 is 311 Hz, not
        // 330.
        double f0 = seg->f0Start * std::pow(seg->f0End / seg->f0Start, x);
        // The depth is the peak swing to either side, so 0.5 semitones is about 2.9 percent up or
        // down. It follows the overall time, not segmentTime, so vibrato does not restart with a
        // segment.
        if (seg->vibratoHz > 0.0f)
            f0 *= std::pow(2.0, seg->vibratoSemitones / 12.0 * std::sin(2.0 * std::numbers::pi * seg->vibratoHz * time));
        return f0;
    }

    void updateHarmonics(const VoiceSegment* seg)
    {
        if (seg != nullptr)
        {
            // Formants glide to the segment's vowel over about 30 ms.
            const float a = 1.0f - std::exp(-64.0f / (0.03f * rate));
            // The 64 in the exponent above is the refresh interval in samples and must change
            // together with the one in render. At 48 kHz each refresh covers about 4.3 percent of
            // the remaining distance.
            formants.f1 += (seg->vowel.f1 - formants.f1) * a;
            formants.f2 += (seg->vowel.f2 - formants.f2) * a;
            formants.f3 += (seg->vowel.f3 - formants.f3) * a;
            formants.f4 += (seg->vowel.f4 - formants.f4) * a;
        }
        const double f0 = currentF0(seg);
        const double top = std::min(9000.0, 0.45 * rate);
        // At 48 kHz the top is 9000 Hz, so 110 Hz gets 81 harmonics. Below about 70 Hz the array
        // size sets the limit instead.
        harmonicCount = std::min(static_cast<int>(top / f0), maxHarmonics);
        const float bandwidths[4] = { 80.0f, 100.0f, 140.0f, 200.0f };
        const float centres[4] = { formants.f1, formants.f2, formants.f3, formants.f4 };
        for (int h = 0; h < harmonicCount; ++h)
        {
            const double f = (h + 1) * f0;
            double envelope = 1.0;
            for (int i = 0; i < 4; ++i)
            {
                const double c = centres[i];
                // Each resonance has gain 1 near 0 Hz, centre / bandwidth at its centre (730 / 80
                // = 9.1 for the first formant of vowelA) and falls off above it.
                envelope *= c * c / std::sqrt((c * c - f * f) * (c * c - f * f) + bandwidths[i] * bandwidths[i] * f * f);
            }
            amplitudes[h] = 0.05 * envelope / (h + 1);
        }
    }

    static constexpr int maxHarmonics = 128;

    float rate;
    std::vector<VoiceSegment> script;
    double jitterAmount;
    std::mt19937 generator;
    std::normal_distribution<double> normal { 0.0, 1.0 };
    float room;

    std::size_t segmentIndex = 0;
    double segmentTime = 0.0;
    double time = 0.0;
    double phase = 0.0;
    double periodFactor = 1.0;
    double lastWhite = 0.0;
    float level = 0.0f;
    float noiseLevel = 0.0f;
    float envelopeRate = 0.0f;
    Vowel formants {};
    int harmonicCount = 0;
    int sampleInBlock = 0;
    double amplitudes[maxHarmonics] {};
};

// Running speech: syllables of a fricative onset and a vowel whose pitch glides
// around a falling phrase line, with pauses between phrases.
inline std::vector<VoiceSegment> makeSpeech(unsigned seed, float baseF0, float seconds)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const Vowel vowels[5] = { vowelA, vowelE, vowelI, vowelO, vowelU };
    std::vector<VoiceSegment> out;
    float t = 0.0f;
    int syllable = 0;
    float f0 = baseF0 * 1.15f;
    // Tested only before a syllable, so the script can run past the requested length by up to a
    // syllable and a pause.
    while (t < seconds)
    {
        // The remainder guards the index in case rounding makes the product reach 5.
        const Vowel v = vowels[static_cast<int>(unit(random) * 5.0f) % 5];
        const float consonant = 0.03f + 0.05f * unit(random);
        out.push_back({ consonant, f0, f0, v, 0.0f, 0.02f + 0.03f * unit(random) });
        const float length = 0.12f + 0.18f * unit(random);
        const float end = f0 * (0.85f + 0.3f * unit(random));
        out.push_back({ length, f0, end, v, 0.6f + 0.8f * unit(random) });
        t += consonant + length;
        // The pitch drifts down 3 percent per syllable on top of its random glide; for a base of
        // 110 Hz the clamp keeps syllable starts between 82.5 and 154 Hz.
        f0 = std::clamp(end * 0.97f, baseF0 * 0.75f, baseF0 * 1.4f);
        // The divisor is drawn anew after each syllable and is at least 4, so phrase lengths vary
        // and no pause comes before the fourth syllable.
        if (++syllable % (4 + static_cast<int>(unit(random) * 4.0f)) == 0)
        {
            const float pause = 0.2f + 0.2f * unit(random);
            out.push_back({ pause, f0, f0, v, 0.0f });
            t += pause;
            f0 = baseF0 * 1.15f;
        }
    }
    return out;
}

// A sung line: notes with short portamento and vibrato that starts after the onset.
inline std::vector<VoiceSegment> makeSinging(const std::vector<float>& notes, float noteSeconds, Vowel vowel,
                                             float vibratoHz, float vibratoSemitones)
{
    std::vector<VoiceSegment> out;
    // notes must not be empty. Starting from the first note itself makes its portamento flat.
    float previous = notes.front();
    for (float note : notes)
    {
        out.push_back({ 0.06f, previous, note, vowel, 1.0f });
        out.push_back({ 0.25f, note, note, vowel, 1.0f });
        // The 0.31 s are the two segments above, so noteSeconds must exceed that; a 1.2 s note
        // leaves 0.89 s with vibrato.
        out.push_back({ noteSeconds - 0.31f, note, note, vowel, 1.0f, 0.0f, vibratoHz, vibratoSemitones });
        previous = note;
    }
    // A silent tail gives the envelope time to fall before the script ends.
    out.push_back({ 0.3f, previous, previous, vowel, 0.0f });
    return out;
}
} // namespace quillane::test
