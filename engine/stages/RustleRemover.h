#pragma once

#include "dsp/FftPlan.h"
#include "engine/stages/BandWeights.h"
#include "engine/stages/StageFilters.h"
#include "engine/stages/ToneFilter.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quillane
{
// Fixed constants of the per-hop Riz Ivazov network side (set at construction).
struct RustleRemoverConfig
{
    float detectThreshold = 0.9f; // rustle probability from which the detection accumulator rises
    float attackMs = 4.0f;        // envelope rise time
    float holdMs = 15000.0f;      // hold after the last detected hop
    float releaseMs = 300.0f;     // envelope fall time
    float floorDb = -60.0f;       // lowest band gain before the Clean scaling
    float riseMs = 0.0f;          // band gain rise time (0: at once)
    float fallMs = 1.0f;          // band gain fall time
    float minDetectMs = 40.0f;    // accumulated detection that switches the detector on
    float crossfadeMs = 0.3f;     // length of the sample path's filter crossfade
    float sharpness = 2.0f;       // slope factor of the band sigmoid
    float bias = -0.3f;           // offset of the band sigmoid
};

// The Riz Ivazov stage object of a VoiceEngine: the geometry and state of the
// per-hop network side (which the per-hop analysis runs and which writes
// rustleFirTaps, rustleDetected, bandKeepValue and hopReady), and the sample
// side that the hop scheduler runs on every piece: the crossfaded Riz Ivazov
// filter on the gain filter's output, then the ToneFilter.
//
// Members are public: the per-hop analysis and the hop scheduler both work on
// them directly, as on the engine's own members.
class RustleRemover
{
public:
    static constexpr int channelCount = 96;
    static constexpr int featureCount = 140;
    static constexpr int outputCount = 33;
    static constexpr int bandCount = 32;
    static constexpr int quarterBandCount = 24;
    static constexpr int spanCount = 16;
    static constexpr int layerCount = 8;
    static constexpr int idleCrossfadePos = 1048576; // no crossfade pending

    // Sizes every buffer for the rate and derives the geometry, the filter
    // taper and maps, the level-path high-passes and the ToneFilter's values;
    // then ToneFilter::updateCoefficients and reset(). weights is the shared
    // network table (T3), only referenced. Allocates; never on the audio thread.
    void prepare(double sampleRate, int fftSize, int hopSize, int numBins, std::span<const float> weights = {});

    // Everything to neutral: ToneFilter state, Riz Ivazov filter bypassed with
    // no crossfade pending and empty histories, nothing detected, the network's
    // gains at 1 and its memory cleared. Allocation-free.
    void reset() noexcept;

    // Audio thread, step 5 of the hop scheduler for one piece (count <= hopSize
    // samples, ending at or before a hop boundary): the Riz Ivazov filter on ch0
    // and, when present, on ch1 (identical channels too), then the keep check
    // and the ToneFilter driven by the dry samples, strength = rustleAmount.
    // Clears hopReady afterwards.
    void processPiece(float* ch0, float* ch1, const float* dry, int count, float strength) noexcept;

    // Audio thread: the Riz Ivazov filter alone on one channel's piece.
    void filterChannel(float* samples, int channel, int count) noexcept;

    // Audio thread, once per hop of the main engine, the per-hop half: with
    // amount (rustleAmount) above 0, the hop's features from the power
    // spectrum (numBins floats) and the analysis history (fftSize samples,
    // newest last), the network, the detection envelope, the band gains, the
    // gain curve and the filter design, and the steering of the ToneFilter.
    // At or below 0: one reset per off period, nothing else.
    void analyseHop(const float* power, const float* history, float amount) noexcept;

    // The steps of analyseHop, each on the members it names.
    void measureFeatures(const float* power, const float* history) noexcept;
    void runNetwork() noexcept;
    void updateEnvelope() noexcept;
    void updateBandGains(float amount) noexcept;
    void designRustleFilter() noexcept;

    RustleRemoverConfig config;
    ToneFilter toneFilter;

    // Steering of the ToneFilter, written by the per-hop network side.
    uint8_t rustleDetected = 0;
    std::array<float, 4> bandKeepValue {};
    uint8_t hopReady = 0;

    // Geometry.
    float sampleRate = 48000.0f;
    float hopMs = 64.0f * 1000.0f / 48000.0f;
    int fftSize = 1024;
    int hopSize = 64;
    int numBins = 513;
    int quarterSize = 256;             // M = fftSize / 4, the short analysis transform
    float fullPowerScale = 0.0f;       // (48000 / fs) / sum of the squared long window
    float quarterPowerScale = 0.0f;    // the same for the short window
    std::vector<float> quarterWindow;  // M floats
    std::unique_ptr<FftPlan> quarterPlan;
    std::vector<float> quarterFrame;   // 2M floats, work buffer of the short transform
    std::vector<float> quarterPower;   // M / 2 + 1 floats
    std::vector<float> rustleCentresFull;    // 32 ERB-spaced centres, 200 Hz .. 19 kHz
    std::vector<float> rustleCentresQuarter; // 24 centres, 400 Hz .. 19 kHz
    std::vector<BandWeights> rustleBandsFull;
    std::vector<BandWeights> rustleBandsQuarter;
    std::array<int32_t, spanCount> peakLo {};
    std::array<int32_t, spanCount> peakHi {};
    std::vector<int32_t> centreIndex; // numBins entries: centre pair around each bin
    std::vector<float> centreFrac;
    std::array<float, bandCount> lowBandWeight {};
    int highBandFirst = 0; // centres below 2000 Hz
    int highBandEnd = 0;   // centres below 10000 Hz

    // Level path: two Butterworth high-passes over the newest hop.
    BiquadCoefficients highPass2k {};
    BiquadCoefficients highPass7k {};
    BiquadState highPass2kState {};
    BiquadState highPass7kState {};

    // Network storage; the weights are the shared table.
    std::span<const float> weights;
    std::array<int, layerCount> layerLength {};
    std::array<std::vector<float>, layerCount> layerHistory;
    std::array<int, layerCount> layerPos {};
    float gridStep = 1.0f; // tonal grid spacing in bins (46.875 Hz)
    std::array<float, featureCount> rustleFeatures {};
    std::array<float, channelCount> hiddenState {};
    std::array<float, channelCount> depthwiseOut {};
    std::array<float, 2 * channelCount> pointwiseHidden {};
    std::array<float, channelCount> pointwiseOut {};
    std::array<float, outputCount> rustleOutputs {};

    // Network run state.
    float rustleProbability = 0.0f;
    float detectAccumulator = 0.0f;
    float rustleEnvelope = 0.0f; // the network's mix value
    float holdTimer = 0.0f;
    float highBandClean = 0.0f;
    std::array<float, bandCount> bandGainState {};
    std::array<float, bandCount> rustleBandGain {}; // the hop's band gains after the Clean scaling
    std::vector<float> rustleGainCurve; // numBins floats
    uint8_t rustleOff = 0;

    // Riz Ivazov filter, designed per hop by the network side and applied here.
    int rustleFirLength = 256;
    std::unique_ptr<FftPlan> rustleFirPlan; // 2 x rustleFirLength points
    std::vector<float> rustleFirTaps;         // reversed: element L - 1 is delay 0
    std::vector<float> previousRustleFirTaps;
    std::vector<float> rustleTaper;
    std::vector<float> cepstrumWork;          // 4 x rustleFirLength floats
    std::vector<int32_t> firIndex;            // L + 1 entries, centre map of the 2L grid
    std::vector<float> firFrac;
    std::array<std::vector<float>, 2> rustleHistory; // per channel: L - 1 past samples, then the piece
    std::array<std::vector<float>, 2> rustleOutput;  // scratch: current and previous filter output
    int rustleCrossfadePos = idleCrossfadePos;
    int rustleCrossfadeLength = 14;
    uint8_t rustleFirBypassed = 1;
};

// Audio thread: sum of a[i] x b[i] in single precision, in eight interleaved
// partial sums so that it vectorises.
float dotProduct(const float* a, const float* b, int count) noexcept;
} // namespace quillane
