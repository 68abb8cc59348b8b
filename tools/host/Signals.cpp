/*
 * Builds repeatable test buffers and measures the level of, or the difference between, buffers.
 * The tone, noise and sweep generators compute channel 0 only and then duplicate it, so they need
 * at least one channel. The measuring functions all hand raw channel pointers to one accumulation
 * loop, which pools whatever channels and samples it is given before converting to decibels. No
 * state is kept between calls, so they can run in any order.
 */
#include "Signals.h"

#include <cmath>
#include <limits>
#include <random>

namespace quillane::host
{

namespace
{
    constexpr float silenceFloorDb = -200.0f;

    // The early return keeps log10 away from zero, and the clamp stops tiny gains from falling
    // below the floor. A gain of 0.5 gives about -6.02 dB, and 1.0 gives 0 dB.
    float toDb (double gain)
    {
        if (gain <= 0.0)
            return silenceFloorDb;

        return juce::jmax (silenceFloorDb, (float) (20.0 * std::log10 (gain)));
    }

    void copyFirstChannelToAll (juce::AudioBuffer<float>& buffer)
    {
        for (int ch = 1; ch < buffer.getNumChannels(); ++ch)
            buffer.copyFrom (ch, 0, buffer, 0, 0, buffer.getNumSamples());
    }

    // RMS is taken over all channels together, not as the loudest channel. A stereo buffer with
    // one silent channel therefore reads about 3 dB below its active channel measured alone, while
    // the peak is the same.
    Levels levelsOf (const float* const* channels, int numChannels, int startSample, int numSamples)
    {
        double peak = 0.0;
        double sumSquares = 0.0;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const auto* data = channels[ch] + startSample;

            for (int i = 0; i < numSamples; ++i)
            {
                const auto v = (double) data[i];
                peak = juce::jmax (peak, std::abs (v));
                sumSquares += v * v;
            }
        }

        // Multiplying as double avoids integer overflow on long multichannel buffers. An empty
        // range gives 0 here, which the test below turns into the floor instead of dividing by
        // zero.
        const auto total = (double) numChannels * (double) numSamples;
        Levels levels;
        levels.peakDb = toDb (peak);
        levels.rmsDb = total > 0.0 ? toDb (std::sqrt (sumSquares / total)) : silenceFloorDb;
        return levels;
    }
}

namespace signals
{
    float dbToGain (float levelDbfs)
    {
        return (float) std::pow (10.0, (double) levelDbfs / 20.0);
    }

    juce::AudioBuffer<float> silence (int numChannels, int numSamples)
    {
        // A newly sized AudioBuffer has undefined contents, so the clear is what makes it silent.
        juce::AudioBuffer<float> buffer (numChannels, numSamples);
        buffer.clear();
        return buffer;
    }

    juce::AudioBuffer<float> sine (int numChannels, int numSamples, double sampleRate,
                                   double frequencyHz, float levelDbfs)
    {
        juce::AudioBuffer<float> buffer (numChannels, numSamples);
        const auto gain = (double) dbToGain (levelDbfs);
        // Radians per sample: 1000 Hz at 48000 Hz gives about 0.1309, a full cycle every 48
        // samples.
        const auto step = juce::MathConstants<double>::twoPi * frequencyHz / sampleRate;
        auto* out = buffer.getWritePointer (0);

        // Phase from the sample index, so long signals do not drift.
        for (int i = 0; i < numSamples; ++i)
            out[i] = (float) (gain * std::sin (step * (double) i));

        copyFirstChannelToAll (buffer);
        return buffer;
    }

    juce::AudioBuffer<float> whiteNoise (int numChannels, int numSamples, float levelDbfs, std::uint32_t seed)
    {
        juce::AudioBuffer<float> buffer (numChannels, numSamples);

        // Uniform on [-a, a] has RMS a / sqrt(3).
        const auto amplitude = (double) dbToGain (levelDbfs) * std::sqrt (3.0);

        // mt19937 is fully specified by the standard; the distributions are not,
        // so the mapping to [-1, 1) is done here.
        std::mt19937 generator (seed);
        auto* out = buffer.getWritePointer (0);

        for (int i = 0; i < numSamples; ++i)
        {
            // The generator yields 0 to 2^32 - 1, so dividing by 2^32 keeps unit below 1. A draw
            // of 2^31 gives 0.5 and a sample of 0. One draw is used per sample whatever the
            // channel count, so mono and stereo buffers from one seed match. At 0 dBFS RMS the
            // samples reach about 1.73, beyond full scale.
            const auto unit = (double) generator() / 4294967296.0;
            out[i] = (float) (amplitude * (2.0 * unit - 1.0));
        }

        copyFirstChannelToAll (buffer);
        return buffer;
    }

    juce::AudioBuffer<float> sweep (int numChannels, int numSamples, double sampleRate,
                                    double startHz, double endHz, float levelDbfs)
    {
        juce::AudioBuffer<float> buffer (numChannels, numSamples);
        const auto gain = (double) dbToGain (levelDbfs);
        const auto seconds = (double) numSamples / sampleRate;
        // Both frequencies must be above zero for the logarithm to be finite. 20 Hz to 20000 Hz
        // gives ln(1000), about 6.91; a downward sweep gives a negative ratio, which the formula
        // also handles.
        const auto ratio = std::log (endHz / startHz);
        auto* out = buffer.getWritePointer (0);

        // Phase of an exponential sweep: 2 pi f0 T / ln(f1/f0) * (exp(t ln(f1/f0) / T) - 1).
        for (int i = 0; i < numSamples; ++i)
        {
            const auto t = (double) i / sampleRate;
            // Equal start and end frequencies make ratio 0 and the sweep formula 0/0, so that case
            // uses the phase of a plain sine. Otherwise frequency grows by equal factors in equal
            // times: 20 Hz to 20000 Hz passes about 632 Hz halfway.
            const auto phase = ratio != 0.0
                                   ? juce::MathConstants<double>::twoPi * startHz * seconds / ratio
                                         * (std::exp (t * ratio / seconds) - 1.0)
                                   : juce::MathConstants<double>::twoPi * startHz * t;
            out[i] = (float) (gain * std::sin (phase));
        }

        copyFirstChannelToAll (buffer);
        return buffer;
    }
}

Levels measureLevels (const juce::AudioBuffer<float>& buffer)
{
    return levelsOf (buffer.getArrayOfReadPointers(), buffer.getNumChannels(), 0, buffer.getNumSamples());
}

Levels measureLevels (const juce::AudioBuffer<float>& buffer, int startSample, int numSamples)
{
    // The start is clamped first because the length limit depends on it. With 1000 samples, start
    // 900 and length 300 measure the last 100, while start 1200 becomes 1000 with length 0 and
    // reads as silence. A negative start moves to 0 without shortening the length.
    startSample = juce::jlimit (0, buffer.getNumSamples(), startSample);
    numSamples = juce::jlimit (0, buffer.getNumSamples() - startSample, numSamples);
    return levelsOf (buffer.getArrayOfReadPointers(), buffer.getNumChannels(), startSample, numSamples);
}

Levels measureChannelLevels (const juce::AudioBuffer<float>& buffer, int channel)
{
    // An invalid channel returns the default levels, which look the same as a silent channel.
    if (! juce::isPositiveAndBelow (channel, buffer.getNumChannels()))
        return {};

    // Advancing the pointer array makes the chosen channel the first and only one the loop sees.
    return levelsOf (buffer.getArrayOfReadPointers() + channel, 1, 0, buffer.getNumSamples());
}

float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return std::numeric_limits<float>::infinity();

    float largest = 0.0f;

    for (int ch = 0; ch < a.getNumChannels(); ++ch)
    {
        const auto* x = a.getReadPointer (ch);
        const auto* y = b.getReadPointer (ch);

        for (int i = 0; i < a.getNumSamples(); ++i)
        {
            // Equal infinities also subtract to NaN, so they too are reported as an infinite
            // difference.
            const auto d = std::abs (x[i] - y[i]);

            // A NaN on either side is a difference, never a match.
            if (! (d <= largest))
                largest = std::isnan (d) ? std::numeric_limits<float>::infinity() : d;
        }
    }

    return largest;
}

} // namespace quillane::host
