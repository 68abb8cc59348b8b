/*
 * Moves float audio between WAV files and memory, and adapts a buffer to another channel count.
 * Reading and writing check their inputs in stages, and each failure returns at once with a
 * message through the optional error pointer. That pointer is written only on failure, so callers
 * must test the return value rather than the text.
 */
#include "WavFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <limits>

namespace quillane::host
{

namespace
{
    void setError (juce::String* error, const juce::String& message)
    {
        if (error != nullptr)
            *error = message;
    }
}

std::optional<WavAudio> readWav (const juce::File& file, juce::String* error)
{
    if (! file.existsAsFile())
    {
        setError (error, "file not found: " + file.getFullPathName());
        return std::nullopt;
    }

    juce::WavAudioFormat format;
    // The true argument makes the format delete the stream if it cannot open it; on success the
    // reader owns it.
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (file.createInputStream().release(), true));

    if (reader == nullptr)
    {
        setError (error, "not a readable WAV file: " + file.getFullPathName());
        return std::nullopt;
    }

    // The length is 64-bit but buffers are sized with int, so this check must come before the
    // casts below. A file of zero length passes and gives an empty buffer.
    if (reader->lengthInSamples > std::numeric_limits<int>::max() || reader->numChannels < 1)
    {
        setError (error, "unsupported WAV file: " + file.getFullPathName());
        return std::nullopt;
    }

    WavAudio audio;
    audio.sampleRate = reader->sampleRate;
    audio.samples.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);

    if (! reader->read (&audio.samples, 0, (int) reader->lengthInSamples, 0, true, true))
    {
        setError (error, "could not read " + file.getFullPathName());
        return std::nullopt;
    }

    return audio;
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& samples, double sampleRate,
               int bitsPerSample, juce::String* error)
{
    // Checked before the disk is touched, so an unsupported depth leaves an existing file intact.
    if (bitsPerSample != 16 && bitsPerSample != 24 && bitsPerSample != 32)
    {
        setError (error, "unsupported bit depth " + juce::String (bitsPerSample));
        return false;
    }

    if (! file.getParentDirectory().createDirectory())
    {
        setError (error, "cannot create the folder of " + file.getFullPathName());
        return false;
    }

    // An output stream on an existing file starts at its end, so without this deletion the new WAV
    // data would follow the old contents. A failure after this point does not bring the old file
    // back.
    file.deleteFile();
    auto stream = file.createOutputStream();

    if (stream == nullptr)
    {
        setError (error, "cannot write " + file.getFullPathName());
        return false;
    }

    juce::WavAudioFormat format;
    // The writer takes ownership only if it is created. Until then the unique_ptr keeps the
    // stream, so the early return below still frees it, and releasing it before the null check
    // would leak it.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream.get(), sampleRate, (unsigned int) samples.getNumChannels(),
                                bitsPerSample, {}, 0));

    if (writer == nullptr)
    {
        setError (error, "cannot write WAV with these settings: " + file.getFullPathName());
        return false;
    }

    stream.release(); // the writer owns the stream now

    if (! writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples()))
    {
        setError (error, "write failed: " + file.getFullPathName());
        return false;
    }

    return true;
}

juce::AudioBuffer<float> withChannelCount (const juce::AudioBuffer<float>& source, int numChannels)
{
    const auto sourceChannels = source.getNumChannels();
    const auto numSamples = source.getNumSamples();
    juce::AudioBuffer<float> result (numChannels, numSamples);

    // With no source channel to copy from, the result is silence of the requested size.
    if (sourceChannels == 0)
    {
        result.clear();
        return result;
    }

    if (numChannels == 1 && sourceChannels > 1)
    {
        // The loop accumulates into the result, so it must start from zero. Each channel is scaled
        // by 1 / sourceChannels: samples 0.6 and 0.2 give 0.4, and opposite signals cancel.
        result.clear();

        for (int ch = 0; ch < sourceChannels; ++ch)
            result.addFrom (0, 0, source, ch, 0, numSamples, 1.0f / (float) sourceChannels);

        return result;
    }

    // Clamping the index keeps reads inside the source. Two channels widened to four use 0, 1, 1,
    // 1; three narrowed to two use 0 and 1, dropping the third without mixing it in.
    for (int ch = 0; ch < numChannels; ++ch)
        result.copyFrom (ch, 0, source, sourceChannels == 1 ? 0 : juce::jmin (ch, sourceChannels - 1), 0, numSamples);

    return result;
}

} // namespace quillane::host
