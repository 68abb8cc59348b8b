#pragma once

#include "dsp/FftPlan.h"
#include "feedback/LoopNotch.h"
#include "feedback/LoopNotchConfig.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillane
{
// Watches a low-passed copy of the microphone, decimated to about 6 kHz, for
// steady narrow lines that behave like acoustic feedback, and holds up to eight
// narrow notch filters (LoopNotch slots) that cut those lines in the full-rate
// output. One frame is 64 decimated samples (10.67 ms at 48 kHz) analysed with
// a 1024-point spectrum. A line becomes a notch on level evidence alone: either
// the rest of the band falls silent around it (quiet band) or it rises out of
// the band twice, seconds apart (onset).
//
// prepare() is the only call that allocates, and only the first time: every
// size is independent of the rate, so preparing again reuses the storage and
// the plan. analyse() and applyNotches() run on the audio thread, allocate
// nothing and take no lock.
class LoopNotchAnalyser
{
public:
    static constexpr int32_t frameSize = 1024;
    static constexpr int32_t binCount = frameSize / 2 + 1;
    static constexpr int32_t frameHop = 64; // decimated samples per frame
    static constexpr int32_t historyFrames = 24;
    static constexpr int32_t minimumRows = 8; // seconds of stored minima
    static constexpr int32_t totalFrames = 32;
    static constexpr int32_t slotCount = 8;
    static constexpr int32_t memoryCount = 16;
    // Frames after a reset from which minima are tracked, and from which lines
    // and notches are followed.
    static constexpr int32_t firstMinimumFrame = 17;
    static constexpr int32_t firstLineFrame = 26;

    LoopNotchAnalyser() = default;
    explicit LoopNotchAnalyser(const LoopNotchConfig& startingConfig) : config(startingConfig) {}

    // Rewritten by the chunk processor before every analyse() call.
    LoopNotchConfig config;

    // Sets up rates, low-pass, FFT plan, vectors and bins for a sample rate,
    // then resets. Allocates the first time only.
    void prepare(double sampleRate);

    // Clears the running state and every slot at once (no ramp). Keeps the
    // configuration, rates, filters, plan, bins, range key, peer, proof flag,
    // onset counts and the remembered frequencies. Audio thread safe.
    void reset() noexcept;

    // The notch range from its settings pair. The pair is keyed as
    // trunc(10 lowest + 100000 highest) in single precision; only a new key
    // stores the pair into minHz and maxHz and recomputes firstBin and lastBin,
    // so a change below the key's resolution is ignored. The key is 64 bits
    // wide: a 32-bit key overflows once the highest frequency passes ~21.5 kHz.
    void refreshRange(float lowestHz, float highestHz) noexcept;

    // Marks the range as unset, so the next refreshRange() takes its pair.
    void forgetRange() noexcept { rangeKey = -1; }

    // The other analyser, whose notches this one keeps away from (the second
    // analyser's peer is the first; the first has none). Not owned.
    void setPeer(const LoopNotchAnalyser* other) noexcept { peer = other; }

    // Audio thread. Analyses count samples (read only) with the caller's
    // feedback activity 0..1; at every frame it finds lines, gathers evidence,
    // assigns slots and updates the slots' depths and filter designs. A sample
    // that makes the low-pass output non-finite resets the analyser and ends
    // the call.
    void analyse(const float* samples, int32_t count, float activity) noexcept;

    // Audio thread. Filters channel 0 and, when not null, channel 1 in place
    // through every active slot, each channel with its own states. Does
    // nothing while no slot has depth. A count of 0 only flushes tiny states.
    void applyNotches(float* channel0, float* channel1, int32_t count) noexcept;

    // Samples to analyse up to and including the one that completes the next
    // frame. Notch coefficients change only on that sample (or on a reset).
    int32_t samplesToNextFrame() const noexcept;

    // Reads and clears the flag an onset candidate raised during an earlier call.
    bool takeProofFlag() noexcept
    {
        const bool raised = proofFlag != 0;
        proofFlag = 0;
        return raised;
    }

    // Read-only views for the engine's meters and for tests.
    double getFullRate() const noexcept { return fullRate; }
    double getDecimatedRate() const noexcept { return decimatedRate; }
    int32_t getDecimation() const noexcept { return decimation; }
    float getFrameBinHz() const noexcept { return frameBinHz; }
    int32_t getFramesPerSecond() const noexcept { return framesPerSecond; }
    int32_t getLowBin() const noexcept { return lowBin; }
    int32_t getHighBin() const noexcept { return highBin; }
    int32_t getFirstBin() const noexcept { return firstBin; }
    int32_t getLastBin() const noexcept { return lastBin; }
    int64_t getRangeKey() const noexcept { return rangeKey; }
    int32_t getFrameCount() const noexcept { return frameCount; }
    bool hasNotches() const noexcept { return notchesOn != 0; }
    const LoopNotch& getSlot(int32_t index) const noexcept { return slots[static_cast<std::size_t>(index)]; }
    float getQuietScore(int32_t bin) const noexcept;
    double getLowPassCoefficient(int32_t section, int32_t index) const noexcept;

private:
    struct Relations
    {
        bool related = true;
        bool loudRelated = true;
    };

    void analyseFrame() noexcept;
    bool computeSpectrum() noexcept;
    void trackMinima() noexcept;
    void updateBandStatistics(float& stability, float& totalDb) noexcept;
    void followLines() noexcept;
    Relations findRelations(int32_t bin) noexcept;
    bool agedLineAt(float hz, float levelFloorDb) const noexcept;
    void gatherEvidence(float stability, float totalDb, float total16, float total23, float frameSeconds) noexcept;
    void assignSlot(int32_t bin, bool onset) noexcept;
    void updateSlots(float frameSeconds) noexcept;
    void runTrial(LoopNotch& slot, float frameSeconds) noexcept;
    void rememberFrequency(float hz) noexcept;
    void designNotch(LoopNotch& slot) const noexcept;
    static void clearSlot(LoopNotch& slot) noexcept;
    float maxOfThree(const std::vector<float>& values, int32_t bin) const noexcept;

    // Rates.
    double fullRate = 48000.0;
    double decimatedRate = 6000.0;
    int32_t decimation = 8;
    float frameBinHz = 6000.0f / 1024.0f;

    // Fourth-order low-pass: two sections {b0, b1, b2, a1, a2} and their states.
    std::array<std::array<double, 5>, 2> lowPass {};
    std::array<std::array<double, 2>, 2> lowPassState {};

    FftPlan fftPlan { 0 };
    std::vector<float> frameBuffer;
    std::vector<float> sampleRing;
    std::vector<float> hannWindow;

    // Per bin (0..512).
    std::vector<float> binLevelDb;
    std::vector<float> lastPhase;
    std::vector<float> instHz;
    std::vector<float> lineHz;
    std::vector<float> lineHzVar;
    std::vector<float> smoothPower;
    std::vector<float> floorDb;
    std::vector<float> lineAge;
    std::vector<float> lineProm;
    std::vector<float> peakProm;
    std::vector<float> harmonicAcc;
    std::vector<float> quietScore;
    std::vector<float> episodes;
    std::vector<float> sinceStrong;
    std::vector<float> onsetScore;
    std::vector<float> onsetCount;
    std::vector<float> sinceOnset;
    std::vector<float> onsetHold;

    std::vector<float> frameHistory; // historyFrames rows of binCount
    int32_t historyPos = 0;
    std::vector<float> secondMinDb;
    std::vector<float> minHistory; // minimumRows rows of binCount
    int32_t minSlot = 0;
    int32_t framesPerSecond = 94;
    int32_t frameInSecond = 0;
    std::array<float, totalFrames> totalHistory {};
    int32_t totalPos = 0;

    int32_t ringPos = 0;
    int32_t decimCount = 0;
    int32_t sinceFrame = 0;
    int32_t frameCount = 0;

    int32_t lowBin = 17;
    int32_t highBin = 256;
    int32_t firstBin = 25;
    int32_t lastBin = 120;

    float activityHold = 0.0f;
    float activity = 0.0f;
    uint8_t notchesOn = 0;
    uint8_t proofFlag = 0;

    std::array<LoopNotch, slotCount> slots {};
    std::array<NoLoopMemory, memoryCount> memories {};

    int64_t rangeKey = -1;
    const LoopNotchAnalyser* peer = nullptr;
};

// Coefficients of one loop notch: the peaking-equaliser biquad of the Audio EQ
// Cookbook with a gain of -depthDb at freqHz (clamped to 20 Hz .. 0.45 fs for
// the design; Q = freqHz / max(2, bandwidthHz)), in double precision.
struct LoopNotchCoefficients
{
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
};
LoopNotchCoefficients designLoopNotch(double freqHz, double depthDb, double bandwidthHz, double sampleRate) noexcept;

// The longest piece of the next `remaining` samples over which the notch
// coefficients of every given analyser (null ones are skipped) stay what the
// first sample of the piece leaves them: a piece never holds a frame-completing
// sample except as its first. A chunk processor that cuts its samples into
// such pieces, and runs analyse, the gain path and applyNotches per piece,
// gives the same output for any host block size.
int32_t loopNotchPieceLength(int32_t remaining, const LoopNotchAnalyser* first, const LoopNotchAnalyser* second) noexcept;
} // namespace quillane
