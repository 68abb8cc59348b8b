#pragma once

// The recorded voices of a folder (every WAV file at the measurement rate;
// bench/make-voices.sh makes synthesised ones), for the measurements that run
// on them. Needs the host sources (quillane_add_host_sources).

#include "WavFiles.h"
#include "bench/DryVoices.h"

#include <cstdio>
#include <vector>

namespace quillane::bench
{
inline std::vector<DryVoice> recordedVoices(const juce::String& folder)
{
    std::vector<DryVoice> voices;
    if (folder.isEmpty())
        return voices;
    for (const auto& file : juce::File(folder).findChildFiles(juce::File::findFiles, false, "*.wav"))
        if (auto wav = host::readWav(file); wav && wav->sampleRate == measureRate)
        {
            const float* p = wav->samples.getReadPointer(0);
            voices.push_back({ file.getFileNameWithoutExtension().toStdString(),
                               std::vector<float>(p, p + wav->samples.getNumSamples()) });
        }
        else
        {
            std::fprintf(stderr, "skipped %s: not a 48 kHz WAV file\n", file.getFullPathName().toRawUTF8());
        }
    return voices;
}
} // namespace quillane::bench
