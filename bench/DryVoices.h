#pragma once

// The dry voices the plug-in must leave alone: two voice-like takes of the
// cleaning signals, running speech of a low and a high voice from the
// formant synthesiser of the feedback tests, and a held sung note. Each is
// brought to an active RMS of -20 dBFS. Fixed seeds: every run measures the
// same samples.

#include "bench/CleaningSignals.h"
#include "tests/unit/feedback/VoiceSynth.h"

#include <cmath>
#include <string>
#include <vector>

namespace quillane::bench
{
struct DryVoice
{
    std::string name;
    std::vector<float> samples;
    bool heldNote = false;
};

namespace detail
{
inline std::vector<float> render(std::vector<test::VoiceSegment> script, unsigned seed, double seconds)
{
    test::VoiceSynth synth(static_cast<float>(measureRate), std::move(script), 0.004f, seed, 3e-4f);
    std::vector<float> samples(static_cast<std::size_t>(seconds * measureRate));
    synth.render(samples.data(), static_cast<int>(samples.size()));
    return samples;
}

// Scales to an RMS of 0.1 over the samples above -40 dB of the peak envelope.
inline void normalise(std::vector<float>& samples)
{
    double peak = 0.0;
    for (float s : samples)
        peak = std::max(peak, static_cast<double>(std::abs(s)));
    double energy = 0.0;
    std::size_t count = 0;
    for (float s : samples)
        if (std::abs(s) > 0.01 * peak)
        {
            energy += static_cast<double>(s) * s;
            ++count;
        }
    const double gain = count > 0 ? 0.1 / std::sqrt(energy / static_cast<double>(count)) : 1.0;
    for (float& s : samples)
        s = static_cast<float>(s * gain);
}
} // namespace detail

inline std::vector<DryVoice> dryVoices()
{
    std::vector<DryVoice> voices;
    voices.push_back({ "voice-like take A", synthesiseVoice(16.0, 11).samples });
    voices.push_back({ "voice-like take B", synthesiseVoice(12.0, 29).samples });
    voices.push_back({ "low speaking voice", detail::render(test::makeSpeech(5, 105.0f, 10.0f), 5, 10.5) });
    voices.push_back({ "high speaking voice", detail::render(test::makeSpeech(8, 215.0f, 10.0f), 8, 10.5) });
    voices.push_back({ "held sung note", detail::render(test::makeSinging({ 262.0f }, 2.0f, test::vowelA, 5.0f, 0.15f), 3, 2.5),
                       true });
    for (std::size_t v = 2; v < voices.size(); ++v)
        detail::normalise(voices[v].samples);
    return voices;
}

// A note held for 5 s: longer than the noise floor's minimum-statistics
// window, so the steady-noise estimate takes it in (measured, not a target).
inline DryVoice longHeldNote()
{
    DryVoice voice { "held note, 5 s", detail::render(test::makeSinging({ 262.0f }, 5.0f, test::vowelA, 5.0f, 0.15f), 3, 5.5),
                     true };
    detail::normalise(voice.samples);
    return voice;
}
} // namespace quillane::bench
