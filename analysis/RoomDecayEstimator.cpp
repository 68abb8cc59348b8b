/*
 * Turns per-hop bin powers into a decay time per band. Most work is uneven over time: update()
 * normally just adds to the band sums, and the hop that fills a step runs completeStep(), which
 * stores one level per band and then fits every band. fitBand() passes windows of the level ring
 * to fitDecaySeconds(), files accepted times through nearestCentre(), and moves the published
 * value. prepare() has to come first, since it sets the band edges, the step length and the
 * histogram centres.
 */
#include "analysis/RoomDecayEstimator.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
// Spread over 59 intervals, this puts neighbouring centres about 7% apart.
constexpr float logCentreSpan = 3.9765615f; // ln 8 - ln 0.15
constexpr float logFirstCentre = -1.89712f; // ln 0.15
// Applied per accepted fit, not per unit of time: the total tends to 1000 counts, and a histogram
// without new fits keeps its contents.
constexpr float histogramDecay = 0.999f;
constexpr float medianPull = 0.05f;
// The total must exceed this. Five fits add up to slightly under 5 because of the decay, so a band
// first moves after its sixth.
constexpr float minimumCounts = 5.0f;
// A floor this low only comes from silent steps (the 1e-20 floor of the level).
constexpr float unsetFloorDb = RoomDecayEstimator::emptyLevelDb + 1.0f;
} // namespace

void RoomDecayEstimator::prepare(double rate, int32_t fftSize, int32_t hopSize) noexcept
{
    numBins = fftSize / 2 + 1;
    // At 48 kHz with a hop of 128 this is 4 hops. At 44.1 kHz, 3.675 rounds to 4, and stepSeconds
    // becomes 11.6 ms; it is taken from the rounded count so that slopes stay in true seconds.
    stepHops = std::max<int32_t>(1, static_cast<int32_t>(std::lround(512.0 * rate / 48000.0 / hopSize)));
    stepSeconds = static_cast<float>(stepHops * hopSize / rate);
    sampleRate = static_cast<float>(rate);

    const float binHz = static_cast<float>(rate) / static_cast<float>(fftSize);
    for (int32_t i = 0; i <= bandCount; ++i)
    {
        const float edge = std::ceil(bandEdgeHz[i] / binHz);
        // Neighbouring bands share an edge, so no bin counts twice. At 8 kHz with 512 points, the
        // top band becomes 257 .. 257: it is empty, stays at -200 dB, never passes a fit and keeps
        // its reset value.
        bandEdges[i] = std::clamp(static_cast<int32_t>(edge), 0, numBins);
    }

    for (int32_t u = 0; u < centreCount; ++u)
    {
        centreLog[u] = static_cast<float>(u) * logCentreSpan / static_cast<float>(centreCount - 1) + logFirstCentre;
        centreSeconds[u] = std::exp(centreLog[u]);
    }

    reset(1.0f);
}

void RoomDecayEstimator::reset(float initialSeconds) noexcept
{
    bandSums.fill(0.0f);
    hopsInStep = 0;
    levelPos = 0;
    // fitBand() skips windows longer than this count, so the empty levels filled in below never
    // enter a fit.
    historyFill = 0;
    bandFloorDb.fill(emptyLevelDb);
    for (auto& row : levelHistoryDb)
        row.fill(emptyLevelDb);
    bandDecaySeconds.fill(initialSeconds != 0.0f ? initialSeconds : 0.0f);
    for (auto& counts : histograms)
        counts.fill(0.0f);
}

void RoomDecayEstimator::update(const float* power) noexcept
{
    for (int32_t j = 0; j < bandCount; ++j)
    {
        float sum = 0.0f;
        for (int32_t k = bandEdges[j]; k < bandEdges[j + 1]; ++k)
            sum += power[k];
        bandSums[j] += sum;
    }

    hopsInStep += 1;
    if (hopsInStep < stepHops)
        return;
    completeStep();
}

void RoomDecayEstimator::completeStep() noexcept
{
    for (int32_t j = 0; j < bandCount; ++j)
    {
        const float level = 10.0f * std::log10(bandSums[j] / static_cast<float>(hopsInStep) + 1e-20f);
        levelHistoryDb[j][levelPos] = level;
        // A slow minimum: drops at once, rises by 1 dB per second of signal.
        // A floor still at the empty level (after a reset or a silent step)
        // has measured nothing, and rising from -200 dB would keep the floor
        // tests inert for minutes: the next step with signal sets it.
        if (level < bandFloorDb[j] || bandFloorDb[j] <= unsetFloorDb)
            bandFloorDb[j] = level;
        else
            bandFloorDb[j] += stepSeconds;
    }

    bandSums.fill(0.0f);
    hopsInStep = 0;
    // Advanced before the fits, which count back from levelPos as the slot after the newest level.
    levelPos = (levelPos + 1) % historySteps;
    historyFill = std::min(historySteps, historyFill + 1);

    for (int32_t j = 0; j < bandCount; ++j)
        fitBand(j);
}

void RoomDecayEstimator::fitBand(int32_t j) noexcept
{
    std::array<float, historySteps> y {};
    auto& counts = histograms[j];

    // Each length reaches a different range: for an even decay at 10.7 ms steps, the 6 dB drop
    // that a fit demands limits 14 steps to about 1.4 s and 48 steps to about 5 s. One step can
    // add up to three counts.
    for (const int32_t M : fitLengths)
    {
        if (M > historyFill)
            continue;
        // The last M levels in order: the ring from the oldest to its end,
        // then from its start (two copies in place of a division a level).
        const auto& ring = levelHistoryDb[j];
        // With levelPos 5 and M = 14, oldest is 39: 9 levels come from slots 39 .. 47, then 5 from
        // slots 0 .. 4.
        const int32_t oldest = (levelPos - M + historySteps) % historySteps;
        const int32_t firstPart = std::min(M, historySteps - oldest);
        std::copy_n(ring.begin() + oldest, firstPart, y.begin());
        std::copy_n(ring.begin(), M - firstPart, y.begin() + firstPart);

        const float seconds = fitDecaySeconds(y.data(), M, bandFloorDb[j], stepSeconds);
        if (seconds <= 0.0f)
            continue;

        const int32_t u = nearestCentre(std::log(seconds));
        for (float& count : counts)
            count *= histogramDecay;
        counts[u] += 1.0f;
    }

    float total = 0.0f;
    for (const float count : counts)
        total += count;
    if (total <= minimumCounts)
        return;

    int32_t median = centreCount - 1;
    float running = 0.0f;
    for (int32_t u = 0; u < centreCount; ++u)
    {
        running += counts[u] / total;
        if (running >= 0.5f)
        {
            median = u;
            break;
        }
    }
    // Runs on every step once there are enough counts, even if this step's fits were all rejected.
    // From 1 s toward a median of 2 s, one step gives 1.05 s.
    bandDecaySeconds[j] += medianPull * (centreSeconds[median] - bandDecaySeconds[j]);
}

float RoomDecayEstimator::fitDecaySeconds(const float* y, int32_t M, float floorDb, float stepSeconds) noexcept
{
    for (int32_t i = 1; i < M; ++i)
        if (y[i] - y[i - 1] > 3.0f)
            return 0.0f;

    const float first = y[0];
    const float last = y[M - 1];
    // Negated as a whole, so a NaN level is rejected too.
    if (!(first - last >= 6.0f && first > floorDb + 20.0f && last > floorDb + 4.0f))
        return 0.0f;

    // Centring the time axis makes its sum zero, so the slope is sxy / sxx and the line passes
    // through the mean. M must be at least 2, or sxx is 0.
    const float centre = static_cast<float>(M - 1) * 0.5f;
    float sum = 0.0f;
    for (int32_t i = 0; i < M; ++i)
        sum += y[i];
    const float mean = sum / static_cast<float>(M);

    float sxy = 0.0f;
    float sxx = 0.0f;
    for (int32_t i = 0; i < M; ++i)
    {
        const float x = (static_cast<float>(i) - centre) * stepSeconds;
        sxy += (y[i] - mean) * x;
        sxx += x * x;
    }
    const float slope = sxy / sxx; // dB per second
    if (!(slope < -1.0f))
        return 0.0f;

    float squares = 0.0f;
    for (int32_t i = 0; i < M; ++i)
    {
        const float residual = y[i] - mean - (static_cast<float>(i) - centre) * slope * stepSeconds;
        squares += residual * residual;
    }
    if (std::sqrt(squares / static_cast<float>(M)) > 1.5f)
        return 0.0f;

    // Time to fall 60 dB: a slope of -30 dB per second gives 2 s.
    const float seconds = -60.0f / slope;
    if (!(seconds > 0.15f && seconds < 8.0f))
        return 0.0f;
    return seconds;
}

int32_t RoomDecayEstimator::nearestCentre(float logSeconds) const noexcept
{
    int32_t best = 0;
    // Distances are in logarithms, so nearness is by ratio: 1 s (ln = 0) lands on centre 28, about
    // 0.99 s.
    float bestDistance = std::fabs(logSeconds - centreLog[0]);
    for (int32_t u = 1; u < centreCount; ++u)
    {
        const float distance = std::fabs(logSeconds - centreLog[u]);
        if (distance < bestDistance)
        {
            best = u;
            bestDistance = distance;
        }
    }
    return best;
}
} // namespace quillane
