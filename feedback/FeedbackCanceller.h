#pragma once

#include "dsp/FftPlan.h"
#include "feedback/CancellerConfig.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillane
{
// Adaptive model of the acoustic path from the loudspeakers back to the
// microphone. Block by block it predicts the feedback the next microphone
// block will contain; the block entry subtracts that prediction and hands the
// block's processed output back as the reference.
//
// The filter is partitioned and works in the frequency domain (block = the
// engine's hop, a bulk delay of delayPartitions blocks before the first
// partition), with a Kalman-type step per partition and bin. Reference and
// error are whitened first (prediction-error method: a short-term linear
// predictor and a long-term pitch predictor, both estimated on the
// canceller's own error), so the filter learns the path rather than the
// voice's own correlation; the prediction itself filters the raw reference.
// A confidence, from how clearly the filter's energy peaks at one delay,
// scales the prediction.
//
// prepare() is the only call that allocates (a repeated prepare with the same
// sizes reuses storage and plan); process() runs on the audio thread,
// allocates nothing and takes no lock.
class FeedbackCanceller
{
public:
    static constexpr int32_t bandCount = 5;

    // Sizes everything and resets. block is the engine's hop (at least 8 is
    // used), partitions the filter length in blocks, delayPartitions the bulk
    // delay in blocks, order the short-term predictor order (1..64).
    void prepare(int32_t block, int32_t partitions, int32_t delayPartitions, int32_t order, double sampleRate);

    // Clears the adaptive state. Keeps the confidence, the noise ratios, the
    // band and partition weights with their caches, and the sizes.
    void reset() noexcept;

    // Audio thread. Takes one piece of a block; the caller keeps count at most
    // blockSize() - fillCount() (a longer piece is cut there). A piece that
    // completes a block adapts the filter and leaves a new prediction for the
    // next block.
    void process(const float* mic, const float* reference, int32_t count, const CancellerConfig& config) noexcept;

    // Applies the current prediction-error filter and pitch predictor to the
    // last blockSize() samples of a history of historySize() samples.
    void whiten(const float* history, float* out) noexcept;

    // The blockSize() samples at the end of an otherwise silent frame of
    // transformSize() samples, transformed forward into 2 spectrumBins() floats.
    void blockSpectrum(const float* samples, float* out) noexcept;

    // The prediction for the block being collected: sample i of the next
    // piece is subtracted as getPrediction()[getFillCount() + i].
    const float* getPrediction() const noexcept { return prediction.data(); }
    int32_t getFillCount() const noexcept { return fillCount; }
    float getConfidence() const noexcept { return confidence; }

    int32_t blockSize() const noexcept { return blockSizeB; }
    int32_t partitionCount() const noexcept { return partitionCountP; }
    int32_t delayPartitions() const noexcept { return delayPartitionsD; }
    int32_t totalPartitions() const noexcept { return totalPartitionsT; }
    int32_t transformSize() const noexcept { return transformSizeN; }
    int32_t spectrumBins() const noexcept { return spectrumBinsK; }
    int32_t predictorOrder() const noexcept { return predictorOrderL; }
    int32_t lpcWindow() const noexcept { return lpcWindowW; }
    int32_t getMinPitchLag() const noexcept { return minPitchLag; }
    int32_t getMaxPitchLag() const noexcept { return maxPitchLag; }
    int32_t historySize() const noexcept { return historySizeH; }
    int32_t getPitchLag() const noexcept { return pitchLag; }
    int32_t getBlockCount() const noexcept { return cancellerBlockCount; }
    float getClarityDb() const noexcept { return clarityDb; }
    float getLpcCoefficient(int32_t index) const noexcept;

private:
    void runBlock(const CancellerConfig& config) noexcept;
    void adapt(const CancellerConfig& config) noexcept;
    void guardDivergence(const CancellerConfig& config) noexcept;
    void weighBands(const CancellerConfig& config) noexcept;
    void constrainPartitions(const CancellerConfig& config) noexcept;
    void storeReferences() noexcept;
    void predict(const CancellerConfig& config) noexcept;
    void updatePredictors(const CancellerConfig& config) noexcept;
    void updateLongTermPredictor(const CancellerConfig& config) noexcept;
    void updateConfidence(const CancellerConfig& config) noexcept;
    void updateBandConfidence(float rate) noexcept;
    void updateTapMask(const CancellerConfig& config) noexcept;
    float smoothTowards(float previous, float target, float rate) const noexcept;
    int32_t slotOfPartition(int32_t partition) const noexcept;
    void lastBlockOfInverse(const float* spectrum, float* out) noexcept;

    float* filterOf(int32_t p) noexcept { return filterSpectra.data() + static_cast<std::size_t>(p) * twoK(); }
    std::size_t twoK() const noexcept { return static_cast<std::size_t>(2 * spectrumBinsK); }

    int32_t blockSizeB = 0;
    int32_t partitionCountP = 0;
    int32_t delayPartitionsD = 0;
    int32_t totalPartitionsT = 0;
    int32_t transformSizeN = 0;
    int32_t spectrumBinsK = 0;

    int32_t newestSlot = 0;
    int32_t fillCount = 0;
    int32_t constraintCursor = 0;

    int32_t predictorOrderL = 0;
    int32_t lpcWindowW = 0;
    int32_t minPitchLag = 0;
    int32_t maxPitchLag = 0;
    int32_t historySizeH = 0;

    int32_t pitchLag = 0;
    std::array<float, 3> pitchTaps {};

    std::array<float, bandCount> bandConfidence {};
    std::array<float, bandCount> bandClarityDb {};

    float cachedPartitionDecay = 0.0f;
    std::vector<float> partitionWeight;

    std::vector<float> bandPartitionEnergy; // bandCount x P
    std::vector<float> binConfidence;       // K
    std::vector<float> tapEnergy;           // P x K
    std::vector<float> tapMask;             // P x K
    bool tapMaskActive = false;
    bool uncertaintyReady = false;

    int32_t cancellerBlockCount = 0;
    float clarityDb = 0.0f;
    float smoothedConfidence = 0.0f;
    float confidence = 0.0f;

    float cachedBandHighHz = -1.0f;
    float cachedBandLowHz = -1.0f;

    int32_t onsetPartition = 0;
    int32_t startPartition = 0;

    double sampleRateHz = 48000.0;
    FftPlan fftPlan { 0 };

    std::vector<float> refPowerAverage;       // K
    std::vector<float> noiseRatio;            // K
    std::vector<float> whitenedRefFrame;      // N
    std::vector<float> micPowerSmoothed;      // K
    std::vector<float> residualPowerSmoothed; // K
    std::vector<float> bandWeight;            // K
    std::vector<float> partitionEnergy;       // P
    std::vector<float> sortScratch;           // P
    std::vector<float> windowedBlock;         // W

    std::vector<float> filterSpectra; // P x 2K
    std::vector<float> uncertainty;   // P x K

    std::vector<float> rawRefSpectra;      // T x 2K
    std::vector<float> whitenedRefSpectra; // T x 2K
    std::vector<float> whitenedRefPower;   // T x K
    std::vector<float> errorPowerSmoothed; // K

    std::vector<float> refHistory;   // H
    std::vector<float> errorHistory; // H
    std::vector<float> lpcCoefficients; // L + 1, the first always 1

    std::vector<float> residual;          // W + maxPitchLag + 8
    std::vector<float> decimatedResidual; // (W + maxPitchLag) / 4 + 8
    std::array<std::vector<float>, 3> work; // 2N each
    std::vector<float> predictionSpectrum;  // 2K

    std::vector<float> rawPrediction;      // B
    std::vector<float> prediction;         // B
    std::vector<float> micBlock;           // B
    std::vector<float> refBlock;           // B
    std::vector<float> whitenedRefBlock;   // B
    std::vector<float> whitenedErrorBlock; // B
};
} // namespace quillane
