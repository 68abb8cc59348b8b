#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace quillane::host
{

/** Test signals. Every channel of a generated buffer carries the same signal,
    which is what one source on a mono or dual-mono microphone looks like. */
namespace signals
{
    /** Digital silence. */
    juce::AudioBuffer<float> silence (int numChannels, int numSamples);

    /** A sine of frequencyHz with its peak at levelDbfs, starting at phase 0. */
    juce::AudioBuffer<float> sine (int numChannels, int numSamples, double sampleRate,
                                   double frequencyHz, float levelDbfs);

    /** Uniform white noise with its RMS at levelDbfs (peaks are 4.8 dB higher).
        The same seed gives the same samples on every machine. */
    juce::AudioBuffer<float> whiteNoise (int numChannels, int numSamples, float levelDbfs,
                                         std::uint32_t seed = 1);

    /** An exponential sine sweep from startHz to endHz over the whole buffer, peak at levelDbfs. */
    juce::AudioBuffer<float> sweep (int numChannels, int numSamples, double sampleRate,
                                    double startHz, double endHz, float levelDbfs);

    /** The gain of a level in dBFS. */
    float dbToGain (float levelDbfs);
}

/** Peak and RMS of a signal, in dBFS; -200 stands for digital silence. */
struct Levels
{
    float peakDb = -200.0f;
    float rmsDb = -200.0f;
};

/** Levels over every channel and sample of a buffer. */
Levels measureLevels (const juce::AudioBuffer<float>& buffer);

/** Levels over samples [startSample, startSample + numSamples) of every channel. */
Levels measureLevels (const juce::AudioBuffer<float>& buffer, int startSample, int numSamples);

/** Levels of one channel of a buffer. */
Levels measureChannelLevels (const juce::AudioBuffer<float>& buffer, int channel);

/** Largest absolute sample difference between two buffers; infinity when their
    channel or sample counts differ. 0 means bit-identical (up to the sign of zero). */
float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b);

} // namespace quillane::host
