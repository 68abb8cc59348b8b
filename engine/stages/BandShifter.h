#pragma once

#include <array>
#include <cstdint>

namespace quillane
{
struct EngineSettings;

struct BandShifterConfig
{
    float shiftHz = 0.0f;     // bandShiftHz; 0 keeps the stage off
    float splitHz = 3000.0f;  // bandShiftSplitHz
    int order = 4;            // bandShiftOrder: 8, -8, -4, or anything else
    float gate = 0.0f;        // bandShiftGate; above 0: shift only while ringing stays below it
};

void refreshBandShifterConfig(BandShifterConfig& config, const EngineSettings& settings) noexcept;

// Shifts the upper band of the first channel, above a crossover, by a few
// hertz (single sideband), which breaks up feedback loops there; the lower
// band keeps its frequencies. Dormant: the settings builder leaves
// bandShiftHz at 0.
class BandShifter
{
public:
    // Full engine reset: forget the last refresh, so that the next chunk
    // rebuilds the filters. Allocation-free.
    void reset() noexcept;

    // Audio thread, every chunk: rebuilds the Hilbert pair, the crossover, the
    // phase increment and the wet smoothing when the shift, split or order
    // differ from the last refresh (or after reset), clearing every state.
    void refresh(const BandShifterConfig& config, double sampleRate) noexcept;

    // Audio thread, once per chunk: the gated wet target, then the shift of
    // ch0. Leaves the samples untouched while shiftHz is 0.
    void processChunk(float* ch0, int count, const BandShifterConfig& config, float ringingDepthMax) noexcept;

    float getWet() const noexcept { return wet; }
    float getWetTarget() const noexcept { return wetTarget; }

private:
    static constexpr int allPassCount = 4;
    static constexpr int maxCrossoverSections = 4;

    struct Section
    {
        double b0 = 1.0;
        double b1 = 0.0;
        double b2 = 0.0;
        double a1 = 0.0;
        double a2 = 0.0;
    };

    struct SectionState
    {
        double s1 = 0.0;
        double s2 = 0.0;
    };

    static double runCascade(const std::array<Section, maxCrossoverSections>& sections, int count,
                             std::array<SectionState, maxCrossoverSections>& states, double x) noexcept;

    uint8_t built = 0;
    float lastShiftHz = -1.0f;
    float lastSplitHz = 0.0f;
    int lastOrder = 0;

    // Hilbert pair: chain 0 gives the real part, chain 1 (90 degrees behind) the
    // imaginary part of the analytic signal.
    std::array<std::array<double, allPassCount>, 2> allPassCoef {};
    std::array<std::array<double, allPassCount>, 2> allPassState {};

    int crossoverSections = 2;
    std::array<Section, maxCrossoverSections> lowPass {};
    std::array<Section, maxCrossoverSections> highPass {};
    std::array<SectionState, maxCrossoverSections> lowState {};     // real part, lower band
    std::array<SectionState, maxCrossoverSections> highRealState {}; // upper band
    std::array<SectionState, maxCrossoverSections> highImagState {};

    double phaseIncrement = 0.0;
    double phase = 0.0;
    float wet = 1.0f;
    float wetTarget = 1.0f;
    float wetCoef = 0.0f;
};
} // namespace quillane
