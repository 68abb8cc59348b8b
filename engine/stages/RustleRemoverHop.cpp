/*
 * Turns one hop of power spectrum and sample history into band gains and a short minimum-phase
 * FIR. Log features feed a causal network; its last output drives a detection envelope, the others
 * become smoothed band gains, and gains and envelope together shape the filter. Each step reads
 * members the earlier ones have just written, so the order in analyseHop matters. Network rings,
 * high-pass states, timers and smoothed gains carry over, so hops have to arrive in sequence.
 */
#include "engine/stages/RustleNetworkLayout.h"
#include "engine/stages/RustleRemover.h"

#include <algorithm>
#include <cmath>

// The per-hop half of the Riz Ivazov stage: features, network, detection
// envelope, band gains and the design of the filter the sample side applies.

namespace quillane
{
namespace
{
namespace layout = rustle_layout;

// Added before the logarithm, so silence reads -11 and not minus infinity.
constexpr float featureFloor = 1e-11f;

float logistic(float x) noexcept
{
    return 1.0f / (1.0f + std::exp(-x));
}

float bandSum(const BandWeights& band, const float* power) noexcept
{
    float sum = 0.0f;
    const float* p = power + band.firstBin;
    const int count = static_cast<int>(band.weights.size());
    for (int i = 0; i < count; ++i)
        sum += band.weights[static_cast<std::size_t>(i)] * p[i];
    return sum;
}

// A band curve read at one point of a centre map: flat outside the centres,
// linear between neighbours.
float interpolated(const std::array<float, RustleRemover::bandCount>& curve, int index, float fraction) noexcept
{
    return curve[static_cast<std::size_t>(index)]
        + (curve[static_cast<std::size_t>(index) + 1] - curve[static_cast<std::size_t>(index)]) * fraction;
}

// Mean of values[first .. end - 1]; the divisor is 1 for fewer than two, so
// that an empty range reads 0.
float meanOf(const float* values, int first, int end) noexcept
{
    float sum = 0.0f;
    for (int b = first; b < end; ++b)
        sum += values[b];
    const int count = end - first;
    return sum / static_cast<float>(count >= 2 ? count : 1);
}
} // namespace

void RustleRemover::analyseHop(const float* power, const float* history, float amount) noexcept
{
    // The negated test also sends a NaN amount down this path. The state is reset on the first
    // switched-off hop only; rustleOff is set after reset() so that the mark stands whatever
    // reset() does.
    if (!(amount > 0.0f))
    {
        if (rustleOff == 0)
            reset();
        rustleOff = 1;
        return;
    }
    rustleOff = 0;
    if (weights.size() < layout::used)
        return; // no network table: the stage cannot judge anything and rests
    measureFeatures(power, history);
    runNetwork();
    updateEnvelope();
    updateBandGains(std::min(1.0f, amount));
    designRustleFilter();
}

void RustleRemover::measureFeatures(const float* power, const float* history) noexcept
{
    const int n = fftSize;
    const int top = n / 2;
    const float sN = fullPowerScale;
    float* f = rustleFeatures.data();

    // Tonal grid, 140.625 .. 3093.75 Hz. At low rates the grid's upper points
    // would lie past the top bin; they read the top bin instead.
    if (std::abs(gridStep - 1.0f) < 1e-4f)
    {
        for (int k = 0; k < 64; ++k)
            f[k] = featureFloor + sN * power[std::min(top, k + 3)];
    }
    else
    {
        for (int k = 0; k < 64; ++k)
        {
            const float x = gridStep * static_cast<float>(k + 3);
            // Capping i at top - 1 keeps i + 1 inside the spectrum, and the capped fraction then
            // selects the top bin. With gridStep 0.5 and k = 0, x is 1.5, midway between bins 1
            // and 2.
            const int i = std::min(top - 1, static_cast<int>(x));
            const float fraction = std::min(1.0f, x - static_cast<float>(i));
            f[k] = featureFloor + sN * (power[i] + fraction * (power[i + 1] - power[i]));
        }
    }

    for (int b = 0; b < bandCount; ++b)
        f[64 + b] = featureFloor + sN * bandSum(rustleBandsFull[static_cast<std::size_t>(b)], power);

    for (int r = 0; r < spanCount; ++r)
    {
        float sum = 0.0f;
        float peak = 0.0f;
        for (int k = peakLo[static_cast<std::size_t>(r)]; k <= peakHi[static_cast<std::size_t>(r)]; ++k)
        {
            sum += power[k];
            peak = std::max(peak, power[k]);
        }
        const int count = std::max(1, peakHi[static_cast<std::size_t>(r)] - peakLo[static_cast<std::size_t>(r)] + 1);
        // Peak over mean: near 1 for a flat span, up to the bin count for a single line. A silent
        // or empty span gives 0.001, which is -3 after the logarithm.
        f[96 + r] = 0.001f + sN * peak / (sN * sum / static_cast<float>(count) + featureFloor);
    }

    // The newest quarter frame, for the short bursts the long window smears.
    const int m = quarterSize;
    const float* newest = history + (n - m);
    for (int i = 0; i < m; ++i)
        quarterFrame[static_cast<std::size_t>(i)] = newest[i] * quarterWindow[static_cast<std::size_t>(i)];
    std::fill(quarterFrame.begin() + m, quarterFrame.end(), 0.0f);
    quarterPlan->forward(quarterFrame.data());
    for (int k = 0; k <= m / 2; ++k)
    {
        const float re = quarterFrame[static_cast<std::size_t>(2 * k)];
        const float im = quarterFrame[static_cast<std::size_t>(2 * k + 1)];
        quarterPower[static_cast<std::size_t>(k)] = re * re + im * im;
    }
    for (int b = 0; b < quarterBandCount; ++b)
        f[112 + b] = featureFloor + quarterPowerScale * bandSum(rustleBandsQuarter[static_cast<std::size_t>(b)], quarterPower.data());

    // Energy above 2 kHz and above 7 kHz in the newest hop.
    const float* hop = history + (n - hopSize);
    // Writes the mean and the peak of the squared, filtered hop. The state runs on from the
    // previous hop. Squares cannot cancel, so one non-finite sample shows in sum, and the state is
    // cleared before it can spoil later hops.
    auto highPassLevels = [&](const BiquadCoefficients& c, BiquadState& state, float* out) {
        float sum = 0.0f;
        float peak = 0.0f;
        for (int i = 0; i < hopSize; ++i)
        {
            const float y = processBiquad(c, state, hop[i]);
            sum += y * y;
            peak = std::max(peak, y * y);
        }
        if (!std::isfinite(sum))
        {
            state = {};
            sum = 0.0f;
            peak = 0.0f;
        }
        out[0] = sum / static_cast<float>(std::max(1, hopSize)) + featureFloor;
        out[1] = peak + featureFloor;
    };
    highPassLevels(highPass2k, highPass2kState, f + 136);
    highPassLevels(highPass7k, highPass7kState, f + 138);

    for (float& value : rustleFeatures)
        value = std::log10(value);
}

void RustleRemover::runNetwork() noexcept
{
    const float* w = weights.data();
    constexpr int c = channelCount;
    constexpr int features = featureCount;

    // Normalised features, kept in the expansion scratch (140 <= 192 floats).
    float* x = pointwiseHidden.data();
    for (int i = 0; i < features; ++i)
        x[i] = (rustleFeatures[static_cast<std::size_t>(i)] - w[layout::means + static_cast<std::size_t>(i)])
            / w[layout::deviations + static_cast<std::size_t>(i)];
    // x lies in pointwiseHidden, so this layer has to finish before the first block overwrites
    // that scratch.
    for (int o = 0; o < c; ++o)
        hiddenState[static_cast<std::size_t>(o)] = std::tanh(
            w[layout::inputBiases + static_cast<std::size_t>(o)]
            + dotProduct(w + layout::inputWeights + static_cast<std::size_t>(o) * features, x, features));

    for (int l = 0; l < layerCount; ++l)
    {
        const float* block = w + layout::layerOffset(static_cast<std::size_t>(l));
        float* ring = layerHistory[static_cast<std::size_t>(l)].data();
        const int length = layerLength[static_cast<std::size_t>(l)];
        const int dilation = 1 << l;
        const int p = layerPos[static_cast<std::size_t>(l)];
        std::copy(hiddenState.begin(), hiddenState.end(), ring + p * c);

        for (int ch = 0; ch < c; ++ch)
            depthwiseOut[static_cast<std::size_t>(ch)] = block[layout::depthwiseBiases + static_cast<std::size_t>(ch)];
        for (int t = 0; t < 5; ++t)
        {
            // Tap t looks (4 - t) x dilation hops back: 8, 6, 4, 2 and 0 in the second layer.
            // Adding 2 x length keeps the dividend positive; in a ring of 9 with p = 3 the oldest
            // tap gives 3 - 8 + 18 = 13, slot 4. A ring needs at least 4 x dilation + 1 slots, or
            // old taps would read newer hops.
            const int frame = (p - (4 - t) * dilation + 2 * length) % length;
            const float* tapRow = block + layout::depthwiseWeights + static_cast<std::size_t>(t) * c;
            const float* past = ring + frame * c;
            for (int ch = 0; ch < c; ++ch)
                depthwiseOut[static_cast<std::size_t>(ch)] += tapRow[ch] * past[ch];
        }
        layerPos[static_cast<std::size_t>(l)] = (p + 1) % length;

        for (int o = 0; o < 2 * c; ++o)
            pointwiseHidden[static_cast<std::size_t>(o)] = std::max(
                0.0f, block[layout::expansionBiases + static_cast<std::size_t>(o)]
                          + dotProduct(block + layout::expansionWeights + static_cast<std::size_t>(o) * c,
                                       depthwiseOut.data(), c));
        for (int ch = 0; ch < c; ++ch)
        {
            pointwiseOut[static_cast<std::size_t>(ch)] =
                block[layout::projectionBiases + static_cast<std::size_t>(ch)]
                + dotProduct(block + layout::projectionWeights + static_cast<std::size_t>(ch) * 2 * c,
                             pointwiseHidden.data(), 2 * c);
            hiddenState[static_cast<std::size_t>(ch)] += pointwiseOut[static_cast<std::size_t>(ch)];
        }
    }

    for (float& h : hiddenState)
        h = std::tanh(h);
    bool finite = true;
    for (int o = 0; o < outputCount; ++o)
    {
        const float value = w[layout::outputBiases + static_cast<std::size_t>(o)]
            + dotProduct(w + layout::outputWeights + static_cast<std::size_t>(o) * c, hiddenState.data(), c);
        rustleOutputs[static_cast<std::size_t>(o)] = value;
        finite = finite && std::isfinite(value);
    }
    if (!finite)
    {
        // Full keep and no rustle; the rings would carry the fault on for a
        // second and more, so they start again (their positions stay).
        std::fill(rustleOutputs.begin(), rustleOutputs.begin() + bandCount, 20.0f);
        rustleOutputs[bandCount] = -20.0f;
        for (auto& ring : layerHistory)
            std::fill(ring.begin(), ring.end(), 0.0f);
    }
}

void RustleRemover::updateEnvelope() noexcept
{
    const float dt = hopMs;
    rustleProbability = logistic(rustleOutputs[bandCount]);
    // Evidence in milliseconds: a hit adds one hop, a miss takes away two. With 10 ms hops and
    // minDetectMs 30, three hits in a row trigger detection. The cap of 60 lets two misses (60,
    // 40, 20) fall below the trigger again, however long the rustle lasted.
    detectAccumulator += rustleProbability >= config.detectThreshold ? dt : -2.0f * dt;
    detectAccumulator = std::clamp(detectAccumulator, 0.0f, 2.0f * config.minDetectMs);

    bool attack = false;
    if (detectAccumulator >= config.minDetectMs)
    {
        rustleDetected = 1;
        holdTimer = config.holdMs;
        attack = true;
    }
    else if (holdTimer > 0.0f)
    {
        holdTimer -= dt;
        // During the hold the envelope goes on rising. With holdMs 25 and 10 ms hops the timer
        // reads 15, 5, -5, and the fourth hop clears rustleDetected.
        attack = rustleDetected == 1;
    }
    else
    {
        rustleDetected = 0;
    }
    // Linear ramps: 40 ms at 10 ms hops takes four steps of 0.25. Dividing by at least dt makes
    // any time shorter than a hop finish in one step.
    rustleEnvelope = attack ? std::min(1.0f, rustleEnvelope + dt / std::max(dt, config.attackMs))
                            : std::max(0.0f, rustleEnvelope - dt / std::max(dt, config.releaseMs));
    if (!std::isfinite(rustleEnvelope))
        rustleEnvelope = 0.0f;
}

void RustleRemover::updateBandGains(float amount) noexcept
{
    highBandClean = 0.0f;
    hopReady = 1;
    std::array<float, bandCount> keepProbability {};
    for (int b = 0; b < bandCount; ++b)
        keepProbability[static_cast<std::size_t>(b)] = logistic(rustleOutputs[static_cast<std::size_t>(b)]);

    const float highMean = meanOf(keepProbability.data(), highBandFirst, highBandEnd);
    const float clean = std::clamp((highMean - 0.3f) / 0.4f, 0.0f, 1.0f);
    highBandClean = clean;

    // Half-open regions, so a centre on an edge belongs to the upper one. The edges repeat the
    // band limits in ToneFilter.cpp; change both together, or the same index means different
    // ranges.
    static constexpr float regionEdges[5] = { 900.0f, 2200.0f, 5000.0f, 9500.0f, 18000.0f };
    for (int r = 0; r < 4; ++r)
    {
        int first = bandCount;
        int end = 0;
        for (int b = 0; b < bandCount; ++b)
            if (rustleCentresFull[static_cast<std::size_t>(b)] >= regionEdges[r]
                && rustleCentresFull[static_cast<std::size_t>(b)] < regionEdges[r + 1])
            {
                first = std::min(first, b);
                end = b + 1;
            }
        // The range first to end - 1 relies on centres in ascending order. A region without a
        // centre reads 0.
        bandKeepValue[static_cast<std::size_t>(r)] = first < end ? meanOf(keepProbability.data(), first, end) : 0.0f;
    }

    const float floorGain = std::pow(10.0f, config.floorDb / 20.0f);
    const float dt = hopMs;
    for (int b = 0; b < bandCount; ++b)
    {
        const auto i = static_cast<std::size_t>(b);
        // Scales both sharpening and bias. With clean high bands and lowBandWeight 1, a is 0 and
        // the plain logistic of the network output remains; sharpness 2 with a = 0.5 gives a slope
        // of 1.5.
        const float a = 1.0f - clean * lowBandWeight[i];
        const float x = std::clamp(rustleOutputs[i], -20.0f, 20.0f);
        float g = logistic(x * (1.0f + (config.sharpness - 1.0f) * a) + a * config.bias);
        g = std::max(g, floorGain);
        const float s = bandGainState[i];
        const float tau = g > s ? config.riseMs : config.fallMs;
        // One-pole step towards the new gain: when tau equals the hop length, 37 % of the old
        // distance remains. A tau of 0 takes the new gain at once.
        if (tau > 0.0f)
            g = g + (s - g) * std::exp(-dt / tau);
        if (!std::isfinite(g))
            g = 1.0f;
        bandGainState[i] = g;
        // The smoothed state stays free of amount and envelope, which act on the published gain
        // alone: g = 0.1, amount 0.5 and a full envelope give 0.55.
        rustleBandGain[i] = 1.0f - amount * rustleEnvelope * (1.0f - g);
    }
}

void RustleRemover::designRustleFilter() noexcept
{
    if (!(rustleEnvelope > 0.0f))
    {
        if (rustleFirBypassed == 0)
        {
            std::fill(rustleGainCurve.begin(), rustleGainCurve.end(), 1.0f);
            rustleFirBypassed = 1;
        }
        return;
    }

    for (int k = 0; k < numBins; ++k)
        rustleGainCurve[static_cast<std::size_t>(k)] = interpolated(rustleBandGain, centreIndex[static_cast<std::size_t>(k)],
                                                                    centreFrac[static_cast<std::size_t>(k)]);

    std::swap(rustleFirTaps, previousRustleFirTaps);
    const int length = rustleFirLength;
    if (rustleFirBypassed != 0)
    {
        // The crossfade starts from a clean pass-through.
        std::fill(previousRustleFirTaps.begin(), previousRustleFirTaps.end(), 0.0f);
        // Taps are stored in reverse, so the last slot is delay 0 and a single 1 there passes the
        // signal undelayed.
        previousRustleFirTaps[static_cast<std::size_t>(length - 1)] = 1.0f;
    }
    rustleFirBypassed = 0;

    // Minimum phase through the real cepstrum: log magnitude, inverse,
    // fold onto the causal half, forward, exponential, inverse.
    const int m = 2 * length;
    float* work = cepstrumWork.data();
    std::fill(cepstrumWork.begin(), cepstrumWork.end(), 0.0f);
    for (int j = 0; j <= length; ++j)
        work[2 * j] = std::log(std::max(1e-4f, interpolated(rustleBandGain, firIndex[static_cast<std::size_t>(j)],
                                                            firFrac[static_cast<std::size_t>(j)])));
    rustleFirPlan->inverse(work);
    std::fill(work + m, work + 2 * m, 0.0f);
    // The cepstrum of a log magnitude is symmetric: entries 1 to length - 1 have a mirror image, 0
    // and length do not. Doubling the former and clearing the mirrors keeps the magnitude and
    // makes the phase minimal. With length 4, entries 1 to 3 double, 0 and 4 stay, 5 to 7 go.
    for (int j = 1; j < length; ++j)
        work[j] *= 2.0f;
    std::fill(work + length + 1, work + 2 * m, 0.0f);
    // Inverse and forward have to cancel exactly: a scale factor left between them would multiply
    // the log gain and so become an exponent of the gain.
    rustleFirPlan->forward(work);
    for (int j = 0; j <= length; ++j)
    {
        const float magnitude = std::exp(work[2 * j]);
        const float phase = work[2 * j + 1];
        work[2 * j] = magnitude * std::cos(phase);
        work[2 * j + 1] = magnitude * std::sin(phase);
    }
    work[2 * length + 1] = 0.0f;
    rustleFirPlan->inverse(work);
    // Keeps the first half of the response, weighted by rustleTaper, in the same reversed order as
    // the pass-through above.
    for (int j = 0; j < length; ++j)
        rustleFirTaps[static_cast<std::size_t>(length - 1 - j)] = work[j] * rustleTaper[static_cast<std::size_t>(j)];
    rustleCrossfadePos = 0;
}
} // namespace quillane
