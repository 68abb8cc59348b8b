#pragma once

#include "dsp/EngineSettings.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quillane
{
// How much of each band's input is the engine's own output coming back into
// the microphone (the PA return), and the per-bin gain that subtracts it.
//
// The network keeps the engine's output power per band (the hop's power times
// the square of the final gain it applied) for the last 28 updates, and a
// small recurrent network per band (one set of weights shared by the 148
// bands, only the hidden state per band) turns the recent input and output
// levels into 28 non-negative lag weights; a band's estimate is its weighted
// output power over those 28 updates. The work is spread over four hops: each
// hop runs the network on one column slice of the bands, and every fourth hop
// (an update) builds a new input matrix, stores the output power of the four
// hops and forms a new estimate. The gain stage then takes the scaled
// estimate from the smoothed input power of every bin, down to a floor.
//
// Plain stage: prepare() sizes everything, reset() allocates nothing, the
// per-hop calls are noexcept and allocate nothing.
class BandHistoryNetwork
{
public:
    // Band grid: edges in FFT bins whatever the rate and size.
    static constexpr int bandCount = 148;
    static constexpr int hiddenUnits = 40;
    static constexpr int inputRows = 35;
    static constexpr int lagCount = 28;
    static constexpr int outputRows = lagCount + 1;
    static constexpr int sliceCount = 4;
    static constexpr int maxSliceWidth = 40;
    static constexpr std::array<int, sliceCount + 1> sliceStarts { 0, 40, 76, 112, 148 };

    // The weight table, row-major matrices in this order (float offsets).
    struct Layout
    {
        static constexpr int w1 = 0;            // 40 x 35 input layer
        static constexpr int b1 = 1400;         // 40
        static constexpr int wIh = 1440;        // 120 x 40, gate rows r, z, n
        static constexpr int wHh = 6240;        // 120 x 40, same order
        static constexpr int bIh = 11040;       // 120
        static constexpr int bHh = 11160;       // 120
        static constexpr int wOut = 11280;      // 29 x 40
        static constexpr int bOut = 12440;      // 29
        static constexpr int floats = 12469;
    };

    // The three tables, each Layout::floats long (a shorter one is not used:
    // the lag weights then stay 0 and the estimate with them).
    struct WeightTables
    {
        std::span<const float> singleMic;
        std::span<const float> ensemble;
        std::span<const float> linkedMic;
    };

    // Builds the band grid, the interpolation map, the ramps and coefficient
    // vectors, chooses the table for the variant last seen and resets.
    void prepare(double sampleRate, int fftSize, int hopSize, const WeightTables& tables);

    // Every state back to its prepared value; the variant and its table stay.
    void reset() noexcept;

    // Audio thread, the network step of a hop (after the final gain is
    // complete): adds the hop's output power, runs the network on one slice
    // unless it awaits its first update, and every fourth hop updates the
    // rings and the estimate. A state that turns non-finite resets the stage.
    void processHop(std::span<const float> powerSpectrum, std::span<const float> finalGain) noexcept;

    // The variant and its weight table. A change of the Ensemble switch
    // resets everything; a change of the linked state in Live clears only the
    // hidden states and lag weights (the estimate holds until the next update).
    void selectWeights(int ensemble, bool linked) noexcept;

    // What the gain stage reads each hop besides its settings.
    struct GainInputs
    {
        std::span<const float> powerSpectrum;
        int liveLinkedMics = 0;
        float hopSeconds = 0.0f;
        // Feedback reducer drive of the same hop: the arm timer (seconds),
        // the engagement factor and the reducer's arm level.
        float armTimer = 0.0f;
        float allowFactor = 0.0f;
        float armLevel = 0.0f;
    };

    struct GainConfig
    {
        float amount = 0.0f;          // bandHistoryAmount
        int ensemble = 0;             // bandHistoryEnsemble
        float activityWeight = 0.0f;  // bandHistoryActivityWeight
        float engineActive = 0.0f;
    };

    static void refreshGainConfig(GainConfig& config, const EngineSettings& settings) noexcept;

    // Audio thread, every hop after the feedback reducer drive: tracks the
    // feedback activity (Ensemble), chooses the table and turns the estimate
    // into bandHistoryGain and bandHistoryRatio. A non-finite activity
    // restarts from 0.
    void updateGain(const GainConfig& config, const GainInputs& inputs, float& feedbackActivity) noexcept;

    // ---- Read by the rest of the hop -----------------------------------
    // Per bin: the estimate over the held input power, and the gain (1.0 at
    // rest; bins 0, 1 and the last are never written).
    std::vector<float> bandHistoryRatio;
    std::vector<float> bandHistoryGain;
    std::vector<float> binEstimate;
    std::vector<float> heldPower;
    float estimateRatio = 0.0f;
    float ratioBlend = 0.0f;
    float depthBlend = 0.0f;

    // Variant last seen, kept through resets.
    int32_t isEnsemble = 0;
    bool isLinked = false;
    const float* activeWeights = nullptr;

    // ---- Geometry (preparation) -----------------------------------------
    int numBins = 0;
    float binScale = 1.0f;
    float hopMs = 0.0f;
    std::array<int, bandCount + 1> bandEdges {};
    std::array<float, bandCount> bandCentres {};
    std::array<int8_t, bandCount> bandCategory {};
    std::array<int, 6> categoryCount {};
    // The three fixed descriptors per band (log frequency, frequency, width).
    std::array<std::array<float, bandCount>, 3> bandDescriptors {};
    std::vector<int32_t> binBand;
    std::vector<float> binFrac;
    std::vector<float> lowRamp, highRamp;
    std::vector<float> fastAttack, fastRelease, liveAttack, liveRelease, ensembleAttack, ensembleRelease;

    // ---- Network state --------------------------------------------------
    std::vector<float> outputPowerSum;
    int32_t sliceIndex = 0;
    bool awaitingFirstUpdate = true;
    float trackedPeakDb = -120.0f;
    std::array<float, bandCount> prevInputLevel {};
    std::array<float, bandCount> prevBandPower {};
    std::array<float, bandCount> bandEstimate {};
    // Row-major, one column per band.
    std::array<float, inputRows * bandCount> inputMatrix {};
    std::array<float, hiddenUnits * bandCount> gruState {};
    std::array<float, lagCount * bandCount> lagWeights {};
    std::array<float, lagCount * bandCount> outputPowerRing {};
    std::array<float, lagCount * bandCount> outputLevelRing {};
    int32_t ringPos = 0;

private:
    void chooseTable() noexcept;
    // False when a state turned non-finite (the caller resets).
    bool runSlice(int slice) noexcept;
    bool update(std::span<const float> powerSpectrum) noexcept;

    WeightTables tables;

    // Scratch of one slice, columns maxSliceWidth apart.
    std::array<float, hiddenUnits * maxSliceWidth> layer1 {};
    std::array<float, 2 * hiddenUnits * maxSliceWidth> gates {};
    std::array<float, hiddenUnits * maxSliceWidth> candidateInput {};
    std::array<float, hiddenUnits * maxSliceWidth> candidateHidden {};
    std::array<float, outputRows * maxSliceWidth> outputs {};
    std::array<float, bandCount> inputLevel {};
    std::array<float, bandCount> inputPower {};
    std::array<float, bandCount> outputPower {};
};
} // namespace quillane
