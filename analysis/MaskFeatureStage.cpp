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

float levelDb(float power) noexcept
{
    return 10.0f * std::log10(power + 1e-20f);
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

    for (int k = 0; k < bands; ++k)
    {
        const int first = std::min(edges[k], bins);
        const int end = std::min(edges[k + 1], bins);
        if (end <= first)
            continue;
        const auto count = static_cast<float>(end - first);
        bandSum(powerSum)[k] += rangeSum(in.powerSpectrum, first, end);
        bandSum(reverbASum)[k] += rangeSum(in.reverbEstimateA, first, end);
        bandSum(noiseFloorSum)[k] += rangeSum(in.noiseFloor, first, end);
        bandSum(noiseEstimateSum)[k] += rangeSum(in.noiseEstimate, first, end);
        bandSum(reverbBSum)[k] += rangeSum(in.reverbEstimateB, first, end);
        bandSum(suppressionSum)[k] += rangeSum(in.suppressionGain, first, end) / count;

        float ring = std::max(0.0f, bandSum(ringScoreMax)[k]);
        if (static_cast<int>(in.ringScore.size()) >= end)
            for (int i = first; i < end; ++i)
                ring = std::max(ring, in.ringScore[static_cast<std::size_t>(i)]);
        bandSum(ringScoreMax)[k] = ring;

        // Mean log power against the log of the mean power: 0 dB for a flat
        // band, below 0 the more it is dominated by a few bins.
        const float m1 = rangeSum(logPower, first, end) / count;
        const float m2 = rangeSum(in.powerSpectrum, first, end) / count;
        bandSum(flatnessSum)[k] += tenOverLn10 * (m1 - std::log(m2 + 1e-20f));
    }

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
    const float t = levelDb(total);
    totalLevelPeakDb = std::max(totalLevelPeakDb - totalLevelDecayDb, t);

    features[totalAgainstPeak] = std::clamp(t - totalLevelPeakDb, -80.0f, 0.0f);
    for (int k = 0; k < bands; ++k)
    {
        const float l = levelDb(bandSum(powerSum)[k]);
        features[bandLevel + k] = std::clamp(l - t, -80.0f, 0.0f);
        features[againstReverbA + k] = std::clamp(l - levelDb(bandSum(reverbASum)[k]), -20.0f, 50.0f);
        features[againstNoiseEstimate + k] = std::clamp(l - levelDb(bandSum(noiseEstimateSum)[k]), -20.0f, 50.0f);
        features[againstNoiseFloor + k] = std::clamp(l - levelDb(bandSum(noiseFloorSum)[k]), -20.0f, 50.0f);
        features[suppressionLevel + k] =
            std::clamp(20.0f * std::log10(0.5f * bandSum(suppressionSum)[k] + 1e-20f), -50.0f, 0.0f);
        features[levelChange + k] = std::clamp(l - prevBandLevelDb[k], -30.0f, 30.0f);
        prevBandLevelDb[k] = l;
        features[ringScore + k] = std::log(1.0f + bandSum(ringScoreMax)[k]);
        features[againstReverbB + k] = std::clamp(l - levelDb(bandSum(reverbBSum)[k]), -20.0f, 50.0f);
        features[flatness + k] = std::clamp(0.5f * bandSum(flatnessSum)[k], -30.0f, 0.0f);
    }
    for (int j = 0; j < 7; ++j)
        features[decayTime + j] = std::log(std::max(0.05f, bandDecayTimes[static_cast<std::size_t>(j)]));

    // A non-finite estimate must not reach the networks: it would reset them
    // on every step. Such a feature is taken as 0 (the neutral value).
    for (float& f : features)
        if (! std::isfinite(f))
            f = 0.0f;
}
} // namespace quillane
