#pragma once

#include <array>
#include <cstdint>

namespace quillane
{
// Measures the room's reverberation time in seven octave bands (90 Hz to
// 11.2 kHz) from the running signal. Band energies are averaged over steps of
// about 10.7 ms; straight lines are fitted to the falling ends of sounds over
// three window lengths; accepted decay times collect in a log-spaced histogram
// per band, and each band's estimate moves slowly toward its histogram's
// median. bandDecaySeconds is the output.
//
// A plain fixed-size record: prepare only writes fields, nothing allocates.
class RoomDecayEstimator
{
public:
    static constexpr int32_t bandCount = 7;
    static constexpr int32_t historySteps = 48;
    static constexpr int32_t centreCount = 60;
    static constexpr std::array<int32_t, 3> fitLengths { 14, 28, 48 };
    static constexpr std::array<float, bandCount + 1> bandEdgeHz { 90.0f, 180.0f, 355.0f, 710.0f,
                                                                   1400.0f, 2800.0f, 5600.0f, 11200.0f };
    static constexpr float emptyLevelDb = -200.0f;

    // Geometry for one sample rate, then reset(1.0).
    void prepare(double sampleRate, int32_t fftSize, int32_t hopSize) noexcept;

    // Empties the history and the histograms; every band reports initialSeconds
    // (0 when that is 0). Allocation-free.
    void reset(float initialSeconds) noexcept;

    // Audio thread, once per analysed hop: power holds numBins bin powers.
    void update(const float* power) noexcept;

    // One straight-line fit over y[0 .. M-1] (oldest first), in dB per step of
    // stepSeconds. Returns the decay time in seconds, or 0 when the window is
    // rejected (a rise above 3 dB, too small a drop, too close to the floor,
    // too shallow, too ragged, or a time outside 0.15 .. 8 s).
    static float fitDecaySeconds(const float* y, int32_t M, float floorDb, float stepSeconds) noexcept;

    // Index of the centre nearest to ln seconds; the lower one on a tie.
    int32_t nearestCentre(float logSeconds) const noexcept;

    int32_t numBins = 0;
    int32_t stepHops = 1;
    int32_t hopsInStep = 0;
    int32_t levelPos = 0;
    int32_t historyFill = 0;
    float stepSeconds = 0.0f;
    float sampleRate = 0.0f;
    std::array<int32_t, bandCount + 1> bandEdges {};
    std::array<float, bandCount> bandSums {};
    std::array<float, bandCount> bandFloorDb {};
    std::array<float, bandCount> bandDecaySeconds {};
    std::array<std::array<float, historySteps>, bandCount> levelHistoryDb {};
    std::array<std::array<float, centreCount>, bandCount> histograms {};
    std::array<float, centreCount> centreSeconds {};
    std::array<float, centreCount> centreLog {};

private:
    void completeStep() noexcept;
    void fitBand(int32_t band) noexcept;
};
} // namespace quillane
