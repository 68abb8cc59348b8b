#include "analysis/BandGate.h"

#include "analysis/BinMath.h"
#include "analysis/InterferenceTiming.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
void refreshBandGateConfig(BandGateConfig& c, const EngineSettings& s) noexcept
{
    c.amountDb = s.trackerAmount;
    c.closedDb = s.trackerClosedDb;
    c.openDb = s.trackerOpenDb;
    c.lowHz = s.trackerLowHz;
    c.fullHz = s.trackerFullHz;
    c.closeSec = s.trackerCloseMs / 1000.0f;
    c.openSec = s.trackerOpenMs / 1000.0f;
    c.fastOpenDb = s.trackerFastOpenDb;
    c.noiseSec = s.trackerNoiseSec;
    c.absentDb = s.trackerAbsentDb;
    c.warmupSec = s.trackerWarmupSec;
    c.thresholdDb = s.trackerThresholdDb;
    c.peakSec = s.trackerPeakMs / 1000.0f;
    c.broadbandWeight = s.trackerBroadbandWeight;
    c.spread = s.trackerSpread;
    c.floorDb = s.trackerFloorDb;
    c.relaxWeight = s.trackerOn;
}

bool bandGateRuns(const EngineSettings& settings, bool maskValid) noexcept
{
    return settings.trackerAmount > 0.0f && settings.maskOn != 0 && maskValid;
}

void BandGate::prepare(int numBins)
{
    bandGateCurve.assign(static_cast<std::size_t>(std::max(numBins, 1)), 1.0f);
    reset();
}

void BandGate::reset() noexcept
{
    bandGateNoise.fill(0.0f);
    bandGateNoisePeak.fill(0.0f);
    bandGateSlow.fill(0.0f);
    bandGatePeak.fill(0.0f);
    bandGateDb.fill(0.0f);
    bandGateGains.fill(1.0f);
    std::fill(bandGateCurve.begin(), bandGateCurve.end(), 1.0f);
    voiceQuietTime = 0.0f;
    voiceAbsentTime = 0.0f;
    gateActivity = 0.0f;
}

// Four bands side by side: their sums are independent, so the four chains of
// additions overlap instead of waiting on each other, and each is the same
// sum as one band at a time.
std::array<float, BandGrid::numBands> sumBandPowers(std::span<const float> power, const std::array<int, BandGrid::numEdges>& e,
                                                 int first) noexcept
{
    constexpr int numBands = BandGrid::numBands;
    const int bins = static_cast<int>(power.size());
    std::array<float, numBands> out {};
    for (int j = first; j < numBands; j += 4)
    {
        const int group = std::min(4, numBands - j);
        std::array<int, 4> begin {}, length {};
        std::array<double, 4> sum {};
        for (int t = 0; t < group; ++t)
        {
            begin[t] = std::max(0, e[j + t]);
            length[t] = std::max(0, std::min(bins, e[j + t + 1]) - begin[t]);
        }
        const int common = group == 4 ? std::min({ length[0], length[1], length[2], length[3] }) : 0;
        for (int i = 0; i < common; ++i)
        {
            sum[0] += power[begin[0] + i];
            sum[1] += power[begin[1] + i];
            sum[2] += power[begin[2] + i];
            sum[3] += power[begin[3] + i];
        }
        for (int t = 0; t < group; ++t)
        {
            for (int i = common; i < length[t]; ++i)
                sum[t] += power[begin[t] + i];
            out[j + t] = static_cast<float>(sum[t]);
        }
    }
    return out;
}

void BandGate::update(const BandGateConfig& c, std::span<const float> power, const BandGrid& grid, float maskMeanDb,
                      float binHz, float dt, float feedbackLevel) noexcept
{
    // 1. Voice absence, from the mask.
    bool learning = false;
    if (maskMeanDb < -c.absentDb)
    {
        voiceQuietTime += dt;
        if (voiceQuietTime >= 0.01f)
        {
            voiceAbsentTime = std::min(1.0e6f, voiceAbsentTime + dt);
            learning = true;
        }
    }
    else
    {
        voiceQuietTime = 0.0f;
    }

    // 2. Band powers, followers, noise learning and thresholds.
    const auto& e = grid.edges();
    const float peakCoef = onePole(dt, std::max(1e-4f, c.peakSec));
    const float slowCoef = onePole(dt, 0.5f);
    const float noisePeakCoef = onePole(dt, 1.5f);
    const float learnRate = 1.0f - onePole(dt, std::max(0.01f, c.noiseSec));
    const float thresholdCeiling = std::pow(10.0f, c.thresholdDb / 10.0f);
    std::array<float, numBands> centre {}, threshold {};
    int first = numBands;
    for (int j = 0; j < numBands; ++j)
    {
        centre[j] = 0.5f * static_cast<float>(e[j] + e[j + 1]) * binHz;
        if (centre[j] > c.lowHz)
            first = std::min(first, j);
    }
    const std::array<float, numBands> bandPower = sumBandPowers(power, e, first);
    double peakSum = 1e-20, thresholdSum = 1e-20;
    for (int j = 0; j < numBands; ++j)
    {
        if (centre[j] <= c.lowHz)
        {
            bandGateGains[j] = 1.0f;
            continue;
        }
        float p = bandPower[j];
        if (! std::isfinite(p))
        {
            // A non-finite hop would stick in every follower: start the band over.
            p = 0.0f;
            bandGatePeak[j] = bandGateSlow[j] = bandGateNoise[j] = bandGateNoisePeak[j] = 0.0f;
        }

        float& peak = bandGatePeak[j];
        peak = std::max(p, peakCoef * peak + (1.0f - peakCoef) * p);
        float& slow = bandGateSlow[j];
        slow = slow > 0.0f ? slow + (p - slow) * (1.0f - slowCoef) : p;

        float& noise = bandGateNoise[j];
        float& noisePeak = bandGateNoisePeak[j];
        if (learning)
        {
            // A loud intrusion is learned four times slower once the estimate
            // has settled, and taken in only up to four times the noise: the
            // mask reports a voice onset a few hops late, and a power average
            // that took the onset in whole rose by tens of dB within those
            // hops, so the gate learned the voice as its noise and cut it. A
            // real rise of the noise is still learned, at about 10 dB/s.
            if (p > 4.0f * noise && voiceAbsentTime > c.warmupSec)
                noise += 3.0f * noise * 0.25f * learnRate;
            else
                noise += (p - noise) * learnRate;
            noisePeak = noisePeak < p ? p : noisePeak + (p - noisePeak) * (1.0f - noisePeakCoef);
        }
        else if (noise > slow)
        {
            // The noise can never stand above what the band actually carries.
            noisePeak *= slow / std::max(1e-20f, noise);
            noise = slow;
        }
        threshold[j] = std::clamp(0.5f * noisePeak, noise, thresholdCeiling * noise);
        peakSum += peak;
        thresholdSum += threshold[j];
    }

    // 3. Warm-up confidence and the broadband ratio of the gated range.
    const float confidence = std::clamp(voiceAbsentTime / std::max(0.001f, c.warmupSec), 0.0f, 1.0f);
    const float broadbandRatio = static_cast<float>(10.0 * std::log10(peakSum / thresholdSum));

    // 4. Gate law and smoothing per gated band.
    const float closeCoef = onePole(dt, c.closeSec);
    const float openCoef = onePole(dt, c.openSec);
    std::array<float, numBands> fade {};
    // The peaks over their thresholds in one vector pass of logarithms.
    std::array<float, numBands> peakOverThreshold {};
    for (int k = first; k < numBands; ++k)
        peakOverThreshold[k] = bandGatePeak[k] / (threshold[k] + 1e-20f);
    const auto gated = static_cast<std::size_t>(numBands - first);
    binmath::log10Of(peakOverThreshold.data() + first, peakOverThreshold.data() + first, gated);
    for (int k = first; k < numBands; ++k)
    {
        fade[k] = std::clamp((centre[k] - c.lowHz) / std::max(1.0f, c.fullHz - c.lowHz), 0.0f, 1.0f);
        float above = 10.0f * peakOverThreshold[k];
        if (c.broadbandWeight > 0.0f)
            above = std::max(above, broadbandRatio - 12.0f * (c.broadbandWeight - 1.0f));
        const float closure = std::clamp((c.openDb - above) / std::max(0.5f, c.openDb - c.closedDb), 0.0f, 1.0f);
        const float target = fade[k] * confidence * (-c.amountDb * closure);
        float& d = bandGateDb[k];
        if (target <= d)
        {
            d = closeCoef * d + (1.0f - closeCoef) * target;
        }
        else
        {
            const float a = above >= c.openDb + c.fastOpenDb ? 0.0f : openCoef;
            d = a * d + (1.0f - a) * target;
        }
    }

    // 5. Spread towards the mean of the gated bands (output only).
    std::array<float, numBands> spread = bandGateDb;
    if (c.spread > 0.0f && first < numBands)
    {
        float mean = 0.0f;
        for (int k = first; k < numBands; ++k)
            mean += bandGateDb[k];
        mean /= static_cast<float>(numBands - first);
        for (int k = first; k < numBands; ++k)
            spread[k] = bandGateDb[k] + (std::min(0.0f, mean) - bandGateDb[k]) * fade[k] * c.spread;
    }

    // 6. Relaxation while the feedback stages act.
    float relax = 1.0f;
    if (c.relaxWeight > 0.0f)
    {
        const float tau = feedbackLevel > gateActivity ? 0.02f : 2.0f;
        gateActivity = feedbackLevel + (gateActivity - feedbackLevel) * onePole(dt, tau);
        if (! std::isfinite(gateActivity))
            gateActivity = 0.0f;
        relax = 1.0f - std::clamp(c.relaxWeight, 0.0f, 1.0f) * std::clamp(gateActivity, 0.0f, 1.0f);
    }

    // 7. Output.
    const float floorDb = -std::max(c.amountDb, c.floorDb);
    for (int k = first; k < numBands; ++k)
        spread[k] = std::max(spread[k], floorDb) * relax;
    binmath::fromDecibels(spread.data() + first, bandGateGains.data() + first, gated, 20.0f);
    grid.expand(bandGateGains, bandGateCurve);
}
} // namespace quillane
