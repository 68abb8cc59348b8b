// Set-up, block collection and the frequency-domain filter of the feedback
// canceller.
#include "feedback/FeedbackCanceller.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
inline std::size_t at(int32_t index) noexcept
{
    return static_cast<std::size_t>(index);
}

// Smallest order whose power of two reaches size: 128 gives 7, 130 gives 8, and 1 or less gives 0.
int32_t orderOf(int32_t size) noexcept
{
    int32_t order = 0;
    while ((1 << order) < size)
        ++order;
    return order;
}

void zero(std::vector<float>& values) noexcept
{
    std::fill(values.begin(), values.end(), 0.0f);
}
} // namespace

// Fixes all sizes and allocates each buffer for them, then calls reset. The block methods only
// index into these buffers, so a change of block, partition count, delay or rate has to come
// through here.
void FeedbackCanceller::prepare(int32_t block, int32_t partitions, int32_t delay, int32_t order, double sampleRate)
{
    blockSizeB = std::max(8, block);
    partitionCountP = std::max(1, partitions);
    delayPartitionsD = std::max(0, delay);
    // The reference ring needs a slot for each filter partition plus the blocks of bulk delay that
    // lie before partition 0.
    totalPartitionsT = partitionCountP + delayPartitionsD;
    // At least two blocks long, so that a partition of one block of taps leaves a full block of
    // output free of circular wrap. A block of 48 gives 96, rounded up to 128, and 65 bins.
    transformSizeN = std::max(2, 1 << orderOf(2 * blockSizeB));
    spectrumBinsK = transformSizeN / 2 + 1;
    ensureFftPlan(fftPlan, orderOf(transformSizeN)); // kept on a repeated prepare of the same size

    predictorOrderL = std::clamp(order, 1, 64);
    lpcWindowW = std::max(blockSizeB, static_cast<int32_t>(std::lround(640.0 * sampleRate / 48000.0)));
    // Pitch lags span 2.5 to 20 ms, which is 120 to 960 samples at 48 kHz.
    minPitchLag = static_cast<int32_t>(std::lround(0.0025 * sampleRate));
    maxPitchLag = static_cast<int32_t>(std::lround(0.02 * sampleRate));
    // The 4 x block term also covers the transform frame that storeReferences takes from the end
    // of the history, because the transform size is below four blocks.
    historySizeH = maxPitchLag + lpcWindowW + predictorOrderL + 4 * blockSizeB + 8;
    sampleRateHz = sampleRate;

    const std::size_t p = at(partitionCountP);
    const std::size_t t = at(totalPartitionsT);
    const std::size_t k = at(spectrumBinsK);
    const std::size_t n = at(transformSizeN);
    const std::size_t b = at(blockSizeB);

    partitionWeight.assign(p, 1.0f);
    bandPartitionEnergy.assign(at(bandCount) * p, 0.0f);
    binConfidence.assign(k, 0.0f);
    tapEnergy.assign(p * k, 0.0f);
    tapMask.assign(p * k, 1.0f);
    refPowerAverage.assign(k, 0.0f);
    noiseRatio.assign(k, 1.0f);
    whitenedRefFrame.assign(n, 0.0f);
    micPowerSmoothed.assign(k, 0.0f);
    residualPowerSmoothed.assign(k, 0.0f);
    bandWeight.assign(k, 1.0f);
    partitionEnergy.assign(p, 0.0f);
    sortScratch.assign(p, 0.0f);
    windowedBlock.assign(at(lpcWindowW), 0.0f);
    filterSpectra.assign(p * 2 * k, 0.0f);
    uncertainty.assign(p * k, 0.0f);
    rawRefSpectra.assign(t * 2 * k, 0.0f);
    whitenedRefSpectra.assign(t * 2 * k, 0.0f);
    whitenedRefPower.assign(t * k, 0.0f);
    errorPowerSmoothed.assign(k, 0.0f);
    refHistory.assign(at(historySizeH), 0.0f);
    errorHistory.assign(at(historySizeH), 0.0f);
    lpcCoefficients.assign(at(predictorOrderL + 1), 0.0f);
    residual.assign(at(lpcWindowW + maxPitchLag + 8), 0.0f);
    decimatedResidual.assign(at((lpcWindowW + maxPitchLag) / 4 + 8), 0.0f);
    // The transforms run in place and a spectrum takes transformSize + 2 floats, so a buffer of
    // just transformSize would be too short.
    for (auto& buffer : work)
        buffer.assign(2 * n, 0.0f);
    predictionSpectrum.assign(2 * k, 0.0f);
    for (auto* v : { &rawPrediction, &prediction, &micBlock, &refBlock, &whitenedRefBlock, &whitenedErrorBlock })
        v->assign(b, 0.0f);

    // Edges of -1 make weighBands compute its weights on first use. A decay of 0 matches the
    // partition weights of 1 set above, so process recomputes them only for another decay.
    cachedBandHighHz = -1.0f;
    cachedBandLowHz = -1.0f;
    cachedPartitionDecay = 0.0f;
    reset();
}

// Clears the signal history and the learned filter without allocating. The weights derived from
// the configuration and their cached keys are left as they are, since they do not depend on the
// signal.
void FeedbackCanceller::reset() noexcept
{
    for (auto* v : { &filterSpectra, &rawRefSpectra, &whitenedRefSpectra, &whitenedRefPower, &errorPowerSmoothed, &refHistory,
                     &errorHistory, &rawPrediction, &prediction, &micBlock, &refBlock, &whitenedRefFrame, &partitionEnergy,
                     &micPowerSmoothed, &residualPowerSmoothed, &refPowerAverage, &bandPartitionEnergy, &binConfidence, &tapEnergy })
        zero(*v);
    // Provisional value: uncertaintyReady is cleared below, so the next process call overwrites it
    // from the configuration.
    std::fill(uncertainty.begin(), uncertainty.end(), 1e-4f);
    zero(lpcCoefficients);
    // Coefficients 1, 0, 0, ... describe a predictor that predicts nothing. The vector is empty if
    // reset runs before prepare.
    if (!lpcCoefficients.empty())
        lpcCoefficients[0] = 1.0f;
    pitchLag = 0;
    pitchTaps = {};
    onsetPartition = 0;
    startPartition = 0;
    newestSlot = 0;
    fillCount = 0;
    constraintCursor = 0;
    uncertaintyReady = false;
    cancellerBlockCount = 0;
    clarityDb = 0.0f;
    smoothedConfidence = 0.0f;
    std::fill(tapMask.begin(), tapMask.end(), 1.0f);
    tapMaskActive = false;
    bandConfidence = {};
    bandClarityDb = {};
}

float FeedbackCanceller::getLpcCoefficient(int32_t index) const noexcept
{
    return index >= 0 && index < static_cast<int32_t>(lpcCoefficients.size()) ? lpcCoefficients[at(index)] : 0.0f;
}

// Maps a filter partition to the ring slot of its reference block, counting back from the newest
// slot past the bulk delay. With 4 partitions, a delay of 2 and newestSlot 1, partition 3 gives -4
// % 6 = -4, then slot 2. C++ keeps the sign in %, and one added turn is enough.
int32_t FeedbackCanceller::slotOfPartition(int32_t partition) const noexcept
{
    const int32_t slot = (newestSlot - delayPartitionsD - partition) % totalPartitionsT;
    return slot < 0 ? slot + totalPartitionsT : slot;
}

// Places the block at the end of the frame behind zeros, the overlap-save framing that matches
// lastBlockOfInverse. Without the zeros, the circular part of the frame would leak into the filter
// update. out is transformed in place and must hold a whole spectrum, not just the frame.
void FeedbackCanceller::blockSpectrum(const float* samples, float* out) noexcept
{
    const int32_t silent = transformSizeN - blockSizeB;
    std::fill(out, out + silent, 0.0f);
    std::copy(samples, samples + blockSizeB, out + silent);
    fftPlan.forward(out);
}

// Keeps only the last block of the inverse, the part that circular wrap does not reach. The copy
// into work[2] preserves the caller's spectrum, which predict reads again afterwards; a non-finite
// sample becomes 0 so it cannot reach the output.
void FeedbackCanceller::lastBlockOfInverse(const float* spectrum, float* out) noexcept
{
    float* buffer = work[2].data();
    std::copy(spectrum, spectrum + twoK(), buffer);
    fftPlan.inverse(buffer);
    const float* tail = buffer + (transformSizeN - blockSizeB);
    for (int32_t i = 0; i < blockSizeB; ++i)
        out[i] = std::isfinite(tail[i]) ? tail[i] : 0.0f;
}

// Collects samples until a block is full and then runs the canceller once. Before prepare the
// block size is 0 and the call does nothing.
void FeedbackCanceller::process(const float* mic, const float* reference, int32_t count, const CancellerConfig& config) noexcept
{
    if (blockSizeB == 0)
        return;

    const float decay = config.afcPartitionDecayDbPerSec;
    if (decay != cachedPartitionDecay || std::isnan(decay) || std::isnan(cachedPartitionDecay))
    {
        cachedPartitionDecay = decay;
        for (int32_t p = 0; p < partitionCountP; ++p)
        {
            // The weight is a power ratio by the partition's start time. At 20 dB/s, 480-sample
            // blocks and 48 kHz, partition 10 starts at 0.1 s, so it gets -2 dB, or 0.631.
            const double seconds = static_cast<double>(blockSizeB) * p / sampleRateHz;
            partitionWeight[at(p)] = static_cast<float>(std::pow(10.0, -(decay * seconds) / 10.0));
        }
    }

    // Done here because prepare and reset do not see the configuration. A later change of the
    // initial uncertainty reaches the whole filter only after another reset.
    if (!uncertaintyReady)
    {
        for (int32_t p = 0; p < partitionCountP; ++p)
        {
            float* u = uncertainty.data() + at(p * spectrumBinsK);
            std::fill(u, u + spectrumBinsK, config.afcInitialUncertainty * partitionWeight[at(p)]);
        }
        uncertaintyReady = true;
    }

    // Limits the copy to the room left in the block, so callers must split their audio at block
    // boundaries: with 40 of 64 samples collected, at most 24 are taken. A null input adds nothing
    // and leaves the block waiting.
    count = std::clamp(count, 0, blockSizeB - fillCount);
    if (count > 0 && mic != nullptr && reference != nullptr)
    {
        std::copy(mic, mic + count, micBlock.begin() + fillCount);
        std::copy(reference, reference + count, refBlock.begin() + fillCount);
        fillCount += count;
    }
    if (fillCount < blockSizeB)
        return;
    fillCount = 0;
    runBlock(config);
}

// One full block: form the error, adapt, guard and limit the filter, then store the new reference
// and predict the next block. The order matters: adapt must still see the reference slots from
// which the current prediction was made, so storeReferences comes after it. predict comes last and
// uses the corrected filter.
void FeedbackCanceller::runBlock(const CancellerConfig& config) noexcept
{
    const int32_t b = blockSizeB;
    const int32_t tail = historySizeH - b;

    // Error against the unscaled prediction made for this block, then both
    // histories move on by one block.
    std::copy(refHistory.begin() + b, refHistory.end(), refHistory.begin());
    std::copy(refBlock.begin(), refBlock.end(), refHistory.begin() + tail);
    std::copy(errorHistory.begin() + b, errorHistory.end(), errorHistory.begin());
    for (int32_t i = 0; i < b; ++i)
        errorHistory[at(tail + i)] = micBlock[at(i)] - rawPrediction[at(i)];
    ++cancellerBlockCount;

    if (config.afcWhiteningOn)
    {
        // Predictors are refreshed on every second block, and only from block 42 on; until then
        // the values set by reset stay in force.
        if (cancellerBlockCount % 2 == 0 && cancellerBlockCount >= 42)
            updatePredictors(config);
        whiten(refHistory.data(), whitenedRefBlock.data());
        whiten(errorHistory.data(), whitenedErrorBlock.data());
    }
    else
    {
        std::copy(refBlock.begin(), refBlock.end(), whitenedRefBlock.begin());
        std::copy(errorHistory.begin() + tail, errorHistory.end(), whitenedErrorBlock.begin());
    }

    // adapt reads the error spectrum from work[0], so nothing may write to that buffer before it
    // has run.
    float* errorSpectrum = work[0].data();
    blockSpectrum(whitenedErrorBlock.data(), errorSpectrum);
    const float a = config.afcErrorPowerSmoothing;
    for (int32_t k = 0; k < spectrumBinsK; ++k)
    {
        const float re = errorSpectrum[2 * k], im = errorSpectrum[2 * k + 1];
        errorPowerSmoothed[at(k)] = a * errorPowerSmoothed[at(k)] + (1.0f - a) * (re * re + im * im);
    }

    // References are stored at the end of a block, so at block totalPartitionsT + 1 each slot of
    // the ring has been filled once and adaptation can start.
    if (cancellerBlockCount > totalPartitionsT)
        adapt(config);

    if (config.afcConfidenceOn >= 1)
    {
        if (cancellerBlockCount % 16 == 0)
            updateConfidence(config);
        // Once the clarity is high enough, predict skips the partitions ahead of the onset but
        // keeps one as a margin: onset 5 starts at 4. A gate of 1 or more turns the skipping off.
        startPartition = config.afcLeadSkipGate < 1.0f && clarityDb > config.afcConfidenceLowDb ? std::max(0, onsetPartition - 1) : 0;
    }
    else
    {
        startPartition = 0;
    }

    // confidence still has the value that scaled the current prediction, which is what the guard
    // checks. It must not be refreshed before this call; at 0 there was nothing subtracted to
    // judge.
    if (confidence > 0.0f && config.afcDivergenceMarginDb < 50.0f)
        guardDivergence(config);
    weighBands(config);

    // predict may replace this with the highest band confidence when band-wise confidence is on.
    confidence = config.afcConfidenceOn >= 1 ? smoothedConfidence : 1.0f;

    constrainPartitions(config);
    storeReferences();
    predict(config);
}

// A Kalman-style update for each bin and partition: the uncertainty sets how far a tap may move,
// and it shrinks as the reference explains the error. All partitions share one normalisation per
// bin, so the first pass sums over them before the second pass moves any tap.
void FeedbackCanceller::adapt(const CancellerConfig& config) noexcept
{
    const int32_t kCount = spectrumBinsK;
    const float* errorSpectrum = work[0].data();
    const float echoWeight = config.afcEchoPowerWeight;

    // Step and reference power per bin, over every partition's reference.
    float* weighted = work[1].data();
    float* total = work[2].data();
    std::fill(weighted, weighted + kCount, 0.0f);
    std::fill(total, total + kCount, 0.0f);
    for (int32_t p = 0; p < partitionCountP; ++p)
    {
        const float* power = whitenedRefPower.data() + at(slotOfPartition(p) * kCount);
        const float* u = uncertainty.data() + at(p * kCount);
        for (int32_t k = 0; k < kCount; ++k)
        {
            weighted[k] += u[k] * power[k];
            total[k] += power[k];
        }
    }
    // step reuses the memory of weighted; each sum is read just before its bin is overwritten.
    float* step = weighted;
    for (int32_t k = 0; k < kCount; ++k)
    {
        // The smoothed error power makes steps small when other sound dominates the error. The
        // tiny constant avoids a division by zero in silence.
        step[k] = 1.0f / (echoWeight * weighted[k] + errorPowerSmoothed[at(k)] + 1e-20f);
        refPowerAverage[at(k)] = 0.9995f * refPowerAverage[at(k)] + 0.0005f * total[k];
        // Compares the present reference power with an average over about 2000 blocks. A quiet
        // reference then adds less process noise, and silence adds none, so uncertainty does not
        // build up while there is nothing to learn from.
        noiseRatio[at(k)] = config.afcPowerRatioOn ? std::min(1.0f, total[k] / (refPowerAverage[at(k)] + 1e-30f)) : 1.0f;
    }

    const float leak = config.afcLeakSec <= 0.0f
                           ? 1.0f
                           : static_cast<float>(std::exp(-blockSizeB / (static_cast<double>(config.afcLeakSec) * sampleRateHz)));
    // Uncertainty is a variance, so it shrinks with the square of the factor applied to the taps.
    // For a 10 s leak and 10 ms blocks the tap factor is exp(-0.001) = 0.999.
    const float leak2 = leak * leak;

    for (int32_t p = 0; p < partitionCountP; ++p)
    {
        const int32_t slot = slotOfPartition(p);
        const float* x = whitenedRefSpectra.data() + at(slot) * twoK();
        const float* xPower = whitenedRefPower.data() + at(slot * kCount);
        float* w = filterOf(p);
        float* u = uncertainty.data() + at(p * kCount);
        const float noise = config.afcProcessNoise * partitionWeight[at(p)];
        for (int32_t k = 0; k < kCount; ++k)
        {
            // A bin with band weight 0 gets no gain: its taps do not learn, and its uncertainty is
            // not reduced by the reference.
            const float g = u[k] * step[k] * bandWeight[at(k)];
            const float xr = x[2 * k], xi = x[2 * k + 1];
            const float er = errorSpectrum[2 * k], ei = errorSpectrum[2 * k + 1];
            // conj(X) E
            const float gr = xr * er + xi * ei;
            const float gi = xr * ei - xi * er;
            w[2 * k] = leak * (w[2 * k] + g * gr);
            w[2 * k + 1] = leak * (w[2 * k + 1] + g * gi);
            // The clamp keeps the variance from turning negative. The added noise keeps it above
            // zero, so the filter can still follow a changing path.
            u[k] = std::max(0.0f, 1.0f - g * echoWeight * xPower[k]) * leak2 * u[k] + noise * noiseRatio[at(k)];
        }
    }
}

// Finds bins where subtracting the prediction made the signal louder and shrinks their taps in all
// partitions. It overwrites work[1] and work[2], which adapt has finished with by now.
void FeedbackCanceller::guardDivergence(const CancellerConfig& config) noexcept
{
    float* micSpectrum = work[1].data();
    float* residualSpectrum = work[2].data();
    blockSpectrum(micBlock.data(), micSpectrum);
    // The residual mic - prediction (the scaled prediction of this block),
    // framed like blockSpectrum does.
    const int32_t silent = transformSizeN - blockSizeB;
    std::fill(residualSpectrum, residualSpectrum + silent, 0.0f);
    for (int32_t i = 0; i < blockSizeB; ++i)
        residualSpectrum[silent + i] = micBlock[at(i)] - prediction[at(i)];
    fftPlan.forward(residualSpectrum);

    // Decibels of power to a ratio: 1 dB gives 1.259, so the residual may exceed the microphone
    // power by about 26 percent.
    const float margin = std::pow(10.0f, config.afcDivergenceMarginDb / 10.0f);
    for (int32_t k = 0; k < spectrumBinsK; ++k)
    {
        const float yr = micSpectrum[2 * k], yi = micSpectrum[2 * k + 1];
        const float dr = residualSpectrum[2 * k], di = residualSpectrum[2 * k + 1];
        float& mic = micPowerSmoothed[at(k)];
        float& res = residualPowerSmoothed[at(k)];
        mic = 0.97f * mic + 0.03f * (yr * yr + yi * yi);
        res = 0.97f * res + 0.03f * (dr * dr + di * di);
        // The small offset keeps near-silent bins, where the ratio means little, from setting off
        // the guard.
        if (res > margin * mic + 1e-14f)
        {
            for (int32_t p = 0; p < partitionCountP; ++p)
            {
                float* w = filterOf(p);
                w[2 * k] *= config.afcDivergenceShrink;
                w[2 * k + 1] *= config.afcDivergenceShrink;
            }
            // Without this restart the slowly smoothed excess would shrink the same bin again on
            // following blocks, even after the filter had been corrected.
            res = mic;
        }
    }
}

// Weights each bin by how far it lies outside the configured band. adapt uses the weight to slow
// learning there, and the second loop lets the taps already learned fade.
void FeedbackCanceller::weighBands(const CancellerConfig& config) noexcept
{
    if (config.afcBandHighHz != cachedBandHighHz || config.afcBandLowHz != cachedBandLowHz)
    {
        cachedBandHighHz = config.afcBandHighHz;
        cachedBandLowHz = config.afcBandLowHz;
        for (int32_t k = 0; k < spectrumBinsK; ++k)
        {
            const float f = static_cast<float>(k * sampleRateHz / transformSizeN);
            float w = 1.0f;
            // Falls linearly over one octave above the upper edge: for 10000 Hz the weight is 0.5
            // at about 14142 Hz and 0 from 20000 Hz on.
            if (f > cachedBandHighHz)
                w = std::max(0.0f, 1.0f - std::log2(f / cachedBandHighHz));
            // Below the lower edge the weight is proportional to frequency: for 70 Hz, a bin at 35
            // Hz gets 0.5 and the bin at 0 Hz gets 0.
            if (f < cachedBandLowHz)
                w = std::min(w, f / std::max(1.0f, cachedBandLowHz));
            bandWeight[at(k)] = w;
        }
    }

    for (int32_t k = 0; k < spectrumBinsK; ++k)
    {
        const float w = bandWeight[at(k)];
        if (!(w < 0.999f))
            continue;
        // Applied on each block: weight 0 loses 2 percent per block, weight 0.5 loses 1 percent.
        const float shrink = 0.98f + 0.02f * w;
        for (int32_t p = 0; p < partitionCountP; ++p)
        {
            float* filter = filterOf(p);
            filter[2 * k] *= shrink;
            filter[2 * k + 1] *= shrink;
        }
    }
}

// Per-bin updates let a partition's response spread past its block of taps, where it would wrap
// into the prediction. Clearing that part costs two transforms, so only a few partitions are
// treated per block, in turn: 4 per block with 12 partitions reaches each one every third block.
void FeedbackCanceller::constrainPartitions(const CancellerConfig& config) noexcept
{
    const int32_t count = std::min(config.afcConstraintsPerBlock, partitionCountP);
    float* buffer = work[1].data();
    for (int32_t i = 0; i < count; ++i)
    {
        const int32_t p = constraintCursor;
        float* w = filterOf(p);
        std::copy(w, w + twoK(), buffer);
        fftPlan.inverse(buffer);
        // A partition keeps blockSize taps. The inverse leaves transformSize
        // samples; only those are ours to clear.
        std::fill(buffer + blockSizeB, buffer + transformSizeN, 0.0f);
        fftPlan.forward(buffer);
        const bool finite = std::all_of(buffer, buffer + twoK(), [](float v) { return std::isfinite(v); });
        if (finite)
        {
            std::copy(buffer, buffer + twoK(), w);
        }
        else
        {
            // One bad value spreads through the whole transform, so the partition is dropped. Its
            // uncertainty goes back to the starting value so that it can learn quickly again.
            std::fill(w, w + twoK(), 0.0f);
            float* u = uncertainty.data() + at(p * spectrumBinsK);
            std::fill(u, u + spectrumBinsK, config.afcInitialUncertainty);
        }
        constraintCursor = (constraintCursor + 1) % partitionCountP;
    }
}

// Moves the ring on by one slot and overwrites the oldest spectra, those that the last partition
// used until now. Raw spectra serve predict and whitened ones serve adapt, and both must go to the
// same slot to stay aligned.
void FeedbackCanceller::storeReferences() noexcept
{
    newestSlot = (newestSlot + 1) % totalPartitionsT;
    const int32_t n = transformSizeN;
    const int32_t b = blockSizeB;

    // The whitened frame is built from finished blocks, so older samples keep the whitening they
    // had when they arrived.
    std::copy(whitenedRefFrame.begin() + b, whitenedRefFrame.end(), whitenedRefFrame.begin());
    std::copy(whitenedRefBlock.begin(), whitenedRefBlock.end(), whitenedRefFrame.begin() + (n - b));

    float* buffer = work[1].data();
    std::copy(refHistory.end() - n, refHistory.end(), buffer);
    fftPlan.forward(buffer);
    std::copy(buffer, buffer + twoK(), rawRefSpectra.begin() + static_cast<std::ptrdiff_t>(at(newestSlot) * twoK()));

    std::copy(whitenedRefFrame.begin(), whitenedRefFrame.end(), buffer);
    fftPlan.forward(buffer);
    std::copy(buffer, buffer + twoK(), whitenedRefSpectra.begin() + static_cast<std::ptrdiff_t>(at(newestSlot) * twoK()));
    float* power = whitenedRefPower.data() + at(newestSlot * spectrumBinsK);
    for (int32_t k = 0; k < spectrumBinsK; ++k)
        power[k] = buffer[2 * k] * buffer[2 * k] + buffer[2 * k + 1] * buffer[2 * k + 1];
}

// Forms the next block's prediction by applying the filter to the raw references. The filter was
// learned on whitened signals, but reference and error pass through the same whitening, so the
// path it models also holds for the raw signal. The unscaled result is kept apart for the next
// error, so a low confidence does not disturb learning.
void FeedbackCanceller::predict(const CancellerConfig& config) noexcept
{
    const int32_t kCount = spectrumBinsK;
    float* y = predictionSpectrum.data();
    std::fill(y, y + twoK(), 0.0f);
    const bool masked = config.afcEarlyTapSuppression > 0.0f && tapMaskActive;
    for (int32_t p = startPartition; p < partitionCountP; ++p)
    {
        const float* w = filterOf(p);
        const float* x = rawRefSpectra.data() + at(slotOfPartition(p)) * twoK();
        const float* mask = tapMask.data() + at(p * kCount);
        for (int32_t k = 0; k < kCount; ++k)
        {
            const float wr = w[2 * k], wi = w[2 * k + 1];
            const float xr = x[2 * k], xi = x[2 * k + 1];
            const float m = masked ? mask[k] : 1.0f;
            // Complex product W X, without the conjugate used in adapt.
            y[2 * k] += m * (wr * xr - wi * xi);
            y[2 * k + 1] += m * (wr * xi + wi * xr);
        }
    }
    lastBlockOfInverse(y, rawPrediction.data());

    if (config.afcConfidenceBands >= 1 && config.afcConfidenceOn >= 1)
    {
        float* scaled = work[1].data();
        for (int32_t k = 0; k < kCount; ++k)
        {
            scaled[2 * k] = y[2 * k] * binConfidence[at(k)];
            scaled[2 * k + 1] = y[2 * k + 1] * binConfidence[at(k)];
        }
        lastBlockOfInverse(scaled, prediction.data());
        // The highest band value stands for the whole filter, so the divergence guard runs on the
        // next block as soon as one band is open.
        confidence = std::max(0.0f, *std::max_element(bandConfidence.begin(), bandConfidence.end()));
    }
    else
    {
        for (int32_t i = 0; i < blockSizeB; ++i)
            prediction[at(i)] = confidence * rawPrediction[at(i)];
    }
}
} // namespace quillane
