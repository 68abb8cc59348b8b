#pragma once

#include "engine/stages/StageFilters.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillane
{
// Tuning of the fast rub-and-tick remover. Fixed at construction; the engine
// has no settings slot for any of it.
struct ToneFilterConfig
{
    float cutOnsetDb = 3.0f;          // margin above a band's recent level at which a rise counts
    float cutTargetDb = -16.0f;       // where a full-depth rise is pulled, relative to the recent level
    float historyMs = 11.0f;          // span of the recent-level history
    float historyGapMs = 1.25f;       // newest part of the history left out of the recent level
    float keepLateMs = 2.0f;          // event time from which the lower keep threshold applies
    float eventHoldMs = 10.0f;        // length of one event
    float keepThresholdEarly = 0.7f;  // keep threshold before keepLateMs
    float keepThresholdLate = 0.5f;   // keep threshold from keepLateMs on
    float strongRiseDb = 4.0f;        // extra margin of the two-band and top-band triggers
    float refractoryMs = 12.0f;       // pause after an event
    float keepCheckMs = 0.6f;         // earliest event time at which the keep check runs
    float attackMsUpper = 0.3f;       // gain attack of bands 1 to 3
    float depthReleaseMs = 0.2f;      // base time of the depth-dependent follow-down
    float depthRangeDb = 8.0f;        // rise that gives full depth
    float attackMsLow = 0.6f;         // gain attack of band 0; twice this smooths the first shelf
    float peakDecayMs = 1.2f;         // decay of the band peak followers
    float lowShelfFollows = 1.0f;     // above 0: the first shelf follows sqrt(band 0 gain)
    float recoveryMs = 0.7f;          // recovery of the band gains toward 1
    float levelFloorDb = -42.0f;      // floor of the trigger thresholds relative to the peak RMS
    float triggerBands = 3.0f;        // bands whose rise starts an event (truncated)
};

// Values derived from the configuration and the sample rate at preparation.
struct ToneFilterDerived
{
    // Four detector bands, each a high-pass followed by a low-pass. A band whose
    // high-pass corner would not lie below 0.45 fs does not exist at this rate:
    // it is switched off and its gain follows the band below it.
    std::array<BiquadCoefficients, 4> bandHighPass {};
    std::array<BiquadCoefficients, 4> bandLowPass {};
    std::array<uint8_t, 4> bandOn {};

    float powerCoef = 0.0f;
    float peakPowerDecay = 0.0f;
    float envelopeDecay = 0.0f;
    float peakDecay = 0.0f;
    float recoveryCoef = 0.0f;
    std::array<float, 4> attackCoef {};
    std::array<float, 4> followCoef {};
    float shelfSmoothing = 0.0f;
    float onsetFactor = 0.0f;
    float floorFactor = 0.0f;
    float strongFactor = 0.0f;
    float depthSlope = 0.0f;
    int historyStep = 4;
    int historyLength = 4;
    int historyGap = 0;
    int keepLateSamples = 0;
    int eventLength = 0;
    int keepCheckSamples = 0;
    int refractoryLength = 0;
    int triggerBandCount = 3;
    std::array<float, 5> shelfK {};
};

// One state-variable high shelf with damping 1.4142 (Q = 1 / sqrt 2): gain 1
// below its corner, `gain` above it.
struct ShelfSection
{
    float a1 = 0.0f;
    float a2 = 0.0f;
    float a3 = 0.0f;
    float m0 = 1.0f;
    float m1 = 0.0f;
    float m2 = 0.0f;
    float gain = 1.0f; // the gain the section was computed for
};

// The section for a gain and k = tan(pi x corner / fs).
ShelfSection designHighShelf(float gain, float k) noexcept;

// Audio thread: one sample through a section with its two integrator states.
inline float processHighShelf(const ShelfSection& c, float& ic1, float& ic2, float t) noexcept
{
    const float d = t - ic2;
    const float band = c.a1 * ic1 + c.a2 * d;
    const float low = ic2 + c.a2 * ic1 + c.a3 * d;
    ic1 = 2.0f * band - ic1;
    ic2 = 2.0f * low - ic2;
    return c.m0 * t + c.m1 * band + c.m2 * low;
}

// Shelf integrator states of one channel: five sections of two.
struct ShelfState
{
    std::array<float, 5> ic1 {};
    std::array<float, 5> ic2 {};
};

// The per-sample half of the Riz Ivazov stage. It watches the dry input in four
// bands, detects sudden rises against each band's recent level, and pulls the
// risen bands down with a cascade of five high shelves on the output, blended
// in by the stage's strength. The per-hop network steers it through three
// values of the RustleRemover that are passed in: rustleDetected (without it no
// band is cut), bandKeepValue (bands the network wants spared) and hopReady.
class ToneFilter
{
public:
    static constexpr int bandCount = 4;
    static constexpr int shelfCount = 5;

    ToneFilterConfig config;

    // Derives the coefficients, times and lengths for the rate and sizes the
    // history; allocates. Leaves the running state to reset().
    void prepare(double sampleRate);

    // Running state to neutral (gains 1, nothing detected), then the shelves
    // recomputed so that they pass the signal unchanged. Allocation-free.
    void reset() noexcept;

    // Audio thread. Moves the first shelf's gain one step and recomputes the
    // sections whose gain changed.
    void updateCoefficients() noexcept;

    // Audio thread. Filters buffer[index] through the five shelves with the
    // channel's state; only when minGain < 1 is the sample replaced, by
    // x + (y - x) x strength. A non-finite sample counts as 0.
    void processSample(float* buffer, int index, ShelfState& state, float strength, float minGain) noexcept;

    // Audio thread, once per piece before its samples: with a fresh hop report
    // during an event, spares the bands whose keep value passes the threshold,
    // and ends the event when all four are spared.
    void keepCheck(bool hopReady, const std::array<float, bandCount>& bandKeepValue) noexcept;

    // Audio thread. The detector step of one dry sample (non-finite counts as 0):
    // level, bands, event start, timers, band gains and history; then the
    // filter gain W = min(lowShelfGain, lowest band gain), with the shelves
    // brought up to date while W or the previous W is below 1. Returns W, to be
    // passed to processSample of each channel.
    float detectSample(float dry, bool rustleDetected) noexcept;

    // Audio thread. keepCheck excluded: for each of count samples,
    // detectSample on dry[i], then processSample on ch0[i] and, when present,
    // ch1[i], each with its channel's shelf state in shelfStates.
    void processPiece(float* ch0, float* ch1, const float* dry, int count, bool rustleDetected,
                      float strength) noexcept;

    // One per channel; part of the running state that reset() clears.
    std::array<ShelfState, 2> shelfStates {};

    const ToneFilterDerived& derived() const noexcept { return values; }

    // Running state, for the engine's readers and for tests.
    const std::array<float, bandCount>& bandGains() const noexcept { return bandGain; }
    float getLowShelfGain() const noexcept { return lowShelfGain; }
    int getEventTimer() const noexcept { return eventTimer; }
    int getRefractoryTimer() const noexcept { return refractoryTimer; }
    uint32_t getEventCount() const noexcept { return eventCount; }
    const std::array<float, bandCount>& depths() const noexcept { return depth; }
    const std::array<float, bandCount>& eventThresholds() const noexcept { return eventThreshold; }
    const std::array<float, bandCount>& recentLevels() const noexcept { return recentLevel; }
    const std::array<uint8_t, bandCount>& keepFlags() const noexcept { return keep; }

private:
    float detectBands(float dry, bool rustleDetected) noexcept;
    void startEvent(const std::array<float, bandCount>& thresholds) noexcept;
    void storeHistoryStep() noexcept;

    ToneFilterDerived values;

    std::array<BiquadState, bandCount> highPassState {};
    std::array<BiquadState, bandCount> lowPassState {};
    float power = 0.0f;
    float peakPower = 0.0f;
    std::array<float, bandCount> envelope {};
    std::array<float, bandCount> peak {};
    std::vector<float> history; // historyLength entries of four band maxima
    int historyWrite = 0;
    int historyCounter = 0;
    std::array<float, bandCount> recentLevel {};
    std::array<float, bandCount> stepMax {};
    int eventTimer = 0;
    int refractoryTimer = 0;
    std::array<float, bandCount> eventThreshold {};
    std::array<uint8_t, bandCount> keep {};
    std::array<uint8_t, bandCount> exceeded {};
    std::array<float, bandCount> eventPeak {};
    std::array<float, bandCount> depth {};
    std::array<float, bandCount> gainTarget { 1.0f, 1.0f, 1.0f, 1.0f };
    std::array<float, bandCount> bandGain { 1.0f, 1.0f, 1.0f, 1.0f };
    uint32_t eventCount = 0; // wraps after 2^32 events
    float lowShelfGain = 1.0f;
    float lastMinGain = 1.0f;
    std::array<ShelfSection, shelfCount> sections {};
};
} // namespace quillane
