/*
 * Turns each hop's power spectrum into a gain per bin that lowers the ringing tail of high-band
 * bursts and narrow tones that stand out of their surroundings. prepare sizes the state from rate,
 * transform and hop, and has to run before step does anything. step then builds prefix sums,
 * follows the burst through onset, event and tail, lets trackPersistence and updateTonalCuts set
 * the cuts in dB, and multiplies both results into hfEventGain. The prefix sums feed nearly every
 * later stage, so they come first; a change of configuration or a spectrum that is not finite puts
 * the running state back to its start.
 */
#include "PlainHfEventAnalyser.h"
#include "platform/VectorTarget.h"

#include <algorithm>
#include <cmath>

namespace quillane::plain
{
namespace
{
// One-pole step toward a target: v += c (x - v).
float coefficient(float hopMs, float tauMs) noexcept
{
    // The share of the way to go in one hop, so smoothing times hold at different hop sizes: a
    // 1.333 ms hop with a 4 ms time constant gives 0.283. The 0.1 ms minimum keeps a zero time
    // constant from dividing by zero.
    return 1.0f - std::exp(-hopMs / std::max(0.1f, tauMs));
}

int ceilBin(float hz, float binHz) noexcept
{
    // Rounds up, so the bin never lies below the asked frequency: 4000 Hz at 46.875 Hz per bin is
    // 85.3, giving bin 86.
    return static_cast<int>(std::ceil(hz / binHz));
}
} // namespace

void PlainHfEventAnalyser::prepare(double sampleRate, int fftSize, int hopSize)
{
    const HfEventConfig& c = activeConfig;
    binHz = static_cast<float>(sampleRate / fftSize);
    hopMs = static_cast<float>(hopSize * 1000.0 / sampleRate);
    binCount = fftSize / 2 + 1;
    // The limits leave two bins free at each end of the range, because the spreading at the end of
    // step reads k - 2 and k + 2.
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
    // The ring spans about 25 ms: at 1.333 ms per hop, 18.75 rounds to 19 levels.
    ringLength = std::max(2, static_cast<int>(std::lround(25.0f / hopMs)));
    // Groups of about 280 Hz: at 46.875 Hz per bin that is 6 bins, and 513 bins make 86 groups,
    // the last with only 3. groupSpan is then 2000 / 281.25, rounded to 7; its cap of 15 limits a
    // window to 31 groups, which are copied to sortScratch.
    groupBins = std::max(2, static_cast<int>(std::lround(280.0f / binHz)));
    groupCount = (binCount + groupBins - 1) / groupBins;
    groupSpan = std::min(15, static_cast<int>(std::lround(2000.0f / (static_cast<float>(groupBins) * binHz))));
    persistenceSpanBins = std::max(2, static_cast<int>(std::lround(c.persistenceSpanHz / binHz)));
    // switchConfiguration takes its copy of the normal settings from here, so this has to match
    // what was prepared.
    storedConfig = activeConfig;

    const auto bins = static_cast<std::size_t>(binCount);
    for (auto* v : { &hfEventGain, &eventGain, &tonalGain, &cutGain })
        v->assign(bins, 1.0f);
    for (auto* v : { &heldSpectrum, &boxSpectrum, &fastSpectrum, &slowSpectrum, &heldCutDb, &onsetMs, &fastCutDb,
                     &persistenceMs, &tonalProminence, &binFloorThreshold })
        v->assign(bins, 0.0f);
    // 1e9 stands for "long ago". Floats of that size are 64 apart, so adding a hop of a few
    // milliseconds leaves the value where it is.
    heldCutAgeSec.assign(bins, 1e9f);
    levelRing.assign(static_cast<std::size_t>(ringLength), -200.0f);
    // One entry longer than the spectrum: the sum over bins a to b is entry b + 1 less entry a,
    // with no special case at bin 0.
    powerPrefix.assign(bins + 1, 0.0);
    for (auto* v : { &groupMeans, &groupTercile, &groupFloor })
        v->assign(static_cast<std::size_t>(groupCount), 0.0f);
    peakFlags.assign(bins + 8, 0);
    persistentPrefix.assign(bins + 1, 0);

    highBandWeight.assign(bins, 0.0f);
    for (int k = 0; k < binCount; ++k)
    {
        // A smooth rise from 0 at the low edge of the analysis range to 1 one smoothstep width
        // above it; a quarter of the way up the weight is 0.0625 * 2.5 = 0.156. step uses it as an
        // exponent on the gain, so the cut fades in without an edge.
        const float x = std::clamp((static_cast<float>(k) * binHz - c.analysisLowHz) / std::max(1.0f, c.smoothstepWidthHz), 0.0f, 1.0f);
        highBandWeight[k] = x * x * (3.0f - 2.0f * x);
    }
    reset();
}

void PlainHfEventAnalyser::updateTonalFirstBin() noexcept
{
    // From bin 16 up, the left side range k - 14 to k - 3 in updateTonalCuts starts at bin 2 or
    // higher, so it is neither clipped nor empty.
    tonalFirstBin = std::max(16, ceilBin(activeConfig.tonalLowHz, binHz));
}

// Leaves hfEventGain at 1, so nothing is cut until new evidence builds up. The peak of -200 dB
// means no event yet: the tail test in step asks for more than -190. The prefix sums are not
// cleared, since step rebuilds them before use.
void PlainHfEventAnalyser::reset() noexcept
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

void PlainHfEventAnalyser::switchConfiguration(uint8_t ensemble) noexcept
{
    // Meant to be called on a change only, as step does: a second call in a row with 1 would save
    // the altered settings as the normal ones.
    lastEnsemble = ensemble;
    if (ensemble == 1)
    {
        liveConfig = storedConfig;
        // A tail floor of 0 dB gives a floor gain of 1, and with no pre-duck depth the duck gain
        // stays 1 as well, so the transient gain never cuts here. The zero persistence offset
        // skips trackPersistence. What is left are the tonal cuts, from 8 kHz up.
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
    // Of the settings changed above, tonalLowHz is the only one a bin index was derived from, so
    // the other limits set in prepare still hold. The reset then drops timers and cuts gathered
    // under the former settings.
    updateTonalFirstBin();
    reset();
}

// Mean power of bins first to last, both included. An empty range gives -1, which no mean of
// powers can be, so the caller can tell it from silence.
float PlainHfEventAnalyser::sideMean(int first, int last) const noexcept
{
    if (last < first)
        return -1.0f;
    return static_cast<float>((powerPrefix[last + 1] - powerPrefix[first]) / (last - first + 1));
}

// Measures the distance in Hz to the nearest multiple of the pitch, allowing 1.2 bins plus 0.4 %
// of the frequency. Bin 171 at 46.875 Hz is 8015.6 Hz, so the limit is 88.3 Hz; for a pitch of 150
// Hz the 53rd harmonic is 65.6 Hz away and the bin counts as harmonic. The voiced test comes first
// because it also assures a pitch above 60 Hz for the division.
bool PlainHfEventAnalyser::nearHarmonic(int k, bool voiced, float pitchHz) const noexcept
{
    if (! voiced)
        return false;
    const float f = static_cast<float>(k) * binHz;
    const float h = f / pitchHz;
    const float n = std::round(h);
    return pitchHz * std::abs(h - n) < 1.2f * binHz + 0.004f * f;
}

QUILLANE_AVX2_CLONE void PlainHfEventAnalyser::step(const Inputs& in) noexcept
{
    if (hfEventGain.empty())
        return;
    if (in.altConfig != lastEnsemble)
        switchConfiguration(in.altConfig);
    const HfEventConfig& c = activeConfig;

    const float level = (in.altConfig == 1 && in.liveLinkedMics >= 2) ? 0.0f : in.altLevel;
    // Written as a negated comparison so that a level that is not a number also ends up here.
    // Without a cut in force the state is left as it stands; otherwise the reset brings the gains
    // back to 1 at once.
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
    // Summed in double, so that differences of large sums still resolve small powers. An infinity
    // or not-a-number in any bin carries through to the last entry, where one test finds it.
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
    // The 1e-20 added above can vanish against a large prefix sum, so the bound is applied again
    // here: an empty band reads -200 dB rather than the logarithm of zero.
    const auto hDb = static_cast<float>(10.0 * std::log10(std::max(eH, 1e-20)));
    const auto lDb = static_cast<float>(10.0 * std::log10(std::max(eL, 1e-20)));

    // Follows the background: it drops 5 % of the gap per hop but climbs at most 2 dB per second,
    // so a burst of 60 ms lifts it by no more than 0.12 dB.
    if (trackerDb > hDb)
        trackerDb += 0.05f * (hDb - trackerDb);
    else
        trackerDb += std::min(hDb - trackerDb, 0.002f * hopMs);

    // The slot about to be overwritten holds the oldest level, about 25 ms back. Reading it first
    // gives the onset and interrupt tests their reference.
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
    for (int k = firstBin; k <= lastBin; ++k)
    {
        const int lo = std::max(0, k - boxHalfWidth);
        const int hi = std::min(binCount - 1, k + boxHalfWidth);
        // Near the ends the window is clipped and the divisor shrinks with it, so the mean does
        // not sag there. The prefix sums make the cost independent of the width.
        const auto box = static_cast<float>((powerPrefix[hi + 1] - powerPrefix[lo]) / (hi - lo + 1));
        boxSpectrum[k] += boxC * (box - boxSpectrum[k]);
        fastSpectrum[k] += fastC * (p[k] - fastSpectrum[k]);
        slowSpectrum[k] += slowC * (p[k] - slowSpectrum[k]);
    }

    // Onset, event and decay clock.
    if (hDb > prevDb + c.onsetJumpDb && hDb > trackerDb + c.onsetOverTrackerDb && hDb > lDb + c.onsetOverLowBandDb
        && inEvent == 0 && sincePeakMs > 15.0f)
    {
        // An onset needs a jump over the level of 25 ms ago, enough height over both background
        // and low band, no open event, and 15 ms since the last peak. It also ends a running tail.
        inEvent = 1;
        inTail = 0;
        tailInterrupted = 0;
        eventTimeMs = 0.0f;
        eventDurationMs = 0.0f;
        // Set below any real level, so the block that follows takes this same hop as the first
        // peak.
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
        // The event closes once the level has gone 8 ms without a new peak, or after 60 ms even if
        // it still rises.
        if (sincePeakMs > 8.0f || eventTimeMs > 60.0f)
            inEvent = 0;
    }
    levelSmoothedDb += 0.3f * (hDb - levelSmoothedDb);
    // While the level stays close to the peak the decay clock is held at zero and the duration
    // keeps growing. Once the event has closed, the held spectrum leaks 2 % per hop but never
    // falls below the current box spectrum.
    if (levelSmoothedDb > eventPeakDb - c.peakHoldDb && inTail == 0)
    {
        sinceDecayMs = 0.0f;
        eventDurationMs = eventTimeMs;
        if (inEvent == 0)
            for (int k = firstBin; k <= lastBin; ++k)
                heldSpectrum[k] = std::max(0.98f * heldSpectrum[k], boxSpectrum[k]);
    }
    // The tail begins when the closed event's smoothed level has dropped far enough below its
    // peak. It then stays set, and so does an interruption, until the next onset or a reset;
    // tailActive ends earlier if interrupted or after tailMaxMs.
    if (inEvent == 0 && eventPeakDb > -190.0f && eventPeakDb - c.decayStartDb > levelSmoothedDb)
        inTail = 1;
    if (inTail == 1 && sinceDecayMs > 30.0f && hDb > prevDb + c.interruptJumpDb)
        tailInterrupted = 1;
    const bool tailActive = inTail == 1 && tailInterrupted == 0 && sinceDecayMs < c.tailMaxMs;

    // The tail line below the held spectrum.
    const bool longEvent = eventDurationMs > c.longEventMs;
    // A straight line in dB: tailStartDb until the delay has passed, then falling at a slope
    // chosen by the event's length, and never lower than tailMaxDb below the held spectrum.
    const float tailDb = std::min(std::max(0.0f, sinceDecayMs - c.tailDelayMs) * (longEvent ? c.tailSlopeLongDbPerMs : c.tailSlopeShortDbPerMs)
                                      + c.tailStartDb,
                                  c.tailMaxDb);
    // A power ratio, hence the division by 10, while tailFloor is an amplitude gain and divides by
    // 20. The square root taken per bin below joins the two scales.
    const float tailFactor = std::pow(10.0f, -tailDb / 10.0f);
    const float tailFloor = std::pow(10.0f, -level * c.tailFloorDb / 20.0f);

    {
        const float x = std::clamp((lDb - hDb - c.lowDominanceOffsetDb) / std::max(0.1f, c.lowDominanceFullDb - c.lowDominanceOffsetDb), 0.0f, 1.0f);
        // Rises faster (8 ms) than it falls (20 ms), so the cuts give way quickly when the low
        // band takes over and return more slowly.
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
        // The small offset keeps the mean above zero, which allows later division by it and leaves
        // negative values free as a marker.
        groupMeans[g] = 1e-20f + static_cast<float>((powerPrefix[end] - powerPrefix[first]) / std::max(1, end - first));
    }
    if (tonalFirstBin <= lastBin)
        for (int g = tonalFirstBin / groupBins; g <= lastBin / groupBins; ++g)
        {
            const int lo = std::max(0, g - groupSpan);
            const int hi = std::min(groupCount - 1, g + groupSpan);
            groupFloor[g] = *std::min_element(groupMeans.begin() + lo, groupMeans.begin() + hi + 1);
            // Marks the tercile as not yet known for this hop; updateTonalCuts works it out only
            // for groups where a peak needs it.
            groupTercile[g] = -1.0f;
        }

    // Has to run before updateTonalCuts, which reads the prominences and the persistence counts of
    // this same hop.
    if (c.persistenceOffsetDb > 0.0f)
        trackPersistence(threshold, voiced, in.pitchHz);
    updateTonalCuts(threshold, voiced, in.pitchHz);

    // How long events ring: measured early in the tail, held 10 s.
    if (tailActive && lowDominance < 0.3f
        && ((! longEvent && sinceDecayMs >= 18.0f && sinceDecayMs <= 48.0f) || (longEvent && sinceDecayMs >= 45.0f && sinceDecayMs <= 75.0f)))
    {
        // Gives 1 when the level has fallen by no more than tailLevelMinDb from the peak and 0
        // once it has fallen by tailLevelOffsetDb. Only a value at least as high replaces the
        // stored one, so the longest ringing is remembered until its hold time is over and it
        // fades with a 3 s time constant.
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
        // Ducks while an event lasts and its tail has not begun, in proportion to how strongly
        // earlier events rang. It sets in over 10 ms and lets go over 40 ms.
        const float target = (inTail == 0 && eventDurationMs > 15.0f && sinceDecayMs < 5.0f) ? c.preDuckDepthDb * tailLevel : 0.0f;
        preDuckDb += (target - preDuckDb) * coefficient(hopMs, target > preDuckDb ? 10.0f : 40.0f);
    }
    const float duck = std::pow(10.0f, -level * preDuckDb / 20.0f);

    // The transient gain.
    const float attack = 1.0f - std::exp(-hopMs / std::max(0.1f, c.eventAttackMs));
    const float release = 1.0f - std::exp(-hopMs / c.eventReleaseMs);
    // A history shorter than the spectrum is ignored altogether, so the loop can index it without
    // a check per bin.
    const bool useHistory = ! in.bandHistoryRatio.empty() && static_cast<int>(in.bandHistoryRatio.size()) >= binCount && c.historyReliefFactor > 0.0f;
    for (int k = firstBin; k <= lastBin; ++k)
    {
        float& g = eventGain[k];
        if (tailActive || duck < 1.0f)
        {
            float t = duck;
            const float h = tailFactor * heldSpectrum[k];
            // The bin rings above the tail line: the square root turns the power ratio into a gain
            // that brings it down to the line. At four times the line the gain is 0.5, unless the
            // floor stops it earlier.
            if (tailActive && h < boxSpectrum[k])
                t = std::min(duck, std::max(std::sqrt(h / (boxSpectrum[k] + 1e-20f)), tailFloor));
            // Where the band-history stage sees the engine's own output
            // returning, that is the PA, not the room: relieve the cut.
            if (useHistory)
                t = std::max(t, std::sqrt(std::max(0.0f, 1.0f - c.historyReliefFactor * in.bandHistoryRatio[k])));
            // As an exponent this scales the cut in dB. With half low dominance and full band
            // weight a gain of 0.5 becomes 0.5 to the power 0.5, or 0.707; an exponent of 0
            // removes the cut.
            const float e = (1.0f - lowDominance) * highBandWeight[k];
            if (t < 1.0f && e < 1.0f)
                t = std::pow(t, e);
            g += (t - g) * (t < g ? attack : release);
        }
        else
        {
            g += (1.0f - g) * (1.0f < g ? attack : release);
        }
    }

    // Held cuts age, then fall.
    activeHeldCuts = 0;
    // Runs after updateTonalCuts, so a cut renewed in this hop starts again from age zero. The
    // count is taken before the fall and still includes a cut that reaches zero now.
    for (int k = 0; k < binCount; ++k)
        if (heldCutDb[k] > 0.0f)
        {
            ++activeHeldCuts;
            heldCutAgeSec[k] += hopMs / 1000.0f;
            if (heldCutAgeSec[k] > c.heldCutHoldSec)
                heldCutDb[k] = std::max(0.0f, heldCutDb[k] - c.heldCutReleaseDbPerSec * hopMs / 1000.0f);
        }

    // Cut per bin, spread to the neighbours, then the output.
    const float s = c.spreadStepDb;
    const float* const H = heldCutDb.data();
    const float* const G = fastCutDb.data();
    float minGain = 1e9f;
    for (int k = firstBin; k <= lastBin; ++k)
    {
        // A held cut spreads one step lower to the next bin and three steps lower to the one
        // after: with a 2 dB step, 12 dB becomes 10 and 6. A fast cut covers its direct neighbours
        // in full. Taking the maximum keeps overlapping cuts from adding up.
        float cut = std::max({ H[k], H[k - 1] - s, H[k + 1] - s, H[k - 2] - 3.0f * s, H[k + 2] - 3.0f * s, G[k], G[k - 1], G[k + 1],
                               G[k - 2] - s, G[k + 2] - s });
        cut *= level;
        // Fast cuts decay by a factor and need not reach zero; remains this small count as no cut
        // and save the power.
        cutGain[k] = cut > 2e-8f ? std::pow(10.0f, -cut / 20.0f) : 1.0f;
        tonalGain[k] += 0.4f * (cutGain[k] - tonalGain[k]);
        hfEventGain[k] = tonalGain[k] * std::min(1.0f, eventGain[k]);
        minGain = std::min(minGain, hfEventGain[k]);
    }
    // Losses below a gain of 0.999 only are reported, and step relies on this value to decide
    // whether switching off calls for a reset.
    maxCutDb = minGain < 0.999f ? -20.0f * std::log10(std::max(minGain, 1e-10f)) : 0.0f;
}

void PlainHfEventAnalyser::trackPersistence(float threshold, bool voiced, float pitchHz) noexcept
{
    const HfEventConfig& c = activeConfig;
    const float* const S = slowSpectrum.data();
    // Allows a cheap test before the sort: if no more than half the window lies below this line,
    // the median cannot be far enough under the peak. The extra 1 % keeps rounding from rejecting
    // a peak that would just pass.
    const float windowScale = 1.01f * std::pow(10.0f, -c.persistenceOffsetDb / 10.0f);
    float* const prominence = tonalProminence.data();

    for (int k = tonalFirstBin; k <= lastBin; ++k)
    {
        prominence[k] = 0.0f;
        if (! (S[k] > threshold && S[k] >= S[k - 1] && S[k] >= S[k + 1]) || nearHarmonic(k, voiced, pitchHz))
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
        // Positive only where the peak stands more than persistenceOffsetDb over the median of up
        // to 21 bins around it.
        prominence[k] = 10.0f * std::log10(1e-20f + S[k] / (1e-20f + median)) - c.persistenceOffsetDb;
    }

    float* const timer = persistenceMs.data();
    std::fill(persistentPrefix.begin(), persistentPrefix.end(), 0);
    // A second pass, because each timer looks at the prominence on both sides of its bin, and the
    // upper one must already be from this hop.
    for (int k = tonalFirstBin; k <= lastBin; ++k)
    {
        // A lone peak may take over a neighbour's timer, so a tone drifting by one bin keeps its
        // age: from 100 ms in the bin above it goes on at 100 ms. Without a peak the timer runs
        // down at twice the speed, so even the full 200 ms are gone after 100 ms.
        if (prominence[k] > 0.0f && (prominence[k - 1] > 0.0f || prominence[k + 1] > 0.0f))
            timer[k] = std::min(200.0f, timer[k] + hopMs);
        else if (prominence[k] > 0.0f)
            timer[k] = std::min(200.0f, hopMs + std::max(timer[k], std::max(timer[k - 1], timer[k + 1]) - hopMs));
        else
            timer[k] = std::max(0.0f, timer[k] - 2.0f * hopMs);
        const bool persistent = prominence[k] > 0.0f && timer[k] >= c.persistenceMinMs;
        persistentPrefix[k + 1] = persistentPrefix[k] + (persistent ? 1 : 0);
    }
}

QUILLANE_AVX2_CLONE void PlainHfEventAnalyser::updateTonalCuts(float threshold, bool voiced, float pitchHz) noexcept
{
    const HfEventConfig& c = activeConfig;
    const float* const F = fastSpectrum.data();
    // The side test compares level squared with left times right, which is the level against their
    // geometric mean without a logarithm. For 16 dB the factor is 0.98 * 10^3.2, about 1553. Being
    // slightly lenient, it only selects bins; the exact excess e decides.
    const float aSide = 0.98f * std::pow(10.0f, c.sideProminenceDb / 5.0f);
    const float aFloor = 0.99f * std::pow(10.0f, c.floorProminenceDb / 10.0f);
    const bool persistenceOn = c.persistenceOffsetDb > 0.0f;
    const float fastAttack = 1.0f - std::exp(-hopMs / c.fastCutAttackMs);
    const float fastRelease = std::exp(-hopMs / c.fastCutReleaseMs);

    for (int k = tonalFirstBin; k <= lastBin; ++k)
    {
        const int g = k / groupBins;
        binFloorThreshold[k] = aFloor * groupFloor[g];
        // Side means; a side that runs off the top of the spectrum takes the
        // other side's mean, so the test never divides by an empty range.
        float left = sideMean(std::max(1, k - 14), k - 3);
        // Two bins on each side of the peak are left out, so that its own flanks do not raise the
        // mean it is measured against. This range is empty for the two highest bins when lastBin
        // is at its upper limit.
        float right = sideMean(k + 3, std::min(k + 14, binCount - 2));
        if (left < 0.0f)
            left = right;
        if (right < 0.0f)
            right = left;
        const float sides = std::max(0.0f, left) * std::max(0.0f, right);

        // The smoothed peak lags the hop's spectrum by a few milliseconds:
        // where the input falls away (a phrase ending, a gate upstream
        // closing) it stood far above the sides and floor of a spectrum that
        // is already near silence, and every fading harmonic read as a tone to
        // cut and hold. The level held against them is therefore the smaller
        // of the smoothed and the hop's own power.
        const float level = std::min(F[k], static_cast<float>(powerPrefix[k + 1] - powerPrefix[k]));
        const bool aboveFloor = level > binFloorThreshold[k];
        const bool peak = level > threshold && F[k] >= F[k - 1] && F[k] >= F[k + 1] && (level * level > aSide * (sides + 1e-38f) || aboveFloor);

        float e = 0.0f;
        if (peak)
        {
            // A bin on a harmonic of the current voice is measured against its own prominence
            // limit instead of the general one.
            const float need = nearHarmonic(k, voiced, pitchHz) ? c.harmonicProminenceDb : c.sideProminenceDb;
            e = 10.0f * std::log10(1e-20f + level) - 5.0f * std::log10(sides + 1e-38f) - need;
            if (aboveFloor)
            {
                // Computed once per group and hop, then shared by its other peaks. With 15 groups
                // in the window this picks the sixth lowest mean, a steadier reference than the
                // minimum used for the first test.
                if (groupTercile[g] <= 0.0f)
                {
                    const int lo = std::max(0, g - groupSpan);
                    const int hi = std::min(groupCount - 1, g + groupSpan);
                    const int length = hi - lo + 1;
                    std::copy(groupMeans.begin() + lo, groupMeans.begin() + hi + 1, sortScratch.begin());
                    std::nth_element(sortScratch.begin(), sortScratch.begin() + length / 3, sortScratch.begin() + length);
                    groupTercile[g] = sortScratch[length / 3];
                }
                // For a bin off the harmonics the subtracted sum comes to floorProminenceDb; a
                // harmonic keeps the same difference from its own limit. The stronger of the two
                // findings counts.
                e = std::max(e, 10.0f * std::log10(1e-20f + level / groupTercile[g]) - (need + c.floorProminenceDb - c.sideProminenceDb));
            }
        }
        // The onset time grows while the peak stands out and falls otherwise, twice as fast if
        // neither neighbour has any time left.
        if (peak && e > 0.0f)
            onsetMs[k] = std::min(200.0f, onsetMs[k] + hopMs);
        else
            onsetMs[k] = std::max(0.0f, onsetMs[k] - ((onsetMs[k - 1] <= 0.0f && onsetMs[k + 1] <= 0.0f) ? 2.0f * hopMs : hopMs));

        if (persistenceOn && tonalProminence[k] > 0.0f)
        {
            const int lo = std::max(tonalFirstBin, k - persistenceSpanBins);
            const int hi = std::min(lastBin, k + persistenceSpanBins);
            const bool persistent = persistentPrefix[k + 1] - persistentPrefix[k] > 0;
            // Needs a persistent peak here and enough of them within the span, this one included.
            // The onset time is then lifted to the minimum, so the cut starts without waiting and
            // even where the peak test above failed.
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
            // Only deep and lasting tones leave a held cut. It can grow here but not shrink, and
            // each renewal restarts its hold time; the fall happens in step.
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
} // namespace quillane::plain
