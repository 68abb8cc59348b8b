#pragma once

#include "dsp/FftPlan.h"

#include <memory>
#include <vector>

namespace quillane
{
struct EngineSettings;

struct NlmsCancellerConfig
{
    float amount = 0.0f;        // min(1, afcAmount): share of the prediction subtracted
    float stepLow = 0.0f;       // afcStepLow: step where the per-bin weight is 0
    float stepHigh = 0.5f;      // afcStepHigh: step where it is 1
    float leak = 1.0f;          // per block: exp(-afcInlineLeakRate x hopSeconds), 1 without leak
    float divergenceDb = 1.0f;  // afcDivergenceDb: error above mic by this much shrinks the bin
};

void refreshNlmsCancellerConfig(NlmsCancellerConfig& config, const EngineSettings& settings, float hopSeconds) noexcept;

// The length in seconds of the modelled feedback path for afcInlineLengthMs:
// the setting / 1000, or 0.17 s when it is 0 or less.
double nlmsFilterLengthSeconds(float lengthMs) noexcept;

// The engine's in-line feedback canceller: a partitioned-block frequency-domain
// NLMS filter with overlap-save that predicts, from the engine's own output,
// the part of the microphone signal that came back through the room, so that
// it can be subtracted before the chunk is processed. Mono or identical
// channels. Dormant: the settings builder leaves afcAmount at 0.
//
// Per piece ending at a block boundary (samplesToBlockEnd), the engine calls
// subtractPrediction on the microphone samples, processes the piece, then
// adapt with the processed output as the reference.
class NlmsCanceller
{
public:
    // Block B = max(8, hopSize), transform F = the smallest power of two of at
    // least 2B (2 at least), P = max(1, round(length x fs / hopSize))
    // partitions with the length of afcInlineLengthMs (nlmsFilterLengthSeconds).
    // Allocates; preparation only.
    void prepare(double sampleRate, int hopSize, float lengthMs);

    // Every buffer 0 and the counters reset (the transform work buffers are
    // left as they are). Allocation-free.
    void reset() noexcept;

    int blockSize() const noexcept { return block; }
    int transformSize() const noexcept { return transform; }
    int partitionCount() const noexcept { return partitions; }
    int samplesToBlockEnd() const noexcept { return block - fill; }

    // Audio thread. count <= samplesToBlockEnd(). Keeps the microphone samples
    // and the error mic - prediction, writes mic - amount x prediction into
    // ch0, and a copy of it into ch1 when present.
    void subtractPrediction(float* ch0, float* ch1, int count, float amount) noexcept;

    // Audio thread. The same count, after processing: stores the processed
    // output as the reference; at the end of the block adapts the filter and
    // predicts the next block. binWeight (F/2 + 1 values 0..1, or null for 0)
    // moves each bin's step from stepLow to stepHigh.
    void adapt(const float* processed, int count, const NlmsCancellerConfig& config, const float* binWeight) noexcept;

    // Smoothed error-to-microphone power ratio in dB, 0 or below.
    float convergenceDb() const noexcept { return metricDb; }

    // For tests: the weight spectrum of partition p (F + 2 floats).
    const float* partitionWeights(int p) const noexcept { return weightSpectra.data() + p * spectrumFloats; }

private:
    void endOfBlock(const NlmsCancellerConfig& config, const float* binWeight) noexcept;
    void spectrumOfBlock(float* out, const float* samples) noexcept;

    int block = 64;
    int transform = 128;
    int bins = 65;
    int spectrumFloats = 130;
    int partitions = 1;
    std::unique_ptr<FftPlan> plan;

    std::vector<float> weightSpectra;    // P spectra, F + 2 floats each
    std::vector<float> referenceSpectra; // ring of the last P reference spectra
    std::vector<float> referencePower;   // their powers, P x bins
    std::vector<float> powerSum;         // per bin, over the ring
    std::vector<float> micPower;         // smoothed, per bin
    std::vector<float> errorPower;       // smoothed, per bin
    std::vector<float> step;             // per bin
    std::vector<float> referenceTime;    // the last F reference samples
    std::vector<float> workA;            // transform buffers, 2F floats each
    std::vector<float> workB;
    std::vector<float> predictionBlock;  // B floats each
    std::vector<float> errorBlock;
    std::vector<float> micBlock;
    std::vector<float> referenceBlock;

    float micTotal = 0.0f;   // smoothed sums over the bins of |M|^2 and |E|^2
    float errorTotal = 0.0f;
    float metricDb = 0.0f;
    int fill = 0;
    int ringPosition = 0;
    int constraintCursor = 0;
    int blockCounter = 0;
};
} // namespace quillane
