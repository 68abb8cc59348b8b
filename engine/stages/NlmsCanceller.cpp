/*
 * Predicts, from blocks of already processed signal, the part of the input that they explain, and
 * subtracts it, using an adaptive filter split into partitions in the frequency domain. For each
 * piece subtractPrediction() comes first and logs input and error at the current fill; adapt()
 * then logs the processed samples at the same place and alone moves the fill on, so both need the
 * same count. A full block triggers endOfBlock(), which corrects the weights with the error, then
 * admits the new reference and prepares the prediction that the next block's pieces read.
 */
#include "engine/stages/NlmsCanceller.h"

#include "dsp/EngineSettings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillane
{
namespace
{
constexpr int constraintsPerBlock = 4;
constexpr int powerSumRefreshBlocks = 256;
constexpr float powerSmoothing = 0.97f;
constexpr float totalSmoothing = 0.995f;
constexpr float divergenceShrink = 0.7f;

void zero(std::vector<float>& v) noexcept
{
    std::fill(v.begin(), v.end(), 0.0f);
}

// The smallest order whose power of two reaches size: 128 gives 7, 100 also gives 7.
int orderOf(int size) noexcept
{
    int order = 0;
    while ((1 << order) < size)
        ++order;
    return order;
}
} // namespace

void refreshNlmsCancellerConfig(NlmsCancellerConfig& config, const EngineSettings& settings, float hopSeconds) noexcept
{
    config.amount = std::min(1.0f, settings.afcAmount);
    config.stepLow = settings.afcStepLow;
    config.stepHigh = settings.afcStepHigh;
    // The rate per second becomes a factor per hop: 0.5 with hops of 0.01 s gives about 0.995. A
    // rate of 0 or less gives 1, so the weights never fade.
    config.leak = settings.afcInlineLeakRate > 0.0f ? std::exp(-settings.afcInlineLeakRate * hopSeconds) : 1.0f;
    config.divergenceDb = settings.afcDivergenceDb;
}

double nlmsFilterLengthSeconds(float lengthMs) noexcept
{
    return lengthMs > 0.0f ? static_cast<double>(lengthMs) / 1000.0 : 0.17;
}

void NlmsCanceller::prepare(double sampleRate, int hopSize, float lengthMs)
{
    const double lengthSeconds = nlmsFilterLengthSeconds(lengthMs);
    // A block of 64 gives a transform of 128, 65 bins and 130 floats per spectrum; a block of 100
    // needs 256, so the transform can exceed two blocks.
    block = std::max(8, hopSize);
    transform = 2;
    while (transform < 2 * block)
        transform *= 2;
    bins = transform / 2 + 1;
    spectrumFloats = transform + 2;
    // One partition per hop of filter length: 100 ms at 48 kHz is 4800 samples, which makes 75
    // partitions of 64.
    partitions = std::max(1, static_cast<int>(std::lround(lengthSeconds * sampleRate / std::max(1, hopSize))));

    // A plan of unchanged size is kept: preparing again allocates nothing.
    ensureFftPlan(plan, orderOf(transform));

    const auto spectra = static_cast<std::size_t>(partitions) * spectrumFloats;
    weightSpectra.assign(spectra, 0.0f);
    referenceSpectra.assign(spectra, 0.0f);
    referencePower.assign(static_cast<std::size_t>(partitions) * bins, 0.0f);
    powerSum.assign(static_cast<std::size_t>(bins), 0.0f);
    micPower.assign(static_cast<std::size_t>(bins), 0.0f);
    errorPower.assign(static_cast<std::size_t>(bins), 0.0f);
    step.assign(static_cast<std::size_t>(bins), 0.0f);
    referenceTime.assign(static_cast<std::size_t>(transform), 0.0f);
    workA.assign(static_cast<std::size_t>(2 * transform), 0.0f);
    workB.assign(static_cast<std::size_t>(2 * transform), 0.0f);
    predictionBlock.assign(static_cast<std::size_t>(block), 0.0f);
    errorBlock.assign(static_cast<std::size_t>(block), 0.0f);
    micBlock.assign(static_cast<std::size_t>(block), 0.0f);
    referenceBlock.assign(static_cast<std::size_t>(block), 0.0f);
    reset();
}

void NlmsCanceller::reset() noexcept
{
    zero(weightSpectra);
    zero(referenceSpectra);
    zero(referencePower);
    zero(powerSum);
    zero(micPower);
    zero(errorPower);
    zero(step);
    zero(referenceTime);
    zero(predictionBlock);
    zero(errorBlock);
    zero(micBlock);
    zero(referenceBlock);
    micTotal = 0.0f;
    errorTotal = 0.0f;
    metricDb = 0.0f;
    fill = 0;
    ringPosition = 0;
    constraintCursor = 0;
    blockCounter = 0;
}

void NlmsCanceller::subtractPrediction(float* ch0, float* ch1, int count, float amount) noexcept
{
    // Samples past the end of the block are left untouched, so a piece must not cross it.
    count = std::clamp(count, 0, block - fill);
    for (int i = 0; i < count; ++i)
    {
        const float mic = ch0[i];
        const float prediction = predictionBlock[fill + i];
        micBlock[fill + i] = mic;
        // The error takes the full prediction whatever the amount, so adaptation does not depend
        // on the audible depth. Input 1.0, prediction 0.4 and amount 0.5 give an output of 0.8 but
        // an error of 0.6.
        errorBlock[fill + i] = mic - prediction;
        ch0[i] = mic - amount * prediction;
        if (ch1 != nullptr)
            ch1[i] = ch0[i];
    }
}

void NlmsCanceller::adapt(const float* processed, int count, const NlmsCancellerConfig& config,
                          const float* binWeight) noexcept
{
    count = std::clamp(count, 0, block - fill);
    std::memcpy(referenceBlock.data() + fill, processed, static_cast<std::size_t>(count) * sizeof(float));
    fill += count;
    if (fill >= block)
    {
        endOfBlock(config, binWeight);
        fill = 0;
    }
}

void NlmsCanceller::spectrumOfBlock(float* out, const float* samples) noexcept
{
    // The zeros in front line the block up with the last points of the transform, where
    // endOfBlock() also reads its prediction.
    std::fill_n(out, transform - block, 0.0f);
    std::memcpy(out + transform - block, samples, static_cast<std::size_t>(block) * sizeof(float));
    plan->forward(out);
}

void NlmsCanceller::endOfBlock(const NlmsCancellerConfig& config, const float* binWeight) noexcept
{
    const int p = partitions;
    const int sf = spectrumFloats;
    float* e = workA.data();
    float* m = workB.data();

    // 1. Error and microphone spectra of the block (overlap-save).
    spectrumOfBlock(e, errorBlock.data());
    spectrumOfBlock(m, micBlock.data());

    // 2. Smoothed powers, step sizes and the divergence guard.
    const float newWeight = 1.0f - powerSmoothing;
    const float divergenceFactor = std::pow(10.0f, config.divergenceDb / 10.0f);
    float micSum = 0.0f;
    float errorSum = 0.0f;
    for (int k = 0; k < bins; ++k)
    {
        const float m2 = m[2 * k] * m[2 * k] + m[2 * k + 1] * m[2 * k + 1];
        const float e2 = e[2 * k] * e[2 * k] + e[2 * k + 1] * e[2 * k + 1];
        micSum += m2;
        errorSum += e2;
        float& pm = micPower[k];
        float& pe = errorPower[k];
        pm = powerSmoothing * pm + newWeight * m2;
        pe = powerSmoothing * pe + newWeight * e2;
        const float w = binWeight != nullptr ? std::clamp(binWeight[k], 0.0f, 1.0f) : 0.0f;
        // The weight blends the two steps: 0.1 and 0.5 at weight 0.25 give 0.2; without weights
        // the low step applies. powerSum still covers the references behind this block's
        // prediction, and 1e-9 keeps the division finite in silence.
        step[k] = (config.stepLow + (config.stepHigh - config.stepLow) * w) / (powerSum[k] + 1e-9f + 1e-4f * pm);
        // An error well above the input means the prediction adds energy. The bin shrinks in every
        // partition, and its smoothed error restarts at the input's level so that one burst is not
        // punished again and again.
        if (pe > divergenceFactor * pm + 1e-12f)
        {
            for (int q = 0; q < p; ++q)
            {
                float* wq = weightSpectra.data() + q * sf;
                wq[2 * k] *= divergenceShrink;
                wq[2 * k + 1] *= divergenceShrink;
            }
            pe = pm;
        }
    }

    // 3. Totals and the convergence metric.
    micTotal = totalSmoothing * micTotal + (1.0f - totalSmoothing) * micSum;
    errorTotal = totalSmoothing * errorTotal + (1.0f - totalSmoothing) * errorSum;
    // An error at a tenth of the input's power reads -10 dB; silence reads 0.
    metricDb = std::min(0.0f, 10.0f * std::log10((errorTotal + 1e-12f) / (micTotal + 1e-12f)));

    // 4. Gradient step of every partition against its reference spectrum.
    for (int q = 0; q < p; ++q)
    {
        float* wq = weightSpectra.data() + q * sf;
        // Partition q meets the reference q blocks back; adding p keeps the index from going
        // negative (position 1, q 3, p 8 gives slot 6). This must precede step 6, which would
        // shift the pairing by one block.
        const float* x = referenceSpectra.data() + ((ringPosition - q + p) % p) * sf;
        for (int k = 0; k < bins; ++k)
        {
            const float xr = x[2 * k];
            const float xi = x[2 * k + 1];
            const float er = e[2 * k];
            const float ei = e[2 * k + 1];
            // The error times the conjugate of the reference, that is, their correlation in this
            // bin, after the old weight has leaked.
            wq[2 * k] = config.leak * wq[2 * k] + step[k] * (xr * er + xi * ei);
            wq[2 * k + 1] = config.leak * wq[2 * k + 1] + step[k] * (xr * ei - xi * er);
        }
    }

    // 5. Keep a few partitions per block causal and no longer than a block.
    for (int c = 0; c < std::min(constraintsPerBlock, p); ++c)
    {
        // Taps beyond the block would wrap around in the circular convolution. The cursor carries
        // over between blocks, so 75 partitions are all visited within 19 blocks. A partition that
        // is no longer finite restarts from zero.
        float* wq = weightSpectra.data() + constraintCursor * sf;
        std::memcpy(m, wq, static_cast<std::size_t>(sf) * sizeof(float));
        plan->inverse(m);
        std::fill(m + block, m + transform, 0.0f);
        plan->forward(m);
        bool finite = true;
        for (int i = 0; i < sf; ++i)
            finite = finite && std::isfinite(m[i]);
        if (finite)
            std::memcpy(wq, m, static_cast<std::size_t>(sf) * sizeof(float));
        else
            std::fill_n(wq, sf, 0.0f);
        constraintCursor = constraintCursor + 1 == p ? 0 : constraintCursor + 1;
    }

    // 6. The block's reference enters the ring.
    std::memmove(referenceTime.data(), referenceTime.data() + block,
                 static_cast<std::size_t>(transform - block) * sizeof(float));
    std::memcpy(referenceTime.data() + transform - block, referenceBlock.data(),
                static_cast<std::size_t>(block) * sizeof(float));
    // Moving on first lands on the oldest slot, which the new block replaces.
    ringPosition = ringPosition + 1 == p ? 0 : ringPosition + 1;
    float* newest = referenceSpectra.data() + ringPosition * sf;
    float* newestPower = referencePower.data() + ringPosition * bins;
    // Transformed in a work buffer, as the spectrum needs two floats more than referenceTime has.
    std::memcpy(e, referenceTime.data(), static_cast<std::size_t>(transform) * sizeof(float));
    plan->forward(e);
    std::memcpy(newest, e, static_cast<std::size_t>(sf) * sizeof(float));
    for (int k = 0; k < bins; ++k)
    {
        // Swapping the slot's old power for the new one keeps the sum over all partitions without
        // adding them up again.
        powerSum[k] -= newestPower[k];
        newestPower[k] = newest[2 * k] * newest[2 * k] + newest[2 * k + 1] * newest[2 * k + 1];
        powerSum[k] += newestPower[k];
    }
    // Rounding drift of the running sums is wiped out now and then.
    blockCounter = blockCounter + 1 == powerSumRefreshBlocks ? 0 : blockCounter + 1;
    if (blockCounter == 0)
    {
        std::fill(powerSum.begin(), powerSum.end(), 0.0f);
        for (int q = 0; q < p; ++q)
            for (int k = 0; k < bins; ++k)
                powerSum[k] += referencePower[q * bins + k];
    }
    // Rounding in the subtraction can leave a sum slightly below 0, which could upset the step's
    // divisor.
    for (float& s : powerSum)
        s = std::max(0.0f, s);

    // 7. Prediction of the next block.
    std::fill(m, m + 2 * transform, 0.0f);
    for (int q = 0; q < p; ++q)
    {
        const float* wq = weightSpectra.data() + q * sf;
        const float* x = referenceSpectra.data() + ((ringPosition - q + p) % p) * sf;
        for (int k = 0; k < bins; ++k)
        {
            m[2 * k] += wq[2 * k] * x[2 * k] - wq[2 * k + 1] * x[2 * k + 1];
            m[2 * k + 1] += wq[2 * k] * x[2 * k + 1] + wq[2 * k + 1] * x[2 * k];
        }
    }
    plan->inverse(m);
    for (int i = 0; i < block; ++i)
    {
        // Only the last block of points is free of wrap-around. A value that is not finite becomes
        // 0, which lets the input through unchanged.
        const float v = m[transform - block + i];
        predictionBlock[i] = std::isfinite(v) ? v : 0.0f;
    }
}
} // namespace quillane
