#pragma once

#include <array>
#include <cstdint>

namespace quillane
{
struct EngineSettings;

struct FrequencyShifterConfig
{
    float engineActive = 0.0f;
    float freqShiftHz = 0.0f;
    int32_t sceneAdaptOn = 0;
    float sceneShiftHz = 0.0f;
    float sceneShiftFlaggedHz = 0.0f; // while the scene hold was running at the hop before a piece
};

void refreshFrequencyShifterConfig(FrequencyShifterConfig& config, const EngineSettings& settings) noexcept;

// The hops the per-hop analysis ran during this chunk, with the scene hold
// mark it logged for each (sceneHoldLog, sceneHopCount), and where the hop grid
// stood when the chunk began.
struct FrequencyShifterHops
{
    int hopSize = 64;
    int hopFillAtEntry = 0;               // the hop scheduler's fill level when the chunk began
    const uint8_t* holdLog = nullptr;     // one mark per analysed hop, at most 512
    int holdCount = 0;                    // hops analysed in this chunk (sceneHopCount)
};

// Full-band single-sideband shifter at the end of the chunk: shifts the whole
// signal up by a few hertz, gliding the shift and fading the effect in and
// out. Dormant: every shift the settings builder writes is 0.
class FrequencyShifter
{
public:
    static constexpr int sectionCount = 5;
    static constexpr int holdLogCapacity = 512;

    // Full engine reset: the Hilbert pair designed for the rate, every state
    // cleared, oscillator (1, 0), shift and wet level 0. Allocation-free.
    void reset(double sampleRate) noexcept;

    // True when the chunk processor runs the block.
    bool runs(const FrequencyShifterConfig& config) const noexcept
    {
        return config.sceneAdaptOn != 0 || config.freqShiftHz > 0.0f || wet > 0.0f;
    }

    // Audio thread, once per chunk, in pieces aligned to the hops: the target
    // shift of each piece, the shift on ch0 and on a distinct ch1 (its own
    // section states, the same oscillator and wet level), and at the end the
    // copy of ch0 into ch1 when the channels are identical. Does nothing when
    // runs() is false.
    void processChunk(float* ch0, float* ch1, int count, bool channelsIdentical, const FrequencyShifterConfig& config,
                      const FrequencyShifterHops& hops) noexcept;

    float getWet() const noexcept { return wet; }
    float getShiftHz() const noexcept { return shiftHz; }
    const std::array<std::array<float, sectionCount>, 2>& coefficients() const noexcept { return coef; }

private:
    float targetShift(const FrequencyShifterConfig& config, bool marked) const noexcept;
    void processPiece(float* ch0, float* ch1, int count, float target) noexcept;

    float rate = 48000.0f;
    std::array<std::array<float, sectionCount>, 2> coef {};
    // Section states: [channel][chain][section].
    std::array<std::array<std::array<float, sectionCount>, 2>, 2> state {};
    float oscRe = 1.0f;
    float oscIm = 0.0f;
    float shiftHz = 0.0f;
    float wet = 0.0f;
    float rotRe = 1.0f;
    float rotIm = 0.0f;
    int counter = 0;
    float shiftCoef = 0.0f;
    float wetCoef = 0.0f;
    uint8_t lastHopMarked = 0; // the mark of the last hop analysed in an earlier chunk
};
} // namespace quillane
