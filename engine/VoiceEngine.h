#pragma once

#include "engine/EngineSettings.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillane
{
// The per-instance DSP engine: one plain object that holds every stage of one
// microphone's voice path by value. Stages that are not in place yet are
// represented here by the values they leave for the rest of the engine: every
// such stage rests at a gain of 1.0.
class VoiceEngine
{
public:
    VoiceEngine() noexcept;

    VoiceEngine(const VoiceEngine&) = delete;
    VoiceEngine& operator=(const VoiceEngine&) = delete;

    // Rate and sizes (48 kHz with a 1024-point FFT and a 64-sample hop until prepared).
    double sampleRate = 48000.0;
    int fftSize = 1024;
    int hopSize = 64;
    int numBins = 513;
    float hopSeconds = 64.0f / 48000.0f;

    // Final-gain crossfade after an algorithm change.
    std::vector<float> heldFinalGain;
    float finalGainCrossfadeSeconds = 0.0f;

    // The per-bin gain curve the analysis leaves at the end of each hop.
    std::vector<float> finalGain;
    // The ring and howl detector's per-bin cut.
    std::vector<float> howlGain;

    // The built values before the Ensemble scene blend, and the blend itself.
    EngineSettings baseSettings;
    float sceneBlend = 0.0f;

    // Published to the processor after every block.
    float safeguardDepthDb = -24.0f;
    float automixGain = 1.0f;
    bool muteActive = false;
    float weightDb = 0.0f;

    // What every stage reads.
    EngineSettings settings;

    bool fullyOff = false;
    float removedDb = 0.0f;
    float t60Seconds = 1.0f;

    // Per-hop analysis. At rest it leaves the final gain at 1.0 for every bin.
    void analyseHop() noexcept;
    // Feedback-engagement factor 0..1; with the ring detector at rest nothing engages.
    float allowFactor(float weight) const noexcept;
};

// Copies a built record into the engine: the fully-off zeroing and, in
// Ensemble, the base copy and the scene rewrite at the engine's current blend.
// Audio thread: copies two records at most, allocates nothing.
void pushEngineSettings(VoiceEngine& engine, const EngineSettings& built) noexcept;
} // namespace quillane
