/*
 * Cuts sudden broadband rises sample by sample with five high shelves in series. Four band
 * envelopes of the dry signal are compared with their own recent level; a joint rise opens a timed
 * event, during which smoothed band gains fall and the shelves follow them. keepCheck can exempt
 * bands or end the event early from hop-rate results. prepare() derives the constants and sizes
 * the history, and reset() has to follow it, because the sections are computed there from the new
 * values.
 */
#include "engine/stages/ToneFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillane
{
namespace
{
// With bandLowHz these give adjoining bands whose limits equal regionEdges in
// RustleRemover::updateBandGains, so one index means the same range in both.
constexpr std::array<float, ToneFilter::bandCount> bandHighHz { 900.0f, 2200.0f, 5000.0f, 9500.0f };
constexpr std::array<float, ToneFilter::bandCount> bandLowHz { 2200.0f, 5000.0f, 9500.0f, 18000.0f };
constexpr std::array<float, ToneFilter::shelfCount> shelfCornerHz { 250.0f, 800.0f, 2100.0f, 4800.0f, 9200.0f };
// Scales the release time per band: depthReleaseMs 100 becomes 100, 50, 25 and 12.5 ms.
constexpr std::array<float, ToneFilter::bandCount> followFactor { 1.0f, 0.5f, 0.25f, 0.125f };

// The ratio of natural log to decibels, 20 / ln 10, as tuned.
constexpr float dbPerNeper = 8.6859f;
// About -50 dB. It also keeps the band gains above zero, which updateCoefficients needs because it
// divides by them.
constexpr float minimumGain = 0.003f;
// A one-pole approach would linger just under 1; snapping lets the filter count as neutral again.
constexpr float snapToOne = 0.9999f;

// 1 - exp(-1 / (t x fs)), t in seconds: a per-sample smoothing coefficient.
float smoothingCoef(float seconds, float fs) noexcept
{
    return 1.0f - std::exp(-1.0f / (seconds * fs));
}

int nearest(float value) noexcept
{
    return static_cast<int>(std::lround(value));
}

int whole(float value) noexcept
{
    return static_cast<int>(value);
}
} // namespace

// State-variable high shelf: gain 1 far below the corner, the given gain far above it. k is the
// prewarped corner, tan(pi f / fs). At gain 1, m1 and m2 vanish and m0 is 1, so the input passes
// unchanged. The gain is stored so that updateCoefficients can skip unchanged sections.
ShelfSection designHighShelf(float gain, float k) noexcept
{
    ShelfSection section;
    section.gain = gain;
    const float a = std::sqrt(gain);
    const float gp = k * std::sqrt(a);
    section.a1 = 1.0f / (1.0f + gp * (gp + 1.4142f));
    section.a2 = section.a1 * gp;
    section.a3 = section.a2 * gp;
    section.m0 = gain;
    section.m1 = 1.4142f * (1.0f - a) * a;
    section.m2 = 1.0f - gain;
    return section;
}

void ToneFilter::prepare(double sampleRate)
{
    const float fs = static_cast<float>(sampleRate);
    const ToneFilterConfig& c = config;
    ToneFilterDerived& v = values;

    for (int j = 0; j < bandCount; ++j)
    {
        const double highCorner = bandHighHz[j];
        // At 16 kHz the limit is 7200 Hz: the third band ends there instead of at 9500, and the
        // fourth, starting at 9500, is switched off.
        const double lowCorner = std::min(maxCornerFraction * sampleRate, static_cast<double>(bandLowHz[j]));
        v.bandOn[j] = highCorner < maxCornerFraction * sampleRate ? 1 : 0;
        v.bandHighPass[j] = v.bandOn[j] ? butterworthHighPass(highCorner, sampleRate) : BiquadCoefficients {};
        v.bandLowPass[j] = v.bandOn[j] ? butterworthLowPass(lowCorner, sampleRate) : BiquadCoefficients {};
    }

    v.powerCoef = smoothingCoef(0.02f, fs);
    v.peakPowerDecay = std::exp(-1.0f / (3.0f * fs));
    v.envelopeDecay = std::exp(-1.0f / (0.0004f * fs));
    v.peakDecay = std::exp(-1.0f / (c.peakDecayMs * 0.001f * fs));
    v.recoveryCoef = smoothingCoef(c.recoveryMs * 0.001f, fs);
    for (int j = 0; j < bandCount; ++j)
    {
        const float attackMs = j == 0 ? c.attackMsLow : c.attackMsUpper;
        v.attackCoef[j] = smoothingCoef(attackMs * 0.001f, fs);
        v.followCoef[j] = 1.0f - std::exp(-1.0f / (c.depthReleaseMs * 0.001f * fs * followFactor[j]));
    }
    v.shelfSmoothing = smoothingCoef(2.0f * c.attackMsLow * 0.001f, fs);
    v.onsetFactor = std::pow(10.0f, c.cutOnsetDb / 20.0f);
    v.floorFactor = std::pow(10.0f, c.levelFloorDb / 20.0f);
    v.strongFactor = std::pow(10.0f, c.strongRiseDb / 20.0f);
    // Extra cut at full depth, in nepers. Dividing threshold by peak brings a rise down to
    // cutOnsetDb above the recent level; this slope takes it on to cutTargetDb. Onset 12 and
    // target 6 give -6 / 8.6859 = -0.69.
    v.depthSlope = (c.cutTargetDb - c.cutOnsetDb) / dbPerNeper;

    v.historyStep = std::max(4, nearest(fs / 4000.0f));
    v.historyLength = std::max(4, nearest(c.historyMs * 0.001f * fs / static_cast<float>(v.historyStep)));
    // Leaves at least two entries for the maximum in storeHistoryStep.
    v.historyGap = std::min(v.historyLength - 2,
                            std::max(0, nearest(c.historyGapMs * 0.001f * fs / static_cast<float>(v.historyStep))));
    v.keepLateSamples = whole(c.keepLateMs * 0.001f * fs);
    v.eventLength = std::max(whole(c.eventHoldMs * 0.001f * fs), v.keepLateSamples);
    v.keepCheckSamples = whole(c.keepCheckMs * 0.001f * fs);
    v.refractoryLength = whole(c.refractoryMs * 0.001f * fs);
    v.triggerBandCount = whole(c.triggerBands);

    for (int s = 0; s < shelfCount; ++s)
        v.shelfK[s] = std::tan(std::min(0.4f * fs, shelfCornerHz[s]) * 3.1415927f / fs);

    history.assign(static_cast<std::size_t>(v.historyLength) * bandCount, 0.0f);
}

void ToneFilter::reset() noexcept
{
    highPassState = {};
    lowPassState = {};
    power = 0.0f;
    peakPower = 0.0f;
    envelope = {};
    peak = {};
    std::fill(history.begin(), history.end(), 0.0f);
    historyWrite = 0;
    historyCounter = 0;
    recentLevel = {};
    stepMax = {};
    eventTimer = 0;
    refractoryTimer = 0;
    eventThreshold = {};
    keep = {};
    exceeded = {};
    eventPeak = {};
    depth = {};
    gainTarget.fill(1.0f);
    bandGain.fill(1.0f);
    eventCount = 0;
    lowShelfGain = 1.0f;
    lastMinGain = 1.0f;
    shelfStates = {};
    // Forget what the sections were computed for, so that the update below
    // computes every one of them for gain 1.
    for (ShelfSection& section : sections)
        section.gain = std::numeric_limits<float>::quiet_NaN();
    // Relies on the band gains and lowShelfGain having been set to 1 above.
    updateCoefficients();
}

void ToneFilter::updateCoefficients() noexcept
{
    const float target = config.lowShelfFollows > 0.0f ? std::sqrt(bandGain[0]) : 1.0f;
    lowShelfGain += values.shelfSmoothing * (target - lowShelfGain);
    if (bandGain[0] >= 1.0f && lowShelfGain > snapToOne)
        lowShelfGain = 1.0f;

    // Each shelf holds the ratio to the one below, so the running product above a corner equals
    // that band's gain. Band gains 0.5, 0.25, 0.25, 0.5 with a low shelf of 0.71 give 0.71, 0.71,
    // 0.5, 1 and 2.
    const std::array<float, shelfCount> gains {
        lowShelfGain,
        bandGain[0] / lowShelfGain,
        bandGain[1] / bandGain[0],
        bandGain[2] / bandGain[1],
        bandGain[3] / bandGain[2],
    };
    for (int s = 0; s < shelfCount; ++s)
        if (!(gains[s] == sections[s].gain))
            sections[s] = designHighShelf(gains[s], values.shelfK[s]);
}

// The shelves run even while no gain is below 1, so their states follow the signal and a cut can
// begin without a jump; the buffer is written only during a cut. A non-finite input is replaced
// first, as it would stay in the states.
void ToneFilter::processSample(float* buffer, int index, ShelfState& state, float strength, float minGain) noexcept
{
    float x = buffer[index];
    if (!std::isfinite(x))
        x = 0.0f;
    float t = x;
    for (int s = 0; s < shelfCount; ++s)
        t = processHighShelf(sections[s], state.ic1[s], state.ic2[s], t);
    if (minGain < 1.0f)
        buffer[index] = x + (t - x) * strength;
}

void ToneFilter::keepCheck(bool hopReady, const std::array<float, bandCount>& bandKeepValue) noexcept
{
    if (!hopReady || eventTimer <= 0)
        return;
    const int elapsed = values.eventLength - eventTimer;
    if (elapsed < values.keepCheckSamples)
        return;
    const float threshold = elapsed >= values.keepLateSamples ? config.keepThresholdLate : config.keepThresholdEarly;
    bool all = true;
    for (int j = 0; j < bandCount; ++j)
    {
        // A kept band stays kept until the next event starts, even if its value drops again.
        if (bandKeepValue[j] > threshold)
            keep[j] = 1;
        all = all && keep[j] != 0;
    }
    if (all)
    {
        // The pause has to be started here: detectBands starts it only when the timer runs out by
        // itself.
        eventTimer = 0;
        refractoryTimer = values.refractoryLength;
    }
}

// Freezes the thresholds for the whole event, so a changing recent level cannot move them.
// gainTarget and bandGain are left alone, so the gains continue from where they are.
void ToneFilter::startEvent(const std::array<float, bandCount>& thresholds) noexcept
{
    eventTimer = values.eventLength;
    keep = {};
    exceeded = {};
    peak = {};
    eventPeak = {};
    depth = {};
    ++eventCount;
    eventThreshold = thresholds;
}

void ToneFilter::storeHistoryStep() noexcept
{
    const int length = values.historyLength;
    float* entry = history.data() + static_cast<std::size_t>(historyWrite) * bandCount;
    for (int j = 0; j < bandCount; ++j)
    {
        entry[j] = stepMax[j];
        stepMax[j] = 0.0f;
    }
    // The entries written between historyGap and historyLength - 1 steps ago.
    std::array<float, bandCount> level {};
    // Starts one past the slot just written, which is the oldest entry. With length 10 and gap 3
    // it reads seven entries, 9 to 3 steps old. Leaving out the newest keeps a fresh rise from
    // lifting the level it is measured against. After a reset the entries are 0 and the floor
    // alone sets the threshold.
    int position = historyWrite;
    for (int n = 1; n <= length - values.historyGap; ++n)
    {
        position = position + 1 == length ? 0 : position + 1;
        const float* old = history.data() + static_cast<std::size_t>(position) * bandCount;
        for (int j = 0; j < bandCount; ++j)
            level[j] = std::max(level[j], old[j]);
    }
    recentLevel = level;
    historyWrite = historyWrite + 1 == length ? 0 : historyWrite + 1;
}

float ToneFilter::detectBands(float dry, bool rustleDetected) noexcept
{
    const ToneFilterDerived& v = values;
    const float d = std::isfinite(dry) ? dry : 0.0f;

    // 1. Level.
    power += v.powerCoef * (d * d - power);
    peakPower = std::max(peakPower * v.peakPowerDecay, power);
    // The constant keeps thresholds above zero, so the divisions by them further down stay
    // defined.
    const float floor = v.floorFactor * std::sqrt(peakPower) + 1e-6f;

    // 2. Bands.
    for (int j = 0; j < bandCount; ++j)
    {
        if (!v.bandOn[j])
            continue;
        const float b = processBiquad(v.bandLowPass[j], lowPassState[j],
                                      processBiquad(v.bandHighPass[j], highPassState[j], d));
        envelope[j] = std::max(v.envelopeDecay * envelope[j], std::fabs(b));
    }

    // 3. Event start.
    if (eventTimer == 0 && refractoryTimer == 0)
    {
        std::array<float, bandCount> threshold {};
        int risen = 0;
        int strong = 0;
        for (int j = 0; j < bandCount; ++j)
        {
            threshold[j] = std::max(floor, v.onsetFactor * recentLevel[j]);
            risen += envelope[j] > threshold[j] ? 1 : 0;
            strong += envelope[j] > v.strongFactor * threshold[j] ? 1 : 0;
        }
        // Three ways to start: enough bands over threshold, two far over it, or the top band alone
        // at twice the strong factor.
        if (risen >= v.triggerBandCount || strong >= 2 || envelope[3] > 2.0f * v.strongFactor * threshold[3])
            startEvent(threshold);
    }

    // 4. Timers.
    bool active = false;
    if (eventTimer > 0)
    {
        --eventTimer;
        // Stays true on the sample that brings the timer to 0, which is how step 6 recognises the
        // end of an event.
        active = true;
    }
    else if (refractoryTimer > 0)
    {
        --refractoryTimer;
    }

    // 5. Band gains.
    float lowest = 1.0f;
    for (int j = 0; j < bandCount; ++j)
    {
        if (!v.bandOn[j])
        {
            // No such band at this rate: its shelf stays neutral, so the band
            // below carries on to the top of the spectrum.
            bandGain[j] = j > 0 ? bandGain[j - 1] : 1.0f;
            continue;
        }
        if (active && envelope[j] > eventThreshold[j])
            exceeded[j] = 1;
        peak[j] = std::max(peak[j] * v.peakDecay, envelope[j]);

        float u = 1.0f;
        if (active && rustleDetected && !keep[j] && exceeded[j] && peak[j] > eventThreshold[j])
        {
            // Depth moves only on a new event peak and holds while the peak decays. Twice the
            // threshold is 6 dB, so depthRangeDb 12 gives 0.5.
            if (peak[j] > eventPeak[j])
            {
                eventPeak[j] = peak[j];
                depth[j] = std::min(1.0f, std::log(peak[j] / eventThreshold[j]) * dbPerNeper / config.depthRangeDb);
            }
            // With a peak at twice the threshold, depth 0.5 and slope -0.69, u is 0.5 x 0.71 =
            // 0.35.
            u = std::max(minimumGain, (eventThreshold[j] / peak[j]) * std::exp(depth[j] * v.depthSlope));
        }

        gainTarget[j] += v.attackCoef[j] * (u - gainTarget[j]);
        if (gainTarget[j] > snapToOne)
            gainTarget[j] = 1.0f;

        const float k = u < 1.0f ? depth[j] : 0.0f;
        // Depth 0 follows the smoothed gainTarget, depth 1 goes straight for u.
        const float x = u + (1.0f - k) * (gainTarget[j] - u);
        if (bandGain[j] > x)
        {
            bandGain[j] += (x - bandGain[j]) * (v.attackCoef[j] + (v.followCoef[j] - v.attackCoef[j]) * depth[j]);
        }
        else
        {
            bandGain[j] += (std::max(u, minimumGain) - bandGain[j]) * v.recoveryCoef;
            if (bandGain[j] > snapToOne)
                bandGain[j] = 1.0f;
        }

        // Rises being cut do not raise the recent level.
        const float m = active && !keep[j] ? std::min(envelope[j], eventThreshold[j] / v.onsetFactor) : envelope[j];
        // During a cut m is capped at the threshold without its onset factor, which is the recent
        // level at event start unless the floor was higher. Kept bands store their true envelope.
        stepMax[j] = std::max(stepMax[j], m);
        lowest = std::min(lowest, bandGain[j]);
    }

    // 6. The pause after an event.
    if (active && eventTimer == 0)
        refractoryTimer = v.refractoryLength;

    // 7. History.
    if (++historyCounter >= v.historyStep)
    {
        historyCounter = 0;
        storeHistoryStep();
    }
    return lowest;
}

float ToneFilter::detectSample(float dry, bool rustleDetected) noexcept
{
    const float lowest = detectBands(dry, rustleDetected);
    const float w = std::min(lowShelfGain, lowest);
    // The lastMinGain test grants one more update after the gains return to 1, so the sections end
    // up neutral.
    if (w < 1.0f || lastMinGain < 1.0f)
        updateCoefficients();
    lastMinGain = w;
    return w;
}

// Detection listens to dry alone, so both channels get the same gains while each keeps its own
// shelf states. ch1 may be null for mono. rustleDetected and strength are fixed for the piece and
// can change only between calls.
void ToneFilter::processPiece(float* ch0, float* ch1, const float* dry, int count, bool rustleDetected,
                              float strength) noexcept
{
    for (int i = 0; i < count; ++i)
    {
        const float w = detectSample(dry[i], rustleDetected);
        processSample(ch0, i, shelfStates[0], strength, w);
        if (ch1 != nullptr)
            processSample(ch1, i, shelfStates[1], strength, w);
    }
}
} // namespace quillane
