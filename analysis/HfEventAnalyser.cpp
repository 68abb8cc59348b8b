#include "analysis/HfEventAnalyser.h"
#include "analysis/HfEventKernels.h"
#include "platform/VectorTarget.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

namespace quillane
{
namespace
{
// One-pole step toward a target: v += c (x - v).
float coefficient(float hopMs, float tauMs) noexcept
{
    return 1.0f - std::exp(-hopMs / std::max(0.1f, tauMs));
}

// std::round for 0 <= x < 2^23 (a harmonic number), without the library
// call: the fraction x - trunc(x) is exact there.
inline float nearestWhole(float x) noexcept
{
    const auto whole = static_cast<float>(static_cast<int>(x));
    return x - whole >= 0.5f ? whole + 1.0f : whole;
}

// The product of the two side means; a side that runs off the top of the
// spectrum (a mean below 0) takes the other side's mean.
inline float pairProduct(float left, float right) noexcept
{
    left = left < 0.0f ? right : left;
    right = right < 0.0f ? left : right;
    return std::max(0.0f, left) * std::max(0.0f, right);
}

int ceilBin(float hz, float binHz) noexcept
{
    return static_cast<int>(std::ceil(hz / binHz));
}
} // namespace

HfEventAnalyser::Inputs HfEventAnalyser::inputsFrom(const EngineSettings& settings, std::span<const float> powerSpectrum,
                                                    float pitchHz, float pitchClarity, int liveLinkedMics,
                                                    std::span<const float> bandHistoryRatio) noexcept
{
    Inputs in;
    in.powerSpectrum = powerSpectrum;
    in.pitchHz = pitchHz;
    in.pitchClarity = pitchClarity;
    in.liveLinkedMics = liveLinkedMics;
    if (settings.bandHistoryAmount > 0.0f || settings.bandHistoryActivityWeight > 0.0f)
        in.bandHistoryRatio = bandHistoryRatio;
    in.altConfig = settings.hfEventAltConfig != 0 ? 1 : 0;
    in.altLevel = settings.hfEventAltLevel;
    return in;
}

void HfEventAnalyser::prepare(double sampleRate, int fftSize, int hopSize)
{
    const HfEventConfig& c = activeConfig;
    binHz = static_cast<float>(sampleRate / fftSize);
    hopMs = static_cast<float>(hopSize * 1000.0 / sampleRate);
    binCount = fftSize / 2 + 1;
    firstBin = std::max(2, ceilBin(c.analysisLowHz, binHz));
    lastBin = std::min(fftSize / 2 - 2, static_cast<int>(std::floor(c.analysisHighHz / binHz)));
    updateTonalFirstBin();
    // Below about 8.5 kHz of sample rate the 4 kHz level band lies above the
    // analysis range: the level is then taken over the whole range rather than
    // over no bins at all.
    levelFirstBin = std::max(firstBin, ceilBin(c.levelBandLowHz, binHz));
    if (levelFirstBin >= lastBin)
        levelFirstBin = firstBin;
    lowBandFirstBin = std::max(0, static_cast<int>(200.0f / binHz));
    lowBandLastBin = std::min(fftSize / 2, static_cast<int>(2500.0f / binHz));
    boxHalfWidth = std::max(1, static_cast<int>(std::lround(c.boxWidthHz / binHz)));
    ringLength = std::max(2, static_cast<int>(std::lround(25.0f / hopMs)));
    groupBins = std::max(2, static_cast<int>(std::lround(280.0f / binHz)));
    groupCount = (binCount + groupBins - 1) / groupBins;
    groupSpan = std::min(15, static_cast<int>(std::lround(2000.0f / (static_cast<float>(groupBins) * binHz))));
    persistenceSpanBins = std::max(2, static_cast<int>(std::lround(c.persistenceSpanHz / binHz)));
    storedConfig = activeConfig;

    const auto bins = static_cast<std::size_t>(binCount);
    for (auto* v : { &hfEventGain, &eventGain, &tonalGain, &cutGain })
        v->assign(bins, 1.0f);
    for (auto* v : { &heldSpectrum, &boxSpectrum, &fastSpectrum, &slowSpectrum, &heldCutDb, &onsetMs, &fastCutDb,
                     &persistenceMs, &tonalProminence, &binFloorThreshold })
        v->assign(bins, 0.0f);
    heldCutAgeSec.assign(bins, 1e9f);
    levelRing.assign(static_cast<std::size_t>(ringLength), -200.0f);
    powerPrefix.assign(bins + 1, 0.0);
    for (auto* v : { &groupMeans, &groupTercile, &groupFloor })
        v->assign(static_cast<std::size_t>(groupCount), 0.0f);
    for (auto* v : { &transientExponent, &windowMean, &sideProduct, &peakLevel })
        v->assign(bins, 0.0f);
    peakCandidate.assign(bins, 0);
    persistenceCandidate.assign(bins, 0);
    quietBin.assign(bins, 0);
    groupMinima.assign(static_cast<std::size_t>(minimaLevels * groupCount), 0.0f);
    persistentPrefix.assign(bins + 1, 0);

    highBandWeight.assign(bins, 0.0f);
    for (int k = 0; k < binCount; ++k)
    {
        const float x = std::clamp((static_cast<float>(k) * binHz - c.analysisLowHz) / std::max(1.0f, c.smoothstepWidthHz), 0.0f, 1.0f);
        highBandWeight[k] = x * x * (3.0f - 2.0f * x);
    }
    reset();
}

void HfEventAnalyser::updateTonalFirstBin() noexcept
{
    tonalFirstBin = std::max(16, ceilBin(activeConfig.tonalLowHz, binHz));
}

void HfEventAnalyser::reset() noexcept
{
    eventPeakDb = -200.0f;
    levelSmoothedDb = -200.0f;
    sincePeakMs = 1e9f;
    sinceDecayMs = 1e9f;
    eventTimeMs = 1e9f;
    eventDurationMs = 1e9f;
    trackerDb = -100.0f;
    maxCutDb = 0.0f;
    lowDominance = 0.0f;
    tailLevel = 0.0f;
    tailLevelAgeSec = 1e9f;
    preDuckDb = 0.0f;
    inEvent = inTail = tailInterrupted = 0;
    levelRingPos = 0;
    activeHeldCuts = 0;
    for (auto* v : { &eventGain, &tonalGain, &hfEventGain })
        std::fill(v->begin(), v->end(), 1.0f);
    for (auto* v : { &heldSpectrum, &boxSpectrum, &fastSpectrum, &slowSpectrum, &heldCutDb, &onsetMs, &fastCutDb,
                     &persistenceMs, &tonalProminence })
        std::fill(v->begin(), v->end(), 0.0f);
    std::fill(heldCutAgeSec.begin(), heldCutAgeSec.end(), 1e9f);
    std::fill(levelRing.begin(), levelRing.end(), -200.0f);
}

void HfEventAnalyser::switchConfiguration(uint8_t ensemble) noexcept
{
    lastEnsemble = ensemble;
    if (ensemble == 1)
    {
        liveConfig = storedConfig;
        activeConfig.tailFloorDb = 0.0f;
        activeConfig.preDuckDepthDb = 0.0f;
        activeConfig.persistenceOffsetDb = 0.0f;
        activeConfig.tonalLowHz = 8000.0f;
        activeConfig.sideProminenceDb = 16.0f;
        activeConfig.floorProminenceDb = 22.0f;
    }
    else
    {
        activeConfig = liveConfig;
    }
    storedConfig = activeConfig;
    updateTonalFirstBin();
    reset();
}

float HfEventAnalyser::sideMean(int first, int last) const noexcept
{
    if (last < first)
        return -1.0f;
    return static_cast<float>((powerPrefix[last + 1] - powerPrefix[first]) / (last - first + 1));
}

bool HfEventAnalyser::nearHarmonic(int k, bool voiced, float pitchHz) const noexcept
{
    if (! voiced)
        return false;
    const float f = static_cast<float>(k) * binHz;
    const float h = f / pitchHz;
    const float n = nearestWhole(h);
    return pitchHz * std::abs(h - n) < 1.2f * binHz + 0.004f * f;
}

QUILLANE_AVX2_CLONE void HfEventAnalyser::step(const Inputs& in) noexcept
{
    if (hfEventGain.empty())
        return;
    if (in.altConfig != lastEnsemble)
        switchConfiguration(in.altConfig);
    const HfEventConfig& c = activeConfig;

    const float level = (in.altConfig == 1 && in.liveLinkedMics >= 2) ? 0.0f : in.altLevel;
    if (! (level > 0.0f) || static_cast<int>(in.powerSpectrum.size()) < binCount || firstBin > lastBin)
    {
        if (maxCutDb > 0.0f)
            reset();
        return;
    }
    const float* const p = in.powerSpectrum.data();

    // Prefix sums first: a spectrum that is not finite somewhere leaves every
    // state as it was reset, instead of a not-a-number held for good.
    powerPrefix[0] = 0.0;
    for (int k = 0; k < binCount; ++k)
        powerPrefix[k + 1] = powerPrefix[k] + static_cast<double>(p[k]);
    if (! std::isfinite(powerPrefix[binCount]))
    {
        reset();
        return;
    }

    // Levels of the high band and of the low band 200 Hz .. 2.5 kHz.
    const double eH = 1e-20 + powerPrefix[lastBin + 1] - powerPrefix[levelFirstBin];
    const double eL = 1e-20 + powerPrefix[lowBandLastBin + 1] - powerPrefix[lowBandFirstBin];
    const auto hDb = static_cast<float>(10.0 * std::log10(std::max(eH, 1e-20)));
    const auto lDb = static_cast<float>(10.0 * std::log10(std::max(eL, 1e-20)));

    if (trackerDb > hDb)
        trackerDb += 0.05f * (hDb - trackerDb);
    else
        trackerDb += std::min(hDb - trackerDb, 0.002f * hopMs);

    const float prevDb = levelRing[levelRingPos];
    levelRing[levelRingPos] = hDb;
    levelRingPos = (levelRingPos + 1) % ringLength;
    sincePeakMs += hopMs;
    sinceDecayMs += hopMs;
    eventTimeMs += hopMs;

    // Box, fast and slow spectra over the analysis range.
    const float boxC = coefficient(hopMs, c.boxSmoothMs);
    const float fastC = coefficient(hopMs, 4.0f);
    const float slowC = coefficient(hopMs, c.persistenceSmoothMs);
    smoothSpectra(p, boxC, fastC, slowC);

    // Onset, event and decay clock.
    if (hDb > prevDb + c.onsetJumpDb && hDb > trackerDb + c.onsetOverTrackerDb && hDb > lDb + c.onsetOverLowBandDb
        && inEvent == 0 && sincePeakMs > 15.0f)
    {
        inEvent = 1;
        inTail = 0;
        tailInterrupted = 0;
        eventTimeMs = 0.0f;
        eventDurationMs = 0.0f;
        eventPeakDb = -200.0f;
        std::fill(heldSpectrum.begin(), heldSpectrum.end(), 0.0f);
    }
    if (inEvent == 1)
    {
        if (hDb > eventPeakDb)
        {
            eventPeakDb = hDb;
            sincePeakMs = 0.0f;
        }
        for (int k = firstBin; k <= lastBin; ++k)
            heldSpectrum[k] = std::max(heldSpectrum[k], boxSpectrum[k]);
        if (sincePeakMs > 8.0f || eventTimeMs > 60.0f)
            inEvent = 0;
    }
    levelSmoothedDb += 0.3f * (hDb - levelSmoothedDb);
    if (levelSmoothedDb > eventPeakDb - c.peakHoldDb && inTail == 0)
    {
        sinceDecayMs = 0.0f;
        eventDurationMs = eventTimeMs;
        if (inEvent == 0)
            for (int k = firstBin; k <= lastBin; ++k)
                heldSpectrum[k] = std::max(0.98f * heldSpectrum[k], boxSpectrum[k]);
    }
    if (inEvent == 0 && eventPeakDb > -190.0f && eventPeakDb - c.decayStartDb > levelSmoothedDb)
        inTail = 1;
    if (inTail == 1 && sinceDecayMs > 30.0f && hDb > prevDb + c.interruptJumpDb)
        tailInterrupted = 1;
    const bool tailActive = inTail == 1 && tailInterrupted == 0 && sinceDecayMs < c.tailMaxMs;

    // The tail line below the held spectrum.
    const bool longEvent = eventDurationMs > c.longEventMs;
    const float tailDb = std::min(std::max(0.0f, sinceDecayMs - c.tailDelayMs) * (longEvent ? c.tailSlopeLongDbPerMs : c.tailSlopeShortDbPerMs)
                                      + c.tailStartDb,
                                  c.tailMaxDb);
    const float tailFactor = std::pow(10.0f, -tailDb / 10.0f);
    const float tailFloor = std::pow(10.0f, -level * c.tailFloorDb / 20.0f);

    {
        const float x = std::clamp((lDb - hDb - c.lowDominanceOffsetDb) / std::max(0.1f, c.lowDominanceFullDb - c.lowDominanceOffsetDb), 0.0f, 1.0f);
        lowDominance += (x - lowDominance) * coefficient(hopMs, x > lowDominance ? 8.0f : 20.0f);
    }

    // Peak threshold: a per-bin power about 7.8 dB over the tracked band
    // average (the span guarded: the level band may be a few bins only).
    const float threshold = 6.0f * std::pow(10.0f, trackerDb / 10.0f) / static_cast<float>(std::max(1, lastBin - levelFirstBin));
    const bool voiced = in.pitchClarity > 0.5f && in.pitchHz > 60.0f;

    // Local floor per group around the tonal range.
    for (int g = 0; g < groupCount; ++g)
    {
        const int first = g * groupBins;
        const int end = std::min((g + 1) * groupBins, binCount);
        groupMeans[g] = 1e-20f + static_cast<float>((powerPrefix[end] - powerPrefix[first]) / std::max(1, end - first));
    }
    if (tonalFirstBin <= lastBin)
        findGroupFloors(tonalFirstBin / groupBins, lastBin / groupBins);

    if (c.persistenceOffsetDb > 0.0f)
        trackPersistence(threshold, voiced, in.pitchHz);
    updateTonalCuts(threshold, voiced, in.pitchHz);

    // How long events ring: measured early in the tail, held 10 s.
    if (tailActive && lowDominance < 0.3f
        && ((! longEvent && sinceDecayMs >= 18.0f && sinceDecayMs <= 48.0f) || (longEvent && sinceDecayMs >= 45.0f && sinceDecayMs <= 75.0f)))
    {
        const float q = std::clamp((levelSmoothedDb - eventPeakDb + c.tailLevelOffsetDb) / std::max(0.1f, c.tailLevelOffsetDb - c.tailLevelMinDb), 0.0f, 1.0f);
        if (q >= tailLevel)
        {
            tailLevel = q;
            tailLevelAgeSec = 0.0f;
        }
    }
    tailLevelAgeSec += hopMs / 1000.0f;
    if (tailLevelAgeSec > c.tailLevelHoldSec)
        tailLevel *= std::exp(-hopMs / 3000.0f);

    // Pre-duck of an event that follows long-ringing ones.
    {
        const float target = (inTail == 0 && eventDurationMs > 15.0f && sinceDecayMs < 5.0f) ? c.preDuckDepthDb * tailLevel : 0.0f;
        preDuckDb += (target - preDuckDb) * coefficient(hopMs, target > preDuckDb ? 10.0f : 40.0f);
    }
    const float duck = std::pow(10.0f, -level * preDuckDb / 20.0f);

    // The transient gain.
    const float attack = 1.0f - std::exp(-hopMs / std::max(0.1f, c.eventAttackMs));
    const float release = 1.0f - std::exp(-hopMs / c.eventReleaseMs);
    const bool useHistory = ! in.bandHistoryRatio.empty() && static_cast<int>(in.bandHistoryRatio.size()) >= binCount && c.historyReliefFactor > 0.0f;
    if (tailActive || duck < 1.0f)
    {
        TransientTarget target;
        target.duck = duck;
        target.tailFactor = tailFactor;
        target.tailFloor = tailFloor;
        target.tailActive = tailActive;
        target.historyRelief = c.historyReliefFactor;
        target.bandHistoryRatio = useHistory ? in.bandHistoryRatio.data() : nullptr;
        target.exponentScale = 1.0f - lowDominance;
        followTransientTarget(target, attack, release);
    }
    else
    {
        releaseTransientGain(attack, release);
    }

    ageHeldCuts();
    formOutput(level);
}

// Where the tail is cut or the next event ducked, every bin follows its own
// target: in a pass that vectorises, the target; the power law on the bins
// that need it; then the one-pole step.
QUILLANE_AVX2_CLONE void HfEventAnalyser::followTransientTarget(const TransientTarget& t, float attack, float release) noexcept
{
    const float* const __restrict held = heldSpectrum.data();
    const float* const __restrict box = boxSpectrum.data();
    const float* const __restrict weight = highBandWeight.data();
    float* const __restrict target = cutGain.data();
    float* const __restrict exponent = transientExponent.data();
    const float duck = t.duck;
    for (int k = firstBin; k <= lastBin; ++k)
    {
        const float h = t.tailFactor * held[k];
        const float tail = std::min(duck, std::max(std::sqrt(h / (box[k] + 1e-20f)), t.tailFloor));
        target[k] = (t.tailActive && h < box[k]) ? tail : duck;
        exponent[k] = t.exponentScale * weight[k];
    }
    // Where the band-history stage sees the engine's own output returning,
    // that is the PA, not the room: relieve the cut.
    if (const float* const __restrict ratio = t.bandHistoryRatio; ratio != nullptr)
        for (int k = firstBin; k <= lastBin; ++k)
            target[k] = std::max(target[k], std::sqrt(std::max(0.0f, 1.0f - t.historyRelief * ratio[k])));
    hfevent::powerLawBelowOne(target + firstBin, exponent + firstBin, static_cast<std::size_t>(lastBin - firstBin + 1));
    float* const __restrict gain = eventGain.data();
    for (int k = firstBin; k <= lastBin; ++k)
    {
        const float x = target[k];
        const float g = gain[k];
        gain[k] = g + (x - g) * (x < g ? attack : release);
    }
}

QUILLANE_AVX2_CLONE void HfEventAnalyser::releaseTransientGain(float attack, float release) noexcept
{
    float* const __restrict gain = eventGain.data();
    for (int k = firstBin; k <= lastBin; ++k)
    {
        const float g = gain[k];
        gain[k] = g + (1.0f - g) * (1.0f < g ? attack : release);
    }
}

// Held cuts age, then fall.
QUILLANE_AVX2_CLONE void HfEventAnalyser::ageHeldCuts() noexcept
{
    const HfEventConfig& c = activeConfig;
    const float ageStep = hopMs / 1000.0f;
    const float fall = c.heldCutReleaseDbPerSec * hopMs / 1000.0f;
    const float hold = c.heldCutHoldSec;
    float* const __restrict cutDb = heldCutDb.data();
    float* const __restrict age = heldCutAgeSec.data();
    int active = 0;
    for (int k = 0; k < binCount; ++k)
    {
        const bool held = cutDb[k] > 0.0f;
        active += held ? 1 : 0;
        const float aged = age[k] + ageStep;
        age[k] = held ? aged : age[k];
        cutDb[k] = (held && aged > hold) ? std::max(0.0f, cutDb[k] - fall) : cutDb[k];
    }
    activeHeldCuts = active;
}

// Cut per bin, spread to the neighbours, then the output.
QUILLANE_AVX2_CLONE void HfEventAnalyser::formOutput(float level) noexcept
{
    const float s = activeConfig.spreadStepDb;
    const float s3 = 3.0f * s;
    const float* const __restrict H = heldCutDb.data();
    const float* const __restrict G = fastCutDb.data();
    float* const __restrict cut = cutGain.data();
    for (int k = firstBin; k <= lastBin; ++k)
    {
        // The order of the plain std::max over the list: the first largest.
        float m = H[k];
        for (const float v : { H[k - 1] - s, H[k + 1] - s, H[k - 2] - s3, H[k + 2] - s3, G[k], G[k - 1], G[k + 1], G[k - 2] - s, G[k + 2] - s })
            m = m < v ? v : m;
        cut[k] = m * level;
    }
    // Few bins carry a cut: the power stays the scalar one, on those only.
    for (int k = firstBin; k <= lastBin; ++k)
        cut[k] = cut[k] > 2e-8f ? std::pow(10.0f, -cut[k] / 20.0f) : 1.0f;

    float* const __restrict tonal = tonalGain.data();
    float* const __restrict out = hfEventGain.data();
    const float* const __restrict event = eventGain.data();
    for (int k = firstBin; k <= lastBin; ++k)
    {
        const float t = tonal[k] + 0.4f * (cut[k] - tonal[k]);
        tonal[k] = t;
        const float e = event[k];
        out[k] = t * (e < 1.0f ? e : 1.0f);
    }
    // The smallest gain four lanes at a time: the packed minimum returns its
    // second operand unless the first is smaller, which is std::min's
    // (x < m ? x : m): a not-a-number never replaces it, and a minimum does
    // not depend on the order it is taken in.
    __m128 lowest = _mm_set1_ps(1e9f);
    int k = firstBin;
    for (; k + 4 <= lastBin + 1; k += 4)
        lowest = _mm_min_ps(_mm_loadu_ps(out + k), lowest);
    std::array<float, 4> lanes;
    _mm_storeu_ps(lanes.data(), lowest);
    float minGain = 1e9f;
    for (; k <= lastBin; ++k)
        minGain = std::min(minGain, out[k]);
    for (const float x : lanes)
        minGain = std::min(minGain, x);
    maxCutDb = minGain < 0.999f ? -20.0f * std::log10(std::max(minGain, 1e-10f)) : 0.0f;
}

// The box spectrum over a window of bins, the fast and slow spectra per bin;
// the bins whose window lies inside the spectrum in a loop of their own.
QUILLANE_AVX2_CLONE void HfEventAnalyser::smoothSpectra(const float* p, float boxC, float fastC, float slowC) noexcept
{
    const double* const __restrict prefix = powerPrefix.data();
    float* const __restrict box = boxSpectrum.data();
    float* const __restrict fast = fastSpectrum.data();
    float* const __restrict slow = slowSpectrum.data();
    const int w = boxHalfWidth;
    const auto boxAt = [&](int k) noexcept {
        const int lo = std::max(0, k - w);
        const int hi = std::min(binCount - 1, k + w);
        return static_cast<float>((prefix[hi + 1] - prefix[lo]) / (hi - lo + 1));
    };
    const int innerFirst = std::max(firstBin, w);
    const int innerLast = std::min(lastBin, binCount - 1 - w);
    const double width = 2 * w + 1;
    const auto smoothEdge = [&](int from, int to) noexcept {
        for (int k = from; k <= to; ++k)
            box[k] += boxC * (boxAt(k) - box[k]);
    };
    if (innerFirst > innerLast)
    {
        smoothEdge(firstBin, lastBin);
    }
    else
    {
        smoothEdge(firstBin, innerFirst - 1);
        for (int k = innerFirst; k <= innerLast; ++k)
        {
            const auto b = static_cast<float>((prefix[k + w + 1] - prefix[k - w]) / width);
            box[k] += boxC * (b - box[k]);
        }
        smoothEdge(innerLast + 1, lastBin);
    }
    for (int k = firstBin; k <= lastBin; ++k)
    {
        fast[k] += fastC * (p[k] - fast[k]);
        slow[k] += slowC * (p[k] - slow[k]);
    }
}

// The smallest group mean around each group, from a table of minima over
// runs of 2, 4, 8 and 16 groups (any two runs that cover the window give its
// minimum: the same value the plain search finds).
QUILLANE_AVX2_CLONE void HfEventAnalyser::findGroupFloors(int firstGroup, int lastGroup) noexcept
{
    const int n = groupCount;
    float* const __restrict table = groupMinima.data();
    std::copy(groupMeans.begin(), groupMeans.begin() + n, table);
    for (int level = 1; level < minimaLevels; ++level)
    {
        const float* const __restrict below = table + (level - 1) * n;
        float* const __restrict row = table + level * n;
        const int half = 1 << (level - 1);
        for (int i = 0; i + 2 * half <= n; ++i)
            row[i] = below[i + half] < below[i] ? below[i + half] : below[i];
    }
    for (int g = firstGroup; g <= lastGroup; ++g)
    {
        const int lo = std::max(0, g - groupSpan);
        const int hi = std::min(n - 1, g + groupSpan);
        const int length = hi - lo + 1;
        int level = 0;
        while ((2 << level) <= length)
            ++level;
        const float* const row = table + level * n;
        const float a = row[lo];
        const float b = row[hi + 1 - (1 << level)];
        groupFloor[g] = b < a ? b : a;
        groupTercile[g] = -1.0f;
    }
}

QUILLANE_AVX2_CLONE void HfEventAnalyser::findPersistenceCandidates(float threshold) noexcept
{
    const float* const __restrict S = slowSpectrum.data();
    float* const __restrict prominence = tonalProminence.data();
    int32_t* const __restrict peak = persistenceCandidate.data();
    // (Bounds in locals: the store is an int, which could be a member.)
    for (int k = tonalFirstBin, last = lastBin; k <= last; ++k)
    {
        prominence[k] = 0.0f;
        peak[k] = (S[k] > threshold ? 1 : 0) & (S[k] >= S[k - 1] ? 1 : 0) & (S[k] >= S[k + 1] ? 1 : 0);
    }
}

void HfEventAnalyser::trackPersistence(float threshold, bool voiced, float pitchHz) noexcept
{
    const HfEventConfig& c = activeConfig;
    const float* const S = slowSpectrum.data();
    const float windowScale = 1.01f * std::pow(10.0f, -c.persistenceOffsetDb / 10.0f);
    float* const prominence = tonalProminence.data();

    // The local peaks over the threshold in a pass that vectorises; the rest
    // for those only.
    findPersistenceCandidates(threshold);
    const int32_t* const peak = persistenceCandidate.data();
    for (int k = tonalFirstBin; k <= lastBin; ++k)
    {
        if (peak[k] == 0 || nearHarmonic(k, voiced, pitchHz))
            continue;
        const int lo = std::max(1, k - 10);
        const int hi = std::min(k + 10, binCount - 2);
        const int length = hi - lo + 1;
        const float below = windowScale * S[k];
        int count = 0;
        for (int i = lo; i <= hi; ++i)
        {
            sortScratch[i - lo] = S[i];
            count += S[i] < below ? 1 : 0;
        }
        if (count * 2 <= length)
        {
            prominence[k] = -1.0f;
            continue;
        }
        std::nth_element(sortScratch.begin(), sortScratch.begin() + length / 2, sortScratch.begin() + length);
        const float median = sortScratch[length / 2];
        prominence[k] = 10.0f * std::log10(1e-20f + S[k] / (1e-20f + median)) - c.persistenceOffsetDb;
    }

    // The timers: a bin without prominence only counts down (in a pass that
    // vectorises, after the others); a prominent bin reads its left
    // neighbour's new value and its right neighbour's old one, as in one
    // pass from the bottom up.
    float* const timer = persistenceMs.data();
    const float twoHops = 2.0f * hopMs;
    const auto countedDown = [timer, twoHops](int j) noexcept { return std::max(0.0f, timer[j] - twoHops); };
    for (int k = tonalFirstBin; k <= lastBin; ++k)
    {
        if (! (prominence[k] > 0.0f))
            continue;
        if (prominence[k - 1] > 0.0f || prominence[k + 1] > 0.0f)
        {
            timer[k] = std::min(200.0f, timer[k] + hopMs);
        }
        else
        {
            const float left = k - 1 >= tonalFirstBin ? countedDown(k - 1) : timer[k - 1];
            timer[k] = std::min(200.0f, hopMs + std::max(timer[k], std::max(left, timer[k + 1]) - hopMs));
        }
    }
    const int first = tonalFirstBin, last = lastBin;
    {
        float* const __restrict t = timer;
        const float* const __restrict p = prominence;
        for (int k = first; k <= last; ++k)
        {
            const float down = std::max(0.0f, t[k] - twoHops);
            t[k] = p[k] > 0.0f ? t[k] : down;
        }
    }

    // (Bounds in locals: the count is an int, which could be a member.)
    int* const count = persistentPrefix.data();
    std::fill(persistentPrefix.begin(), persistentPrefix.end(), 0);
    const float minMs = c.persistenceMinMs;
    for (int k = first; k <= last; ++k)
        count[k + 1] = count[k] + ((prominence[k] > 0.0f) & (timer[k] >= minMs) ? 1 : 0);
}

// Per bin of the tonal range, the side means in a pass that vectorises (a
// side that runs off the top of the spectrum takes the other side's mean, so
// the test never divides by an empty range), their product, the level held
// against them, and whether the bin is a peak (1) or a peak above the local
// floor (2).
QUILLANE_AVX2_CLONE void HfEventAnalyser::findPeakCandidates(float threshold, float aSide, float aFloor) noexcept
{
    const double* const __restrict prefix = powerPrefix.data();
    const float* const __restrict F = fastSpectrum.data();
    float* const __restrict mean = windowMean.data();
    float* const __restrict sidesOut = sideProduct.data();
    float* const __restrict levelOut = peakLevel.data();
    float* const __restrict floorOut = binFloorThreshold.data();
    int32_t* const __restrict candidate = peakCandidate.data();

    // Every side window of twelve bins starts at the bin it is stored at: the
    // left side of bin k at k - 14, the right side at k + 3. The tonal range
    // starts at bin 16 or above, so the left side is always whole.
    constexpr int sideBins = 12;
    const int wholeRightLast = std::min(lastBin, binCount - 2 - 14);
    const int meanFirst = tonalFirstBin - 14;
    const int meanLast = std::max(lastBin - 14, wholeRightLast + 3);
    for (int j = meanFirst; j <= meanLast; ++j)
        mean[j] = static_cast<float>((prefix[j + sideBins] - prefix[j]) / sideBins);

    const int firstGroup = tonalFirstBin / groupBins;
    const int lastGroup = lastBin / groupBins;
    for (int g = firstGroup; g <= lastGroup; ++g)
    {
        const float floorThreshold = aFloor * groupFloor[g];
        const int to = std::min(lastBin, (g + 1) * groupBins - 1);
        for (int k = std::max(tonalFirstBin, g * groupBins); k <= to; ++k)
            floorOut[k] = floorThreshold;
    }

    // The level held against the sides and floor, then the classes, in
    // loops of whole vectors: every test is taken for every bin (all of them
    // are plain comparisons of finite numbers).
    for (int k = tonalFirstBin; k <= lastBin; ++k)
        levelOut[k] = std::min(F[k], static_cast<float>(prefix[k + 1] - prefix[k]));
    for (int k = tonalFirstBin; k <= wholeRightLast; ++k)
    {
        const float left = mean[k - 14];
        const float right = mean[k + 3];
        sidesOut[k] = pairProduct(left, right);
    }
    for (int k = std::max(tonalFirstBin, wholeRightLast + 1); k <= lastBin; ++k)
        sidesOut[k] = pairProduct(mean[k - 14], sideMean(k + 3, std::min(k + 14, binCount - 2)));
    // (Bounds in locals: the class store is an int, which could be a member.)
    for (int k = tonalFirstBin, last = lastBin; k <= last; ++k)
    {
        const float level = levelOut[k];
        const int aboveFloor = level > floorOut[k] ? 1 : 0;
        const int overSides = level * level > aSide * (sidesOut[k] + 1e-38f) ? 1 : 0;
        const int peak = (level > threshold ? 1 : 0) & (F[k] >= F[k - 1] ? 1 : 0) & (F[k] >= F[k + 1] ? 1 : 0) & (overSides | aboveFloor);
        candidate[k] = peak * (1 + aboveFloor);
    }
}

QUILLANE_AVX2_CLONE void HfEventAnalyser::releaseQuietBins(bool persistenceOn, float fastRelease) noexcept
{
    const int32_t* const __restrict candidate = peakCandidate.data();
    const float* const __restrict onset = onsetMs.data();
    const float* const __restrict prominence = tonalProminence.data();
    float* const __restrict fast = fastCutDb.data();
    int32_t* const __restrict quiet = quietBin.data();
    const int persistence = persistenceOn ? 1 : 0;
    // (Bounds in locals: the flag store is an int, which could be a member.)
    const int first = tonalFirstBin, last = lastBin;
    for (int k = first; k <= last; ++k)
        quiet[k] = static_cast<int32_t>(candidate[k] == 0) & static_cast<int32_t>(onset[k] <= 0.0f)
                   & (static_cast<int32_t>(persistence == 0) | static_cast<int32_t>(prominence[k] <= 0.0f));
    for (int k = first; k <= last; ++k)
        if (quiet[k] != 0)
            fast[k] *= fastRelease;
}

QUILLANE_AVX2_CLONE void HfEventAnalyser::updateTonalCuts(float threshold, bool voiced, float pitchHz) noexcept
{
    const HfEventConfig& c = activeConfig;
    const float aSide = 0.98f * std::pow(10.0f, c.sideProminenceDb / 5.0f);
    const float aFloor = 0.99f * std::pow(10.0f, c.floorProminenceDb / 10.0f);
    const bool persistenceOn = c.persistenceOffsetDb > 0.0f;
    const float fastAttack = 1.0f - std::exp(-hopMs / c.fastCutAttackMs);
    const float fastRelease = std::exp(-hopMs / c.fastCutReleaseMs);

    // The smoothed peak lags the hop's spectrum by a few milliseconds: where
    // the input falls away (a phrase ending, a gate upstream closing) it
    // stood far above the sides and floor of a spectrum that is already near
    // silence, and every fading harmonic read as a tone to cut and hold. The
    // level held against them is therefore the smaller of the smoothed and
    // the hop's own power.
    findPeakCandidates(threshold, aSide, aFloor);
    // Most bins are no peak, have no onset time and no persistence: their
    // onset time stays 0 and their fast cut only decays, in a pass of its
    // own. The loop below visits the others, in order (a quiet neighbour's
    // onset time is 0 before and after).
    releaseQuietBins(persistenceOn, fastRelease);

    for (int k = tonalFirstBin; k <= lastBin; ++k)
    {
        if (quietBin[k] != 0)
            continue;
        const bool peak = peakCandidate[k] != 0;
        const bool aboveFloor = peakCandidate[k] == 2;
        const float level = peakLevel[k];
        const float sides = sideProduct[k];

        float e = 0.0f;
        if (peak)
        {
            const float need = nearHarmonic(k, voiced, pitchHz) ? c.harmonicProminenceDb : c.sideProminenceDb;
            e = 10.0f * std::log10(1e-20f + level) - 5.0f * std::log10(sides + 1e-38f) - need;
            if (aboveFloor)
            {
                const int g = k / groupBins;
                if (groupTercile[g] <= 0.0f)
                {
                    const int lo = std::max(0, g - groupSpan);
                    const int hi = std::min(groupCount - 1, g + groupSpan);
                    const int length = hi - lo + 1;
                    std::copy(groupMeans.begin() + lo, groupMeans.begin() + hi + 1, sortScratch.begin());
                    std::nth_element(sortScratch.begin(), sortScratch.begin() + length / 3, sortScratch.begin() + length);
                    groupTercile[g] = sortScratch[length / 3];
                }
                e = std::max(e, 10.0f * std::log10(1e-20f + level / groupTercile[g]) - (need + c.floorProminenceDb - c.sideProminenceDb));
            }
        }
        if (peak && e > 0.0f)
            onsetMs[k] = std::min(200.0f, onsetMs[k] + hopMs);
        else
            onsetMs[k] = std::max(0.0f, onsetMs[k] - ((onsetMs[k - 1] <= 0.0f && onsetMs[k + 1] <= 0.0f) ? 2.0f * hopMs : hopMs));

        if (persistenceOn && tonalProminence[k] > 0.0f)
        {
            const int lo = std::max(tonalFirstBin, k - persistenceSpanBins);
            const int hi = std::min(lastBin, k + persistenceSpanBins);
            const bool persistent = persistentPrefix[k + 1] - persistentPrefix[k] > 0;
            if (persistent && static_cast<float>(persistentPrefix[hi + 1] - persistentPrefix[lo]) >= c.persistenceCount)
            {
                onsetMs[k] = std::max(onsetMs[k], c.tonalOnsetMs);
                e = std::max(e, tonalProminence[k] + c.persistenceBoostDb);
            }
        }

        if (e > 0.0f && onsetMs[k] >= c.tonalOnsetMs)
        {
            const float d = std::min(e, c.fastCutMaxDb);
            if (d > fastCutDb[k])
                fastCutDb[k] += (d - fastCutDb[k]) * fastAttack;
            else
                fastCutDb[k] *= fastRelease;
            if (d > c.heldCutMinDb && onsetMs[k] >= c.heldCutOnsetMs)
            {
                heldCutDb[k] = std::max(heldCutDb[k], std::min(d + c.heldCutMarginDb, c.heldCutMaxDb));
                heldCutAgeSec[k] = 0.0f;
            }
        }
        else
        {
            fastCutDb[k] *= fastRelease;
        }
    }
}
} // namespace quillane
