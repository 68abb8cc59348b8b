#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <optional>

namespace quillane::host
{

/** Audio read from or written to a WAV file. */
struct WavAudio
{
    juce::AudioBuffer<float> samples;
    double sampleRate = 0.0;
};

/** Reads a whole WAV file. On failure returns nothing and, if error is given, the reason. */
std::optional<WavAudio> readWav (const juce::File& file, juce::String* error = nullptr);

/** Writes a WAV file, replacing any file of that name. bitsPerSample 16 or 24 write PCM,
    32 writes IEEE float (no clipping, no quantisation: the default for analysis). */
bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& samples, double sampleRate,
               int bitsPerSample = 32, juce::String* error = nullptr);

/** The buffer with numChannels channels: a mono source is copied to every channel, a wider
    source is averaged down to mono, otherwise channels are taken in order (the last repeated). */
juce::AudioBuffer<float> withChannelCount (const juce::AudioBuffer<float>& source, int numChannels);

} // namespace quillane::host
