// Confidence of the feedback canceller: how clearly the filter's energy peaks
// at one delay, overall and in five bands, and the optional early-tap mask.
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

constexpr float bandEdgesHz[FeedbackCanceller::bandCount][2] = {
    { 70.0f, 400.0f }, { 400.0f, 1000.0f }, { 1000.0f, 2500.0f }, { 2500.0f, 5000.0f }, { 5000.0f, 10000.0f }
};
// Geometric means of the edges above, such as sqrt(70 * 400) = 167.332, so the two lists must
// change together.
constexpr float bandCentresHz[FeedbackCanceller::bandCount] = { 167.332f, 632.4555f, 1581.1388f, 3535.534f, 7071.068f };

// The fields stay at 0 dB and not clear when there is no measurable peak, which callers treat as
// no confidence and no onset.
struct Clarity
{
    float clarityDb = 0.0f;
    int32_t peak = 0;
    bool clear = false;
};

// The peak of a partition energy profile against the median of the
// partitions before it.
Clarity clarityOf(const float* energy, int32_t count, float* scratch) noexcept
{
    Clarity result;
    const int32_t peak = static_cast<int32_t>(std::max_element(energy, energy + count) - energy);
    result.peak = peak;
    const float peakEnergy = energy[peak];
    // A peak in partitions 0 to 2 has too few partitions before it for a useful median and is
    // reported as 0 dB.
    if (peak > 2 && peakEnergy > 0.0f)
    {
        // nth_element reorders its input, so the median is taken on a copy and the smoothed
        // energies keep their partition order.
        std::copy(energy, energy + peak, scratch);
        std::nth_element(scratch, scratch + peak / 2, scratch + peak);
        const float median = scratch[peak / 2];
        // The tiny addend keeps the ratio finite when the earlier partitions are all zero. A peak
        // of 1 over a median of 0.01 gives 20 dB.
        result.clarityDb = 10.0f * std::log10(peakEnergy / (median + 1e-30f));
        result.clear = true;
    }
    return result;
}
} // namespace

// Moves linearly and never past the target, falling four times as fast as it rises. With rate
// 0.05, a value of 0.5 goes to 0.55 for target 1 and to 0.3 for target 0.
float FeedbackCanceller::smoothTowards(float previous, float target, float rate) const noexcept
{
    return target > previous ? std::min(previous + rate, target) : std::max(previous - 4.0f * rate, target);
}

// Smooths the partition energies first, because the peak, the onset and the overall target are all
// read from them. The overall result goes to smoothedConfidence, not to confidence.
void FeedbackCanceller::updateConfidence(const CancellerConfig& config) noexcept
{
    const int32_t kCount = spectrumBinsK;
    for (int32_t p = 0; p < partitionCountP; ++p)
    {
        const float* w = filterOf(p);
        double sum = 0.0;
        for (std::size_t i = 0; i < twoK(); ++i)
            sum += static_cast<double>(w[i]) * w[i];
        partitionEnergy[at(p)] = 0.7f * partitionEnergy[at(p)] + static_cast<float>(0.3 * sum);
    }

    const Clarity overall = clarityOf(partitionEnergy.data(), partitionCountP, sortScratch.data());
    clarityDb = overall.clarityDb;
    onsetPartition = 0;
    if (overall.clear)
    {
        const float quarter = 0.25f * partitionEnergy[at(overall.peak)];
        // Walks back from the peak to the first partition whose predecessor holds less than a
        // quarter of the peak energy. Energies 1, 1, 10, 30, 100 peak at 4 with a quarter of 25,
        // so the onset is 3. If no predecessor is that low, the onset stays 0.
        for (int32_t j = overall.peak; j >= 1; --j)
        {
            if (partitionEnergy[at(j - 1)] < quarter)
            {
                onsetPartition = j;
                break;
            }
        }
    }

    // The floor of 0.1 dB avoids a division by zero when both limits are equal. With limits of 6
    // and 16 dB, a clarity of 11 dB maps to 0.5.
    const float span = std::max(0.1f, config.afcConfidenceHighDb - config.afcConfidenceLowDb);
    float target = std::clamp((clarityDb - config.afcConfidenceLowDb) / span, 0.0f, 1.0f);
    if (static_cast<double>(blockSizeB) * cancellerBlockCount < static_cast<double>(config.afcWarmupSec) * sampleRateHz)
        target = 0.0f;
    // The step is the duration of 16 blocks over the rise time, so it fits one call per 16 blocks.
    // Blocks of 128 at 48 kHz and a rise of 1 s give about 0.043.
    const float rate = static_cast<float>(16.0 * blockSizeB / sampleRateHz) / std::max(0.01f, config.afcConfidenceRiseSec);
    smoothedConfidence = smoothTowards(smoothedConfidence, target, rate);

    if (config.afcConfidenceBands >= 1)
    {
        const float binHz = static_cast<float>(sampleRateHz / transformSizeN);
        for (int32_t band = 0; band < bandCount; ++band)
        {
            // Starting at bin 1 leaves out DC. A band wholly above the spectrum gets lo > hi, so
            // its sum is zero and its energy decays.
            const int32_t lo = std::max(1, static_cast<int32_t>(std::ceil(bandEdgesHz[band][0] / binHz)));
            const int32_t hi = std::min(kCount - 1, static_cast<int32_t>(std::floor(bandEdgesHz[band][1] / binHz)));
            float* energy = bandPartitionEnergy.data() + at(band * partitionCountP);
            for (int32_t p = 0; p < partitionCountP; ++p)
            {
                const float* w = filterOf(p);
                double sum = 0.0;
                for (int32_t k = lo; k <= hi; ++k)
                    sum += static_cast<double>(w[2 * k]) * w[2 * k] + static_cast<double>(w[2 * k + 1]) * w[2 * k + 1];
                energy[p] = 0.7f * energy[p] + static_cast<float>(0.3 * sum);
            }
            bandClarityDb[at(band)] = clarityOf(energy, partitionCountP, sortScratch.data()).clarityDb;
            const float bandTarget = std::clamp((bandClarityDb[at(band)] - config.afcConfidenceLowDb) / span, 0.0f, 1.0f);
            bandConfidence[at(band)] = smoothTowards(bandConfidence[at(band)], bandTarget, rate);
        }

        for (int32_t k = 0; k < kCount; ++k)
        {
            const float f = std::max(1.0f, static_cast<float>(k) * binHz);
            float value;
            if (f <= bandCentresHz[0])
                value = bandConfidence[0];
            else if (f > bandCentresHz[bandCount - 1])
                value = bandConfidence[bandCount - 1];
            else
            {
                int32_t i = 0;
                // Stopping at bandCount - 2 keeps centre i + 1 inside the table.
                while (i < bandCount - 2 && f > bandCentresHz[i + 1])
                    ++i;
                // Interpolates on a logarithmic frequency axis: 325.3 Hz, the geometric mean of
                // the first two centres, gives t = 0.5.
                const float t = std::clamp(std::log(f / bandCentresHz[i]) / std::log(bandCentresHz[i + 1] / bandCentresHz[i]), 0.0f, 1.0f);
                value = bandConfidence[at(i)] + t * (bandConfidence[at(i + 1)] - bandConfidence[at(i)]);
            }
            binConfidence[at(k)] = value;
        }
    }

    // Must follow the onset search, since the mask is built around onsetPartition.
    if (config.afcEarlyTapSuppression > 0.0f)
        updateTapMask(config);
}

void FeedbackCanceller::updateTapMask(const CancellerConfig& config) noexcept
{
    const int32_t kCount = spectrumBinsK;
    for (int32_t p = 0; p < partitionCountP; ++p)
    {
        const float* w = filterOf(p);
        float* energy = tapEnergy.data() + at(p * kCount);
        // Smoothed before the early return below, so the energies are already current when a late
        // enough onset turns the mask on.
        for (int32_t k = 0; k < kCount; ++k)
            energy[k] = 0.7f * energy[k] + 0.3f * (w[2 * k] * w[2 * k] + w[2 * k + 1] * w[2 * k + 1]);
    }

    // Partitions before this index are muted. The one just before the onset is left to the gradual
    // rule, so a soft start of the path is not cut off.
    const int32_t early = onsetPartition - 1;
    if (early < 3)
    {
        std::fill(tapMask.begin(), tapMask.end(), 1.0f);
        tapMaskActive = false;
        return;
    }
    tapMaskActive = true;
    for (int32_t k = 0; k < kCount; ++k)
    {
        float sum = 0.0f;
        for (int32_t p = 0; p < early; ++p)
            sum += tapEnergy[at(p * kCount + k)];
        const float mean = sum / static_cast<float>(early);
        for (int32_t p = 0; p < partitionCountP; ++p)
        {
            float& mask = tapMask[at(p * kCount + k)];
            // Later taps shrink according to how little they rise above the mean early energy of
            // the same bin. With suppression 2 and mean 0.1, a tap energy of 0.8 gives 0.75, and
            // 0.2 or less gives 0.
            mask = p < early ? 0.0f
                             : std::clamp(1.0f - config.afcEarlyTapSuppression * mean / (tapEnergy[at(p * kCount + k)] + 1e-30f), 0.0f, 1.0f);
        }
    }
}
} // namespace quillane
