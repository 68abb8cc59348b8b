#include "engine/stages/RustleRemover.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace quillane
{
namespace
{
constexpr float twoPi = 6.2831853f;

int orderOf(int size) noexcept
{
    int order = 0;
    while ((1 << order) < size)
        ++order;
    return order;
}

// The rising half of a square-root Hann window over `rise` samples, then the
// falling half of one over `fall` samples (negative Hann terms taken as 0).
float lowDelayWindowValue(int i, int rise, int fall) noexcept
{
    const float hann = i < rise
        ? 0.5f - 0.5f * std::cos(twoPi * static_cast<float>(i) / static_cast<float>(2 * rise))
        : 0.5f - 0.5f * std::cos(twoPi * static_cast<float>(i - rise + fall) / static_cast<float>(2 * fall));
    return std::sqrt(std::max(0.0f, hann));
}

void lowDelayWindow(std::vector<float>& window, int length, int rise, int fall)
{
    window.assign(static_cast<std::size_t>(length), 0.0f);
    for (int i = 0; i < length; ++i)
        window[i] = lowDelayWindowValue(i, rise, fall);
}

// (48000 / fs) over the sum of the squared window; the window itself need
// not be kept.
float powerScale(int length, int rise, int fall, float fs) noexcept
{
    double sum = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const float w = lowDelayWindowValue(i, rise, fall);
        sum += static_cast<double>(w) * w;
    }
    return static_cast<float>((48000.0 / fs) / sum);
}

// Centres equally spaced on E(f) = 21.4 log10(1 + 0.00437 f), written into
// the vector's own storage.
void erbCentres(std::vector<float>& centres, int count, double first, double span)
{
    centres.resize(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k)
    {
        const double e = first + k * span / (count - 1);
        centres[k] = static_cast<float>((std::pow(10.0, e / 21.4) - 1.0) / 0.00437);
    }
}

// For each frequency i x hz: the pair of centres j, j + 1 around it (j = the
// number of centres among c[1] .. c[30] strictly below it) and the fraction.
void centreMap(std::vector<int32_t>& index, std::vector<float>& fraction, int count, float hz,
               const std::vector<float>& c)
{
    index.assign(static_cast<std::size_t>(count), 0);
    fraction.assign(static_cast<std::size_t>(count), 0.0f);
    for (int i = 0; i < count; ++i)
    {
        const float f = static_cast<float>(i) * hz;
        int j = 0;
        for (int k = 1; k <= 30; ++k)
            j += c[k] < f ? 1 : 0;
        index[i] = j;
        fraction[i] = std::clamp((f - c[j]) / (c[j + 1] - c[j]), 0.0f, 1.0f);
    }
}
} // namespace

float dotProduct(const float* a, const float* b, int count) noexcept
{
    float partial[8] {};
    int i = 0;
    for (; i + 8 <= count; i += 8)
        for (int lane = 0; lane < 8; ++lane)
            partial[lane] += a[i + lane] * b[i + lane];
    float sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) + ((partial[4] + partial[5]) + (partial[6] + partial[7]));
    for (; i < count; ++i)
        sum += a[i] * b[i];
    return sum;
}

void RustleRemover::prepare(double rate, int fft, int hop, int bins, std::span<const float> networkWeights)
{
    sampleRate = static_cast<float>(rate);
    fftSize = fft;
    hopSize = hop;
    numBins = bins;
    hopMs = static_cast<float>(hop) * 1000.0f / sampleRate;
    const float fs = sampleRate;
    const float binHz = fs / static_cast<float>(fft);
    gridStep = static_cast<float>(fft) * 46.875f / fs;

    // Short analysis of the newest quarter frame.
    quarterSize = fft / 4;
    const int m = quarterSize;
    // Plans of unchanged size are kept: preparing again for the same frame
    // allocates nothing.
    ensureFftPlan(quarterPlan, orderOf(m));
    quarterFrame.assign(static_cast<std::size_t>(2 * m), 0.0f);
    quarterPower.assign(static_cast<std::size_t>(m / 2 + 1), 0.0f);
    rustleGainCurve.assign(static_cast<std::size_t>(bins), 1.0f);

    fullPowerScale = powerScale(fft, fft - hop, hop, fs);
    const int shortFall = std::max(1, hop / 2);
    lowDelayWindow(quarterWindow, m, m - shortFall, shortFall);
    quarterPowerScale = powerScale(m, m - shortFall, shortFall, fs);

    // Filterbanks on the ERB scale.
    erbCentres(rustleCentresFull, bandCount, 5.837269152207651, 35.34562622761748);
    erbCentres(rustleCentresQuarter, quarterBandCount, 9.394957987492772, 31.78793739233236);
    buildBandWeights(rustleBandsFull, rustleCentresFull, bins, binHz, 100.0f);
    buildBandWeights(rustleBandsQuarter, rustleCentresQuarter, m / 2 + 1, fs / static_cast<float>(m), 180.0f);

    // Peak spans over three neighbouring centres. At low rates a span can lie
    // wholly above the top bin; it is then left empty (start past end) with
    // both ends inside the spectrum.
    for (int k = 0; k < spanCount; ++k)
    {
        const int end = std::min(bins - 1, static_cast<int>(std::floor(rustleCentresFull[15 + k] / binHz)));
        const int start = static_cast<int>(std::ceil(rustleCentresFull[13 + k] / binHz));
        peakHi[k] = end;
        peakLo[k] = std::min(start, end + 1);
    }
    centreMap(centreIndex, centreFrac, bins, binHz, rustleCentresFull);

    // Riz Ivazov filter.
    const int length = 256 * std::max(1, m / 256);
    rustleFirLength = length;
    ensureFftPlan(rustleFirPlan, orderOf(2 * length));
    for (int c = 0; c < 2; ++c)
    {
        rustleHistory[c].assign(static_cast<std::size_t>(length + 2 * hop + 8), 0.0f);
        rustleOutput[c].assign(static_cast<std::size_t>(hop + 8), 0.0f);
    }
    rustleFirTaps.assign(static_cast<std::size_t>(length), 0.0f);
    previousRustleFirTaps.assign(static_cast<std::size_t>(length), 0.0f);
    cepstrumWork.assign(static_cast<std::size_t>(4 * length), 0.0f);
    rustleTaper.assign(static_cast<std::size_t>(length), 1.0f);
    const int quarterTaps = length / 4;
    for (int i = length - quarterTaps; i < length; ++i)
        rustleTaper[i] = 0.5f
            + 0.5f * std::cos(std::numbers::pi_v<float> * static_cast<float>(i - (length - quarterTaps))
                              / static_cast<float>(quarterTaps));
    centreMap(firIndex, firFrac, length + 1, fs / static_cast<float>(2 * length), rustleCentresFull);

    // Level path.
    highPass2k = levelPathHighPass(2000.0, rate);
    highPass7k = levelPathHighPass(7000.0, rate);

    // Network.
    weights = networkWeights;
    for (int l = 0; l < layerCount; ++l)
    {
        layerLength[l] = 4 * (1 << l) + 1;
        layerHistory[l].assign(static_cast<std::size_t>(layerLength[l]) * channelCount, 0.0f);
    }
    hiddenState = {};
    depthwiseOut = {};
    pointwiseHidden = {};
    pointwiseOut = {};
    highBandFirst = 0;
    highBandEnd = 0;
    for (int k = 0; k < bandCount; ++k)
    {
        lowBandWeight[k] = 1.0f - std::clamp((rustleCentresFull[k] - 600.0f) / 900.0f, 0.0f, 1.0f);
        highBandFirst += rustleCentresFull[k] < 2000.0f ? 1 : 0;
        highBandEnd += rustleCentresFull[k] < 10000.0f ? 1 : 0;
    }

    // Sample side.
    rustleCrossfadeLength = std::clamp(static_cast<int>(std::lround(static_cast<float>(hop) * config.crossfadeMs / hopMs)), 1,
                                       std::max(1, hop));
    toneFilter.prepare(rate);
    toneFilter.updateCoefficients();
    reset();
}

void RustleRemover::reset() noexcept
{
    toneFilter.reset();
    rustleFirBypassed = 1;
    rustleCrossfadePos = idleCrossfadePos;
    for (std::vector<float>& history : rustleHistory)
        std::fill(history.begin(), history.end(), 0.0f);
    rustleDetected = 0;
    hopReady = 0;

    std::fill(rustleGainCurve.begin(), rustleGainCurve.end(), 1.0f);
    bandGainState.fill(1.0f);
    rustleBandGain.fill(1.0f);
    for (int l = 0; l < layerCount; ++l)
    {
        std::fill(layerHistory[l].begin(), layerHistory[l].end(), 0.0f);
        layerPos[l] = 0;
    }
    rustleEnvelope = 0.0f;
    holdTimer = 0.0f;
    detectAccumulator = 0.0f;
    rustleProbability = 0.0f;
    highBandClean = 0.0f;
    highPass2kState = {};
    highPass7kState = {};
}

void RustleRemover::filterChannel(float* samples, int channel, int count) noexcept
{
    const int length = rustleFirLength;
    float* history = rustleHistory[channel & 1].data();
    std::memcpy(history + length - 1, samples, static_cast<std::size_t>(count) * sizeof(float));
    if (!rustleFirBypassed)
    {
        const float* taps = rustleFirTaps.data();
        const float* previousTaps = previousRustleFirTaps.data();
        const int fadeLength = rustleCrossfadeLength;
        const int position = rustleCrossfadePos;
        for (int i = 0; i < count; ++i)
        {
            const float current = dotProduct(taps, history + i, length);
            if (position + i < fadeLength)
            {
                const float previous = dotProduct(previousTaps, history + i, length);
                const float s = static_cast<float>(position + i + 1) / static_cast<float>(fadeLength);
                samples[i] = s * current + (1.0f - s) * previous;
            }
            else
            {
                samples[i] = current;
            }
        }
    }
    std::memmove(history, history + count, static_cast<std::size_t>(length - 1) * sizeof(float));
}

void RustleRemover::processPiece(float* ch0, float* ch1, const float* dry, int count, float strength) noexcept
{
    // Pieces end at hop boundaries; a longer call is cut to hops so the
    // histories, sized for one hop, are never overrun.
    for (int start = 0; start < count;)
    {
        const int k = std::min(count - start, std::max(1, hopSize));
        filterChannel(ch0 + start, 0, k);
        if (ch1 != nullptr)
            filterChannel(ch1 + start, 1, k);
        // The position only tells whether a crossfade is still running; it
        // stops counting once idle so it cannot overflow in a long run.
        rustleCrossfadePos = std::min(rustleCrossfadePos, idleCrossfadePos - k) + k;

        toneFilter.keepCheck(hopReady != 0, bandKeepValue);
        toneFilter.processPiece(ch0 + start, ch1 != nullptr ? ch1 + start : nullptr, dry + start, k,
                                rustleDetected != 0, strength);
        hopReady = 0;
        start += k;
    }
}
} // namespace quillane
