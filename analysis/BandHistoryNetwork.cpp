/*
 * Estimates how much of each band's input power is the engine's own earlier output, by running a
 * small recurrent network over a history of output powers. The work is spread over cycles of
 * sliceCount hops: processHop sums the output power, runs the network on one slice of bands per
 * hop and calls update at the end of the cycle. The slices turn the input matrix left by the
 * previous update into lagWeights; update applies these to the output-power ring, giving
 * binEstimate and estimateRatio for updateGain, and builds the next matrix. prepare must come
 * first, as it sizes the arrays and picks the weight table.
 */
#include "analysis/BandHistoryNetwork.h"
#include "platform/VectorTarget.h"

#include "analysis/BandHistoryKernels.h"
#include "analysis/BinMath.h"
#include "analysis/Gemm4xN.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
// The grid's frequencies are taken at 46.875 Hz per bin (1024 points at
// 48 kHz) at every rate, so the categories and descriptors the weights were
// built for do not move with the rate.
constexpr float gridBinHz = 46.875f;

// Category frequency ranges [lower, upper) in Hz; bands outside are -1.
constexpr std::array<float, 7> categoryEdgesHz { 94.0f, 400.0f, 1200.0f, 3000.0f, 6000.0f, 10000.0f, 20000.0f };

// The ring offsets of the thirteen output-level rows of the input matrix.
constexpr std::array<int, 13> levelRowLags { 0, 1, 2, 3, 4, 5, 7, 9, 12, 15, 19, 23, 27 };

// Added to every band power, so that logarithms stay finite and the division by prevBandPower
// never meets zero. It equals -120 dB, the value trackedPeakDb starts from.
constexpr float floorPower = 1e-12f;
// The bottom of the normalisedLevels range: -70 / 15 + 1 = -3.67. After a reset the ring therefore
// reads as silence.
constexpr float restingOutputLevel = -3.67f;

// Levels in dB against the tracked peak, mapped to -3.67 .. 3, of every
// band at once: the logarithms in one vector pass.
void normalisedLevels(const std::array<float, BandHistoryNetwork::bandCount>& power, float peakDb,
                      float* levels) noexcept
{
    for (std::size_t k = 0; k < power.size(); ++k)
        levels[k] = power[k] + floorPower;
    binmath::log10Of(levels, levels, power.size());
    // A band at the tracked peak maps to 1, one 15 dB below it to 0 and one 30 dB below it to -1.
    for (std::size_t k = 0; k < power.size(); ++k)
        levels[k] = std::clamp(10.0f * levels[k] - peakDb, -70.0f, 30.0f) / 15.0f + 1.0f;
}

// sums[k] += a[k] x b[k].
[[gnu::noinline]] void accumulateProducts(float* __restrict sums, const float* __restrict a, const float* __restrict b, int n) noexcept
{
    for (int k = 0; k < n; ++k)
        sums[k] += a[k] * b[k];
}

void fillCoefficients(std::vector<float>& v, int bins, double binHz, float hopMs, float tauMs)
{
    // Bin 0 keeps 1.0 and the loop starts at bin 1, because the frequency is a divisor below.
    v.assign(static_cast<std::size_t>(bins), 1.0f);
    for (int i = 1; i < bins; ++i)
    {
        const double f = i * binHz;
        // Lengthens the time constant at low frequencies: by 6 ms up to 1 kHz, by 3 ms at 2 kHz.
        // With tauMs = 5 that gives 11 ms and 8 ms.
        const double extra = 6.0 * std::min(1000.0 / f, 1.0);
        v[i] = static_cast<float>(1.0 - std::exp(-hopMs / (tauMs + extra)));
    }
}

// Each band's input-matrix column: rows r of the matrix, band k.
inline float& at(std::array<float, BandHistoryNetwork::inputRows * BandHistoryNetwork::bandCount>& m, int r, int k) noexcept
{
    return m[static_cast<std::size_t>(r * BandHistoryNetwork::bandCount + k)];
}
} // namespace

void BandHistoryNetwork::prepare(double sampleRate, int fftSize, int hopSize, const WeightTables& weightTables)
{
    tables = weightTables;
    numBins = fftSize / 2 + 1;
    // Powers are multiplied by the square of this to match a 1024-point transform: 2048 points
    // give 0.5, hence a quarter of the power.
    binScale = 1024.0f / static_cast<float>(fftSize);
    hopMs = static_cast<float>(hopSize * 1000.0 / sampleRate);

    // Bands are 1 bin wide from bin 2, then 2, 4 and 8 bins wide: 63 + 32 + 32 + 22 edges bound
    // 148 bands. The last band ends at bin 431 and update reads one bin beyond it, so the spectrum
    // needs at least 433 bins.
    int e = 0;
    for (int bin = 2; bin <= 64; ++bin)
        bandEdges[static_cast<std::size_t>(e++)] = bin;
    for (int bin = 66; bin <= 128; bin += 2)
        bandEdges[static_cast<std::size_t>(e++)] = bin;
    for (int bin = 132; bin <= 256; bin += 4)
        bandEdges[static_cast<std::size_t>(e++)] = bin;
    for (int bin = 264; bin <= 432; bin += 8)
        bandEdges[static_cast<std::size_t>(e++)] = bin;

    categoryCount.fill(0);
    for (int k = 0; k < bandCount; ++k)
    {
        const int width = bandEdges[k + 1] - bandEdges[k];
        const float c = static_cast<float>(bandEdges[k] + bandEdges[k + 1] - 1) / 2.0f;
        const float f = c * gridBinHz;
        bandCentres[k] = c;
        // Both ends of the grid fall outside the categories: the first band lies at 2 x 46.875 =
        // 93.75 Hz, just below 94, and the last at 427.5 x 46.875 = 20039 Hz.
        int8_t category = -1;
        for (int g = 0; g < 6; ++g)
            if (f >= categoryEdgesHz[g] && f < categoryEdgesHz[g + 1])
                category = static_cast<int8_t>(g);
        bandCategory[k] = category;
        if (category >= 0)
            ++categoryCount[category];
        bandDescriptors[0][k] = std::log2(f / 1000.0f) / 3.0f;
        bandDescriptors[1][k] = f / 10000.0f - 1.0f;
        bandDescriptors[2][k] = static_cast<float>(width) * 0.25f - 1.0f;
    }

    binBand.assign(static_cast<std::size_t>(numBins), 0);
    binFrac.assign(static_cast<std::size_t>(numBins), 0.0f);
    int b = 0;
    for (int i = 0; i < numBins; ++i)
    {
        const auto x = static_cast<float>(i);
        // b stops at bandCount - 2, so b + 1 is a valid band for every bin. Bins beyond the outer
        // centres get a fraction clamped to 0 or 1 and take the outer band's value.
        while (b <= bandCount - 3 && bandCentres[b + 1] < x)
            ++b;
        binBand[i] = b;
        binFrac[i] = std::clamp((x - bandCentres[b]) / (bandCentres[b + 1] - bandCentres[b]), 0.0f, 1.0f);
    }

    const double binHz = sampleRate / fftSize;
    lowRamp.assign(static_cast<std::size_t>(numBins), 0.0f);
    highRamp.assign(static_cast<std::size_t>(numBins), 0.0f);
    for (int i = 0; i < numBins; ++i)
    {
        const auto f = static_cast<float>(i * binHz);
        lowRamp[i] = std::clamp((f - 1500.0f) / 2500.0f, 0.0f, 1.0f);
        highRamp[i] = std::clamp((f - 5500.0f) / 2000.0f, 0.0f, 1.0f);
    }
    fillCoefficients(fastAttack, numBins, binHz, hopMs, 1.5f);
    fillCoefficients(fastRelease, numBins, binHz, hopMs, 1.0f);
    fillCoefficients(liveAttack, numBins, binHz, hopMs, 5.0f);
    fillCoefficients(liveRelease, numBins, binHz, hopMs, 20.0f);
    fillCoefficients(ensembleAttack, numBins, binHz, hopMs, 10.0f);
    fillCoefficients(ensembleRelease, numBins, binHz, hopMs, 50.0f);

    const auto bins = static_cast<std::size_t>(numBins);
    outputPowerSum.assign(bins, 0.0f);
    binEstimate.assign(bins, 0.0f);
    heldPower.assign(bins, 0.0f);
    bandHistoryRatio.assign(bins, 0.0f);
    bandHistoryGain.assign(bins, 1.0f);

    chooseTable();
    reset();
}

// The linked flag has no effect while the ensemble table is selected. A table shorter than the
// layout gives a null pointer, on which runSlice leaves lagWeights alone; after a reset they are
// zero, and so is the estimate.
void BandHistoryNetwork::chooseTable() noexcept
{
    const std::span<const float> table = isEnsemble != 0 ? tables.ensemble : isLinked ? tables.linkedMic : tables.singleMic;
    activeWeights = table.size() >= static_cast<std::size_t>(Layout::floats) ? table.data() : nullptr;
}

// Clears the signal history but keeps the chosen mode and weight table. The input matrix is not
// cleared either: awaitingFirstUpdate keeps the slices from reading it until update has rebuilt
// it. Only fills existing storage, so processHop and updateGain can call it in mid-stream.
void BandHistoryNetwork::reset() noexcept
{
    std::fill(heldPower.begin(), heldPower.end(), 0.0f);
    std::fill(bandHistoryRatio.begin(), bandHistoryRatio.end(), 0.0f);
    std::fill(bandHistoryGain.begin(), bandHistoryGain.end(), 1.0f);
    std::fill(binEstimate.begin(), binEstimate.end(), 0.0f);
    std::fill(outputPowerSum.begin(), outputPowerSum.end(), 0.0f);
    bandEstimate.fill(0.0f);
    gruState.fill(0.0f);
    lagWeights.fill(0.0f);
    prevInputLevel.fill(0.0f);
    prevBandPower.fill(floorPower);
    outputPowerRing.fill(floorPower);
    outputLevelRing.fill(restingOutputLevel);
    ringPos = 0;
    sliceIndex = 0;
    awaitingFirstUpdate = true;
    trackedPeakDb = -120.0f;
    ratioBlend = 0.0f;
    estimateRatio = 0.0f;
    depthBlend = 0.0f;
}

void BandHistoryNetwork::processHop(std::span<const float> powerSpectrum, std::span<const float> finalGain) noexcept
{
    if (static_cast<int>(powerSpectrum.size()) < numBins || static_cast<int>(finalGain.size()) < numBins)
        return;
    // The gain applies to amplitude, so it is squared for power. Bin 0 is left at zero; no band
    // reaches down to it.
    for (int i = 1; i < numBins; ++i)
        outputPowerSum[i] += finalGain[i] * finalGain[i] * powerSpectrum[i];

    // The slice index advances even while slices are skipped, so the first update also sees a full
    // cycle of summed output.
    if (! awaitingFirstUpdate && ! runSlice(sliceIndex))
    {
        reset();
        return;
    }
    if (++sliceIndex < sliceCount)
        return;
    sliceIndex = 0;
    if (! update(powerSpectrum))
        reset();
}

// Runs the network for one slice of bands. Each band uses only its own column of the matrix and
// the state, and the matrix stays fixed between updates, so spreading the slices over hops does
// not change the result. Returns false only if the new state is not finite; having no weights
// counts as success.
QUILLANE_AVX2_CLONE bool BandHistoryNetwork::runSlice(int slice) noexcept
{
    if (activeWeights == nullptr)
        return true;
    const float* const w = activeWeights;
    const int start = sliceStarts[slice];
    const int width = sliceStarts[slice + 1] - start;
    constexpr int ld = maxSliceWidth;
    constexpr int H = hiddenUnits;
    float* const h1 = layer1.data();
    float* const g = gates.data();
    float* const x = candidateInput.data();
    float* const y = candidateHidden.data();
    float* const o = outputs.data();
    float* const state = gruState.data() + start;

    auto broadcast = [width](float* m, int rows, auto bias) noexcept {
        for (int r = 0; r < rows; ++r)
            std::fill_n(m + r * ld, width, bias(r));
    };

    // Input layer.
    broadcast(h1, H, [w](int r) { return w[Layout::b1 + r]; });
    // The products are added to the biases already in the rows, four rows per call, so the number
    // of hidden units must be a multiple of 4.
    for (int r = 0; r < H; r += 4)
        gemm4xN(h1 + r * ld, ld, w + Layout::w1 + r * inputRows, inputMatrix.data() + start, bandCount, inputRows, width);
    bandmath::tanhRows(h1, H, ld, width);

    // Recurrent layer: reset and update gates together, the candidate's two
    // sides apart (the reset gate scales only the hidden side).
    broadcast(g, 2 * H, [w](int r) { return w[Layout::bIh + r] + w[Layout::bHh + r]; });
    for (int r = 0; r < 2 * H; r += 4)
        gemm4xN(g + r * ld, ld, w + Layout::wIh + r * H, h1, ld, H, width);
    // Here and for the candidate's hidden side the state must still be that of the previous cycle,
    // so both products come before gruUpdate, which overwrites it in place.
    for (int r = 0; r < 2 * H; r += 4)
        gemm4xN(g + r * ld, ld, w + Layout::wHh + r * H, state, bandCount, H, width);
    broadcast(x, H, [w](int r) { return w[Layout::bIh + 2 * H + r]; });
    for (int r = 0; r < H; r += 4)
        gemm4xN(x + r * ld, ld, w + Layout::wIh + (2 * H + r) * H, h1, ld, H, width);
    broadcast(y, H, [w](int r) { return w[Layout::bHh + 2 * H + r]; });
    for (int r = 0; r < H; r += 4)
        gemm4xN(y + r * ld, ld, w + Layout::wHh + (2 * H + r) * H, state, bandCount, H, width);

    // On failure the bad values are already stored in the state; the reset in processHop removes
    // them.
    if (! bandmath::gruUpdate(g, x, y, state, H, width, ld, bandCount))
        return false;

    // Output layer: the 28 lag outputs, then the common level by a plain sum.
    broadcast(o, lagCount, [w](int r) { return w[Layout::bOut + r]; });
    for (int r = 0; r < lagCount; r += 4)
        gemm4xN(o + r * ld, ld, w + Layout::wOut + r * H, state, bandCount, H, width);
    // The sums of each band in the order of the units, one unit at a time
    // over the slice's bands.
    const float* const commonRow = w + Layout::wOut + lagCount * H;
    // The row after the lags, which lagWeights adds to every lag of the same band before the
    // exponential.
    float* const level = o + lagCount * ld;
    std::fill_n(level, width, w[Layout::bOut + lagCount]);
    for (int u = 0; u < H; ++u)
    {
        const float weight = commonRow[u];
        const float* const unitState = state + u * bandCount;
        for (int c = 0; c < width; ++c)
            level[c] = level[c] + weight * unitState[c];
    }
    bandmath::lagWeights(o, lagCount, width, ld, lagWeights.data() + start, bandCount);
    return true;
}

// Closes a cycle: measures the band powers, builds the matrix for the next slices, then forms the
// estimate with the weights the last slices left. Returns false on non-finite values, and the
// caller must then reset, as members may be half written.
bool BandHistoryNetwork::update(std::span<const float> p) noexcept
{
    const float scale2 = binScale * binScale;
    const float* const s = outputPowerSum.data();
    double meanPower = 0.0;
    for (int k = 0; k < bandCount; ++k)
    {
        float in = 0.0f;
        float out = 0.0f;
        for (int i = bandEdges[k]; i < bandEdges[k + 1]; ++i)
        {
            in += 0.5f * p[i] + 0.25f * p[i - 1] + 0.25f * p[i + 1];
            // The same 1/4, 1/2, 1/4 smoothing over neighbouring bins that updateGain applies to
            // the input power, so the estimate and the held power compare like with like.
            out += 0.5f * s[i] + 0.25f * s[i - 1] + 0.25f * s[i + 1];
        }
        const auto width = static_cast<float>(bandEdges[k + 1] - bandEdges[k]);
        inputPower[k] = floorPower + scale2 * in / width;
        // Input power comes from this hop alone, output power from the whole cycle. The 0.25 makes
        // the sum a mean over four hops, so it is tied to sliceCount, as is the 4 in the smoothing
        // of estimateRatio.
        outputPower[k] = floorPower + 0.25f * scale2 * out / width;
        meanPower += inputPower[k];
    }
    const double meanLevel = 10.0 * std::log10(meanPower / bandCount + 1e-12);
    // One non-finite band spoils the whole sum, so this test covers all input bands; the output
    // bands need their own.
    if (! std::isfinite(meanLevel))
        return false;
    for (float q : outputPower)
        if (! std::isfinite(q))
            return false;
    // Follows a rise at once and falls by 0.006 x hopMs dB per update, for example 0.06 dB with a
    // 10 ms hop.
    trackedPeakDb = std::max(static_cast<float>(meanLevel), trackedPeakDb - 0.006f * hopMs);

    normalisedLevels(inputPower, trackedPeakDb, inputLevel.data());
    if (awaitingFirstUpdate)
    {
        // Makes the first power change 1, whose logarithm is 0, instead of a jump up from the
        // floor.
        prevInputLevel = inputLevel;
        prevBandPower = inputPower;
        awaitingFirstUpdate = false;
    }

    // Category means of the input levels and of the output levels one update back.
    std::array<float, 6> inputMeans {}, outputMeans {};
    // ringPos has not moved yet, so this slot holds the previous update's output.
    const float* const lastOutputLevels = outputLevelRing.data() + ringPos * bandCount;
    for (int k = 0; k < bandCount; ++k)
        if (bandCategory[k] >= 0)
        {
            inputMeans[bandCategory[k]] += inputLevel[k];
            outputMeans[bandCategory[k]] += lastOutputLevels[k];
        }
    for (int g = 0; g < 6; ++g)
    {
        // The max guards against dividing by zero for a category without bands.
        inputMeans[g] /= static_cast<float>(std::max(1, categoryCount[g]));
        outputMeans[g] /= static_cast<float>(std::max(1, categoryCount[g]));
    }

    std::array<float, bandCount> powerChange;
    for (int k = 0; k < bandCount; ++k)
        powerChange[k] = inputPower[k] / prevBandPower[k];
    binmath::log10Of(powerChange.data(), powerChange.data(), bandCount);

    // Neighbours beyond either end repeat the end band.
    auto level = [this](int k) { return inputLevel[std::clamp(k, 0, bandCount - 1)]; };
    for (int k = 0; k < bandCount; ++k)
    {
        at(inputMatrix, 0, k) = inputLevel[k];
        at(inputMatrix, 1, k) = level(k - 1);
        at(inputMatrix, 2, k) = level(k + 1);
        at(inputMatrix, 3, k) = level(k - 3);
        at(inputMatrix, 4, k) = level(k + 3);
        at(inputMatrix, 5, k) = prevInputLevel[k];
        // The logarithm of the power ratio: ten times the power gives 1, and the limits are 30 dB
        // either way.
        at(inputMatrix, 6, k) = std::clamp(powerChange[k], -3.0f, 3.0f);
        for (std::size_t j = 0; j < levelRowLags.size(); ++j)
            at(inputMatrix, 7 + static_cast<int>(j), k) = outputLevelRing[static_cast<std::size_t>(((ringPos + levelRowLags[j]) % lagCount) * bandCount + k)];
        for (int d = 0; d < 3; ++d)
            at(inputMatrix, 20 + d, k) = bandDescriptors[d][k];
        for (int g = 0; g < 6; ++g)
        {
            at(inputMatrix, 23 + g, k) = inputMeans[g];
            at(inputMatrix, 29 + g, k) = outputMeans[g];
        }
    }
    prevInputLevel = inputLevel;
    prevBandPower = inputPower;

    // Steps back one slot, from 0 to 27, and overwrites the oldest entry, so slot ringPos + j is j
    // updates old. This must follow the matrix, whose lag 0 is the previous output, and precede
    // the weighted sum, whose lag 0 is the current one.
    ringPos = (ringPos + lagCount - 1) % lagCount;
    float* const powerSlot = outputPowerRing.data() + ringPos * bandCount;
    float* const levelSlot = outputLevelRing.data() + ringPos * bandCount;
    std::copy(outputPower.begin(), outputPower.end(), powerSlot);
    normalisedLevels(outputPower, trackedPeakDb, levelSlot);

    // Each band's weighted output power over the 28 updates, the lags in
    // order for every band, one lag at a time over all the bands (the same
    // sums in the same order, in passes the compiler runs in vectors).
    std::array<float, bandCount> weighted {};
    for (int j = 0; j < lagCount; ++j)
        accumulateProducts(weighted.data(), lagWeights.data() + j * bandCount,
                           outputPowerRing.data() + ((ringPos + j) % lagCount) * bandCount, bandCount);
    float ratioSum = 0.0f;
    int ratioCount = 0;
    for (int k = 0; k < bandCount; ++k)
    {
        const float e = weighted[k];
        // Undoes the 1024-point scaling, so that updateGain can divide the estimate by unscaled
        // input power.
        bandEstimate[k] = e / scale2;
        // Counts bands between about 300 Hz and 4 kHz that lie less than 30 dB below the tracked
        // peak.
        if (bandCentres[k] > 6.4f && bandCentres[k] < 85.0f && inputLevel[k] > -1.0f)
        {
            // The cap keeps a single band from dominating the mean.
            ratioSum += std::min(e / inputPower[k], 2.0f);
            ++ratioCount;
        }
    }
    for (int i = 0; i < numBins; ++i)
    {
        const int b = binBand[i];
        binEstimate[i] = bandEstimate[b] + (bandEstimate[b + 1] - bandEstimate[b]) * binFrac[i];
    }
    // With ten or fewer such bands the ratio keeps its last value. Otherwise it follows the mean
    // with a time constant of one second.
    if (ratioCount > 10)
        estimateRatio += (ratioSum / static_cast<float>(ratioCount) - estimateRatio) * (1.0f - std::exp(-4.0f * hopMs / 1000.0f));
    std::fill(outputPowerSum.begin(), outputPowerSum.end(), 0.0f);
    return std::isfinite(estimateRatio);
}

void BandHistoryNetwork::selectWeights(int ensemble, bool linked) noexcept
{
    if (ensemble != isEnsemble)
    {
        isEnsemble = ensemble;
        reset();
        chooseTable();
    }
    // A new linked state in live mode clears only what the old weights produced; the rings and the
    // matrix do not depend on them. The cycle carries on, so slices already run in it contribute
    // zero to its estimate.
    if (linked != isLinked)
    {
        isLinked = linked;
        chooseTable();
        if (isEnsemble == 0)
        {
            gruState.fill(0.0f);
            lagWeights.fill(0.0f);
        }
    }
}
} // namespace quillane
