/*
 * Tracks the phase and smoothed power of each bin on every hop and, every passHops hops, runs an
 * analysis pass that turns them into cuts. processFrame() screens the hop, updates the tracking,
 * starts a pass when one is due and writes the per-bin cuts times the broadband gain. runPass()
 * fixes the order of the pass steps, which share a PassContext and the state in bins. The small
 * measures at the end read that state for those steps. prepare() must run before the first hop.
 */
#include "feedback/RingDetector.h"
#include "feedback/RingDetectorKernels.h"
#include "feedback/RingPhaseKernel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillane {

void RingDetector::prepare (double sampleRate, int newFftSize, int hopSize)
{
    fftSize = newFftSize;
    hop = hopSize;
    numBins = newFftSize / 2 + 1;
    // Picks the number of hops nearest to 5.3 ms, but at least one. At 48 kHz a hop of 128 gives
    // 1.99, so 2 hops and a passSec of 5.33 ms; a hop of 512 gives 0.497, which rounds to 0 and is
    // raised to 1.
    passHops = std::max (1, static_cast<int> (std::lround (0.0053 * sampleRate / static_cast<double> (hopSize))));
    passSec = static_cast<float> (static_cast<double> (passHops) * hopSize / sampleRate);
    binHz = static_cast<float> (sampleRate) / static_cast<float> (newFftSize);
    // The smoothing has a 15 ms time constant whatever the hop size; a hop of 128 at 48 kHz gives
    // about 0.837.
    powerCoef = static_cast<float> (std::exp (-(static_cast<double> (hopSize) / sampleRate) / 0.015));
    scanLo = std::max (3, static_cast<int> (120.0f / binHz));
    // The margin of 9 lets a pass read up to 8 bins above any scanned bin, as mirroredProminence()
    // does, without leaving the arrays.
    scanHi = std::min (numBins - 9, static_cast<int> (18000.0f / binHz));

    phaseAdvance.assign (static_cast<size_t> (numBins), 0.0f);
    maskDb.assign (static_cast<size_t> (numBins), 0.0f);
    // The step is wrapped in double precision before it becomes a float. With N 2048 and hop 512,
    // bin 3 advances 1.5 pi, stored as -0.5 pi.
    for (int k = 0; k < numBins; ++k)
        phaseAdvance[static_cast<size_t> (k)] = static_cast<float> (
            std::remainder (2.0 * std::numbers::pi * k * hopSize / newFftSize, 2.0 * std::numbers::pi));
    bins.resize (numBins, binHz);
    // reset() leaves this count alone, so it is cleared here.
    skippedHops = 0;
    reset();
}

void RingDetector::reset() noexcept
{
    bins.reset (binHz);
    for (auto& slot : probes)
        slot = ProbeSlot {};
    passCounter = 0;
    ringRow = 0;
    historyRow = 0;
    clock = 0.0;
    rangePower = 0.0;
    broadbandGain = 1.0f;
    stepState = 0;
    stepBin = -1;
    stepTime = 0.0f;
    stepLevel = 0.0f;
    stepCooldown = 0.0f;
    proofHold = 0.0f;
    heldDepthMax = 0.0f;
    ringingDepthMax = 0.0f;
    maxConfirmedCut = 0.0f;
    maxTonalDepth = 0.0f;
    maxRingoutDepth = 0.0f;
    howlPresent = 0;
    guardHold = 0;
}

bool RingDetector::inputIsUsable (const float* spectrum, const float* powerSpectrum, int count) noexcept
{
    // x * 0 is 0 for every finite x and NaN for an infinity or a NaN, so one
    // test of the sum of those products covers every value.
    return ringHopIsUsable (spectrum, powerSpectrum, count, maxTrackedPower);
}

void RingDetector::processFrame (const float* spectrum, const float* powerSpectrum, float engineActive, float* howlGain) noexcept
{
    // Before prepare() there are no bins, and howlGain is left untouched.
    if (numBins <= 0)
        return;

    // Hops in the hold are skipped without a check. The first one after it is tested again, and a
    // bad one starts a new hold.
    if (guardHold > 0)
    {
        --guardHold;
        ++skippedHops;
    }
    else if (! inputIsUsable (spectrum, powerSpectrum, numBins))
    {
        // Neither this hop nor the next ones whose window still holds its
        // samples are analysed, and what the signal had built up is forgotten
        // so that normal hops are tracked afresh. The cuts and their timers
        // stay; the curve of the last pass goes out unchanged.
        ++skippedHops;
        // With N 2048 and hop 512 this gives 3, the later hops whose window overlaps the refused
        // one.
        guardHold = std::max (0, fftSize / std::max (1, hop) - 1);
        bins.resetSignalTracking();
        // deviationSum was just cleared, so the count restarts with it and the next pass covers a
        // full passHops hops.
        passCounter = 0;
    }
    else
    {
        constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;
        // fftSize * binHz is the sample rate, so this is fs / (2 pi hop): about 14.9 Hz per radian
        // at 48 kHz with hop 512.
        const float hzPerRadian = static_cast<float> (fftSize) * binHz / (twoPi * static_cast<float> (hop));
        const float coef = powerCoef;

        ringPhaseStep (spectrum, powerSpectrum, phaseAdvance.data(), coef, hzPerRadian,
                       { bins.phase.data(), bins.prevPhase.data(), bins.smoothedPower.data(), bins.deviationSum.data() },
                       numBins);

        if (++passCounter >= passHops)
        {
            passCounter = 0;
            runPass (engineActive);
        }
    }

    // Both factors are 1 after reset(), so the output is unity until a pass changes them.
    const float broadband = broadbandGain;
    const float* cut = bins.cutGain.data();
    for (int k = 0; k < numBins; ++k)
        howlGain[k] = cut[k] * broadband;
}

void RingDetector::runPass (float engineActive) noexcept
{
    PassContext pass;
    pass.engineActive = engineActive;
    // The threshold falls as the engine setting rises: 24 at 0.5 and 14 at 1. At 0 or below it is
    // out of reach.
    pass.trig = engineActive > 0.0f ? 34.0f - 20.0f * engineActive : 1e9f;
    pass.forcedCandidates = config.ringForceMode >= 2 && proofHold > 0.0f && config.ringProbeDepthDb > 0.0f;

    updateLevelsAndCandidates (pass);
    updateScores (pass);

    // Bookkeeping after the scores.
    std::copy (bins.levelDb.begin(), bins.levelDb.end(), bins.historyRow (historyRow));
    // The index now names the row to be overwritten next, which is the oldest. Steps after this
    // line find levels from 9 passes ago there; steps before the copy find those from 10 passes
    // ago.
    historyRow = (historyRow + 1) % RingBinState::historyRows;
    clock += passSec;
    if (config.ringOn != 0)
    {
        double sum = 0.0;
        for (int k = scanLo; k < scanHi; ++k)
            sum += bins.smoothedPower[static_cast<size_t> (k)];
        rangePower = sum;
    }
    howlPresent = 0;
    heldDepthMax = 0.0f;
    ringingDepthMax = 0.0f;

    decideRingsAndDepths (pass);

    if (config.ringRiseDepthDb > 0.0f && engineActive > 0.0f)
        updateRiseCut (pass);
    // Refilled while a ringing cut is held, then run down to 0. forcedCandidates was set earlier,
    // so it sees the new value only in the next pass.
    proofHold = ringingDepthMax > 0.0f ? config.ringProofHoldSec : std::max (0.0f, proofHold - passSec);
    if (engineActive > 0.0f && config.ringProbeDepthDb > 0.0f)
        updateProbes (pass);

    // Cleared outside the conditions, so that a pass which skips these cuts reports 0 and not an
    // old depth.
    maxTonalDepth = 0.0f;
    maxRingoutDepth = 0.0f;
    if (config.ringTonalThresholdDb > 0.0f && engineActive > 0.0f && config.binMask != nullptr)
        updateTonalCut (pass);
    if (config.ringNotchSource > 0.0f && engineActive > 0.0f && config.binMask != nullptr)
        updateRingoutCut (pass);

    updateBroadbandGain (pass);
    buildCutCurve();
}

// ---- small shared measures ----

float RingDetector::levelAround (int k, int halfWidth) const noexcept
{
    // The first and last bins are left out, and an empty range returns -200.
    const int first = std::max (1, k - halfWidth);
    const int last = std::min (numBins - 2, k + halfWidth);
    float best = -200.0f;
    for (int j = first; j <= last; ++j)
        best = std::max (best, bins.levelDb[static_cast<size_t> (j)]);
    return best;
}

// Level of bin k above the mean of the 12 bins 3 to 8 away; nearer ones are left out as part of
// the peak. Where the lower neighbour would fall below lowestIndex, the upper one counts twice, so
// the divisor stays 12: for k = 5 and lowestIndex 1, distance 5 uses bin 10 twice.
float RingDetector::mirroredProminence (int k, int lowestIndex) const noexcept
{
    const float* level = bins.levelDb.data();
    float sum = 0.0f;
    for (int d = 3; d <= 8; ++d)
    {
        const int below = k - d >= lowestIndex ? k - d : k + d;
        sum += level[below] + level[k + d];
    }
    return level[k] - sum / 12.0f;
}

float RingDetector::jitterOverRows (int k, int rows) const noexcept
{
    // The newest `rows` rows of the deviation ring.
    float mean = 0.0f;
    // ringRow is taken as the next row to write, so r = 1 is the newest; adding deviationRows
    // keeps the index positive, and row 0 steps back to 31. rows must be 1 to 32.
    for (int r = 1; r <= rows; ++r)
        mean += bins.deviationAt ((ringRow - r + RingBinState::deviationRows) % RingBinState::deviationRows, k);
    mean /= static_cast<float> (rows);
    float spread = 0.0f;
    for (int r = 1; r <= rows; ++r)
    {
        const float d = bins.deviationAt ((ringRow - r + RingBinState::deviationRows) % RingBinState::deviationRows, k) - mean;
        spread += d * d;
    }
    return std::sqrt (spread / static_cast<float> (rows));
}

// Measured about zero, not about the mean as in jitterOverRows(), so a steady offset counts.
// Deviations of 2 and 4 Hz give 3.16 here and 1 there.
float RingDetector::rmsDeviation (int k, int rows) const noexcept
{
    float sum = 0.0f;
    for (int r = 1; r <= rows; ++r)
    {
        const float d = bins.deviationAt ((ringRow - r + RingBinState::deviationRows) % RingBinState::deviationRows, k);
        sum += d * d;
    }
    return std::sqrt (sum / static_cast<float> (rows));
}

double RingDetector::surroundPower (int k) const noexcept
{
    // Bins up to 12 away, without those within 3 of k.
    const int first = std::max (1, k - 12);
    const int last = std::min (numBins - 2, k + 12);
    double sum = 0.0;
    for (int j = first; j <= last; ++j)
        if (std::abs (j - k) > 3)
            sum += bins.smoothedPower[static_cast<size_t> (j)];
    return sum;
}

// Unlike surroundPower(), this includes the peak itself and stays inside the scan range.
double RingDetector::neighbourhoodPower (int k) const noexcept
{
    const int first = std::max (scanLo, k - 12);
    const int last = std::min (scanHi - 1, k + 12);
    double sum = 0.0;
    for (int j = first; j <= last; ++j)
        sum += bins.smoothedPower[static_cast<size_t> (j)];
    return sum;
}

float RingDetector::oldestHistoryMax (int k) const noexcept
{
    const float* oldest = bins.historyRow (historyRow);
    return std::max ({ oldest[k - 1], oldest[k], oldest[k + 1] });
}

float RingDetector::voiceAbsence (int k, float kneeDb) const noexcept
{
    // The floor of 1e-4 caps the attenuation at 80 dB and avoids the logarithm of 0. binMask must
    // not be null here.
    return absenceFromMaskDb (-20.0f * std::log10 (std::max (1e-4f, config.binMask[k])), kneeDb);
}

float RingDetector::absenceFromMaskDb (float maskDecibels, float kneeDb) noexcept
{
    const float halfKnee = kneeDb / 2.0f;
    // Rises from 0 at half the knee to 1 at the full knee: with a 12 dB knee, 9 dB gives 0.5. The
    // 0.1 minimum prevents a division by zero when the knee is 0.
    return std::clamp ((maskDecibels - halfKnee) / std::max (0.1f, halfKnee), 0.0f, 1.0f);
}

bool RingDetector::nearHarmonic (int k, float f0, int maxHarmonic) const noexcept
{
    if (f0 <= 0.0f)
        return false;
    const float hz = static_cast<float> (k) * binHz;
    // Takes the nearest harmonic, at least the first. With f0 200 Hz and 23.4 Hz bins, bin 26 at
    // 609 Hz is 9 Hz from the third and within the 17.6 Hz tolerance.
    const float n = std::max (1.0f, std::round (hz / f0));
    // A maxHarmonic of 0 sets no limit; otherwise bins past the limit are compared with the last
    // allowed harmonic.
    if (maxHarmonic > 0 && n > static_cast<float> (maxHarmonic))
        return std::abs (hz - static_cast<float> (maxHarmonic) * f0) < 0.75f * binHz;
    return std::abs (hz - n * f0) < 0.75f * binHz;
}

float RingDetector::nextRandom (float a, float b) noexcept
{
    // Unsigned overflow wraps, which gives the modulus of 2^32. The top 24 bits fit a float
    // exactly and scale to 0 up to just below 1.
    randomState = 1664525u * randomState + 1013904223u;
    return a + (b - a) * static_cast<float> (randomState >> 8) * 0x1p-24f;
}

bool RingDetector::largestOfThree (const std::vector<float>& v, int k) const noexcept
{
    const auto i = static_cast<size_t> (k);
    // Ties pass, so two equal neighbours can both count as peaks. k needs a bin on either side.
    return v[i] >= v[i - 1] && v[i] >= v[i + 1];
}

} // namespace quillane
