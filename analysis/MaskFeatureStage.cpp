#include "analysis/MaskFeatureStage.h"

#include "analysis/BinMath.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
enum Sum
{
    powerSum,
    reverbASum,
    noiseFloorSum,
    noiseEstimateSum,
    suppressionSum,
    ringScoreMax,
    reverbBSum,
    flatnessSum
};

constexpr int bands = BandGrid::numBands;
constexpr float tenOverLn10 = 4.3429446f;

// std::max(start, values[i]) over the range, start not NaN (and not -0): a
// NaN value is passed over and a tie keeps the value held, so the largest
// is the same in any order and a long range takes eight running maxima.
float largestFrom(float start, const float* __restrict values, int first, int end) noexcept
{
    constexpr int lanes = 8;
    float lane[lanes];
    for (float& l : lane)
        l = start;
    int i = first;
    for (; i + lanes <= end; i += lanes)
        for (int j = 0; j < lanes; ++j)
            lane[j] = std::max(lane[j], values[i + j]);
    float largest = start;
    for (const float l : lane)
        largest = std::max(largest, l);
    for (; i < end; ++i)
        largest = std::max(largest, values[i]);
    return largest;
}

float rangeSum(std::span<const float> v, int first, int end) noexcept
{
    float s = 0.0f;
    for (int i = first; i < end; ++i)
        s += v[static_cast<std::size_t>(i)];
    return s;
}
} // namespace

void MaskFeatureStage::prepare(const BandGrid& grid, double sampleRate, int hopSize)
{
    edges = grid.edges();
    logPower.assign(static_cast<std::size_t>(grid.numBins()), 0.0f);
    totalLevelDecayDb = static_cast<float>(6.0 * (2.0 * hopSize / sampleRate));
    reset();
}

void MaskFeatureStage::reset() noexcept
{
    features.fill(0.0f);
    lastBandPower.fill(0.0f);
    maskHopCounter = 0;
    bandSums.fill(0.0f);
    totalLevelPeakDb = -100.0f;
    prevBandLevelDb.fill(-100.0f);
}

bool MaskFeatureStage::addHop(const MaskFeatureInputs& in) noexcept
{
    const int bins = static_cast<int>(std::min(logPower.size(), in.powerSpectrum.size()));
    for (int i = 0; i < bins; ++i)
        logPower[static_cast<std::size_t>(i)] = in.powerSpectrum[static_cast<std::size_t>(i)] + 1e-20f;
    binmath::naturalLogOf(logPower.data(), logPower.data(), static_cast<std::size_t>(std::max(bins, 0)));

    // Each band's sums in bin order; the logarithms of the mean powers in
    // one vector pass after the loop.
    std::array<float, bands> meanPower {};
    std::array<float, bands> meanLogPower {};
    std::array<bool, bands> filled {};
    for (int k = 0; k < bands; ++k)
    {
        const int first = std::min(edges[k], bins);
        const int end = std::min(edges[k + 1], bins);
        if (end <= first)
            continue;
        const auto count = static_cast<float>(end - first);
        const float sumPower = rangeSum(in.powerSpectrum, first, end);
        const float sumSuppression = rangeSum(in.suppressionGain, first, end);
        const float sumLog = rangeSum(logPower, first, end);
        bandSum(powerSum)[k] += sumPower;
        bandSum(reverbASum)[k] += rangeSum(in.reverbEstimateA, first, end);
        bandSum(noiseFloorSum)[k] += rangeSum(in.noiseFloor, first, end);
        bandSum(noiseEstimateSum)[k] += rangeSum(in.noiseEstimate, first, end);
        bandSum(reverbBSum)[k] += rangeSum(in.reverbEstimateB, first, end);
        bandSum(suppressionSum)[k] += sumSuppression / count;

        float ring = std::max(0.0f, bandSum(ringScoreMax)[k]);
        if (static_cast<int>(in.ringScore.size()) >= end)
            ring = largestFrom(ring, in.ringScore.data(), first, end);
        bandSum(ringScoreMax)[k] = ring;

        const auto b = static_cast<std::size_t>(k);
        meanLogPower[b] = sumLog / count;
        meanPower[b] = sumPower / count + 1e-20f;
        filled[b] = true;
    }

    // Mean log power against the log of the mean power: 0 dB for a flat
    // band, below 0 the more it is dominated by a few bins.
    binmath::naturalLogOf(meanPower.data(), meanPower.data(), meanPower.size());
    for (int k = 0; k < bands; ++k)
        if (filled[static_cast<std::size_t>(k)])
            bandSum(flatnessSum)[k] += tenOverLn10 * (meanLogPower[static_cast<std::size_t>(k)] - meanPower[static_cast<std::size_t>(k)]);

    if (++maskHopCounter < 2)
        return false;
    formFeatures(in.bandDecayTimes);
    lastBandPower = std::array<float, bands> {};
    std::copy_n(bandSum(powerSum).begin(), bands, lastBandPower.begin());
    maskHopCounter = 0;
    bandSums.fill(0.0f);
    return true;
}

void MaskFeatureStage::formFeatures(std::span<const float, 7> bandDecayTimes) noexcept
{
    using namespace maskFeature;
    float total = 0.0f;
    for (int k = 0; k < bands; ++k)
        total += bandSum(powerSum)[k];

    // Every level of the step in one vector pass of log10 (the levels of the
    // total, of the five power sums and of the mean suppression gain), and
    // the natural logarithms of the ring scores and decay times in another.
    enum Level
    {
        powerLevel,
        reverbALevel,
        noiseEstimateLevel,
        noiseFloorLevel,
        reverbBLevel,
        suppressionLevelDb,
        levelRows
    };
    std::array<float, levelRows * bands + 1> logs;
    auto row = [&logs](int which) { return logs.data() + which * bands; };
    for (int k = 0; k < bands; ++k)
    {
        row(powerLevel)[k] = bandSum(powerSum)[k] + 1e-20f;
        row(reverbALevel)[k] = bandSum(reverbASum)[k] + 1e-20f;
        row(noiseEstimateLevel)[k] = bandSum(noiseEstimateSum)[k] + 1e-20f;
        row(noiseFloorLevel)[k] = bandSum(noiseFloorSum)[k] + 1e-20f;
        row(reverbBLevel)[k] = bandSum(reverbBSum)[k] + 1e-20f;
        row(suppressionLevelDb)[k] = 0.5f * bandSum(suppressionSum)[k] + 1e-20f;
    }
    logs[levelRows * bands] = total + 1e-20f;
    binmath::log10Of(logs.data(), logs.data(), logs.size());

    std::array<float, bands + 7> naturalLogs;
    for (int k = 0; k < bands; ++k)
        naturalLogs[static_cast<std::size_t>(k)] = 1.0f + bandSum(ringScoreMax)[k];
    for (int j = 0; j < 7; ++j)
        naturalLogs[static_cast<std::size_t>(bands + j)] = std::max(0.05f, bandDecayTimes[static_cast<std::size_t>(j)]);
    binmath::naturalLogOf(naturalLogs.data(), naturalLogs.data(), naturalLogs.size());

    const float t = 10.0f * logs[levelRows * bands];
    totalLevelPeakDb = std::max(totalLevelPeakDb - totalLevelDecayDb, t);

    features[totalAgainstPeak] = std::clamp(t - totalLevelPeakDb, -80.0f, 0.0f);
    for (int k = 0; k < bands; ++k)
    {
        const float l = 10.0f * row(powerLevel)[k];
        features[bandLevel + k] = std::clamp(l - t, -80.0f, 0.0f);
        features[againstReverbA + k] = std::clamp(l - 10.0f * row(reverbALevel)[k], -20.0f, 50.0f);
        features[againstNoiseEstimate + k] = std::clamp(l - 10.0f * row(noiseEstimateLevel)[k], -20.0f, 50.0f);
        features[againstNoiseFloor + k] = std::clamp(l - 10.0f * row(noiseFloorLevel)[k], -20.0f, 50.0f);
        features[suppressionLevel + k] = std::clamp(20.0f * row(suppressionLevelDb)[k], -50.0f, 0.0f);
        features[levelChange + k] = std::clamp(l - prevBandLevelDb[k], -30.0f, 30.0f);
        prevBandLevelDb[k] = l;
        features[ringScore + k] = naturalLogs[static_cast<std::size_t>(k)];
        features[againstReverbB + k] = std::clamp(l - 10.0f * row(reverbBLevel)[k], -20.0f, 50.0f);
        features[flatness + k] = std::clamp(0.5f * bandSum(flatnessSum)[k], -30.0f, 0.0f);
    }
    for (int j = 0; j < 7; ++j)
        features[decayTime + j] = naturalLogs[static_cast<std::size_t>(bands + j)];

    // A non-finite estimate must not reach the networks: it would reset them
    // on every step. Such a feature is taken as 0 (the neutral value).
    for (float& f : features)
        if (! std::isfinite(f))
            f = 0.0f;
}
} // namespace quillane
