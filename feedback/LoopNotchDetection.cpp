// Per-block analysis of a loop-notch analyser: low-pass and decimation, the
// frame spectrum, floors and band statistics, line tracking, relatives,
// evidence and slot assignment.
#include "feedback/LoopNotchAnalyser.h"
#include "feedback/LoopNotchKernels.h"
#include "feedback/LoopNotchSpectrumKernel.h"

#include "feedback/TruncateToInt.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillane
{
namespace
{
constexpr float piF = 3.14159265f;
constexpr float twoPiF = 6.28318531f;
constexpr float phaseAdvancePerBin = 0.3926991f; // 2 pi 64 / 1024
constexpr float phaseToBins = 1024.0f / 402.12387f; // 1 / (2 pi 64) in bins per radian and frame

inline std::size_t at(int32_t index) noexcept
{
    return static_cast<std::size_t>(index);
}
} // namespace

// The activity hold is updated before the early return, so a call without samples still takes
// effect. After that each sample passes both low-pass sections, one output in decimation enters
// the ring, and 64 ring entries complete a frame.
void LoopNotchAnalyser::analyse(const float* samples, int32_t count, float activityInput) noexcept
{
    if (!(activityInput == activityInput))
        activityInput = 0.0f;
    if (activityInput >= 0.5f)
        activityHold = config.activityHoldSeconds;
    else if (activityHold > 0.0f)
        activityHold -= static_cast<float>(std::max(0, count) / fullRate);
    activity = activityHold > 0.0f ? 1.0f : activityInput;

    if (count <= 0 || samples == nullptr || sampleRing.size() != static_cast<std::size_t>(frameSize))
        return;

    const auto& s0 = lowPass[0];
    const auto& s1 = lowPass[1];
    double z10 = lowPassState[0][0], z11 = lowPassState[0][1];
    double z20 = lowPassState[1][0], z21 = lowPassState[1][1];

    for (int32_t i = 0; i < count; ++i)
    {
        const double x = samples[i];
        const double y1 = s0[0] * x + z10;
        z10 = s0[1] * x - s0[3] * y1 + z11;
        z11 = s0[2] * x - s0[4] * y1;
        const double y = s1[0] * y1 + z20;
        z20 = s1[1] * y1 - s1[3] * y + z21;
        z21 = s1[2] * y1 - s1[4] * y;

        // The filter feeds its output back, so a value that is not finite would stay in the
        // states. The reset clears them and the rest of the block is dropped.
        if (!std::isfinite(y))
        {
            reset();
            return;
        }

        if (++decimCount < decimation)
            continue;
        decimCount = 0;
        sampleRing[at(ringPos)] = static_cast<float>(y);
        ringPos = (ringPos + 1) % frameSize;
        if (++sinceFrame < frameHop)
            continue;
        sinceFrame = 0;
        // Stops at the maximum, about 265 days at 93.75 frames per second, because a wrapped count
        // would be negative and look like a fresh start to analyseFrame().
        if (frameCount < std::numeric_limits<int32_t>::max())
            ++frameCount;

        // The frame may reset the analyser. The return below then keeps the cleared states, where
        // going on would write the old local ones over them.
        lowPassState[0] = { z10, z11 };
        lowPassState[1] = { z20, z21 };
        analyseFrame();
        if (frameCount == 0)
            return; // the frame's spectrum was not finite and reset the analyser
    }
    // Silence would otherwise leave the states decaying through denormals.
    auto flush = [](double z) noexcept { return std::fabs(z) < 1e-30 ? 0.0 : z; };
    lowPassState[0] = { flush(z10), flush(z11) };
    lowPassState[1] = { flush(z20), flush(z21) };
}

// The order matters: the floors need this frame's minima, the band statistics need the floors, and
// the evidence needs the advanced history row as well as the lines followLines() has settled.
void LoopNotchAnalyser::analyseFrame() noexcept
{
    if (!computeSpectrum())
    {
        reset();
        return;
    }
    trackMinima();

    float stability = 0.0f;
    float totalDb = -200.0f;
    updateBandStatistics(stability, totalDb);

    // Read before this frame is stored: totalPos still holds the total from 32 frames ago, so
    // offset 16 is 16 frames back and offset 9 is 23 back, the age of the row gatherEvidence()
    // compares levels with.
    const float total16 = totalHistory[at((totalPos + 16) % totalFrames)];
    const float total23 = totalHistory[at((totalPos + 9) % totalFrames)];
    totalHistory[at(totalPos)] = totalDb;
    totalPos = (totalPos + 1) % totalFrames;

    // At frame 26 the total 23 frames back is that of frame 3, no longer the -200 dB left by the
    // reset.
    if (frameCount < firstLineFrame)
        return;

    const float frameSeconds = static_cast<float>(frameHop / decimatedRate);
    followLines();
    gatherEvidence(stability, totalDb, total16, total23, frameSeconds);

    for (auto& memory : memories)
        if (memory.timeLeft > 0.0f)
            memory.timeLeft -= frameSeconds;
    updateSlots(frameSeconds);
}

bool LoopNotchAnalyser::computeSpectrum() noexcept
{
    // The ring from ringPos to its end, then from its start: two straight runs
    // of the same products, which the compiler can take in vectors.
    float* __restrict frame = frameBuffer.data();
    const float* __restrict ring = sampleRing.data();
    const float* __restrict window = hannWindow.data();
    // ringPos is the next slot to be overwritten, so it holds the oldest sample.
    const int32_t start = std::clamp(ringPos, 0, frameSize);
    const int32_t untilWrap = frameSize - start;
    for (int32_t i = 0; i < untilWrap; ++i)
        frame[i] = ring[start + i] * window[i];
    for (int32_t i = untilWrap; i < frameSize; ++i)
        frame[i] = ring[i - untilWrap] * window[i];
    std::fill(frame + frameSize, frame + 2 * frameSize, 0.0f);
    fftPlan.forward(frame);

    // Sixteen frames of 64 samples fill the ring; before that, zeros from the reset would still be
    // part of the window and pull the minima down.
    const bool tracksMinima = frameCount >= firstMinimumFrame;
    // Ten extra bins on both sides cover the prominence average in followLines(), which reaches
    // eight bins out.
    const int32_t first = std::max(0, lowBin - 10);
    const int32_t last = std::min(binCount - 1, highBin + 10);
    if (first > last)
        return true;
    // An overflowing spectrum would leave infinite powers and phases in the
    // running state for good; it restarts the analyser instead.
    return loopNotchSpectrumStep(frame, first, last, { phaseAdvancePerBin, phaseToBins, frameBinHz }, tracksMinima,
                                 { binLevelDb.data(), lastPhase.data(), instHz.data(), smoothPower.data(),
                                   secondMinDb.data() });
}

void LoopNotchAnalyser::trackMinima() noexcept
{
    // secondMinDb already includes this frame when it is stored. With eight stored rows, a minimum
    // is dropped after eight to nine seconds.
    if (++frameInSecond >= framesPerSecond)
    {
        frameInSecond = 0;
        std::copy(secondMinDb.begin(), secondMinDb.end(), minHistory.begin() + static_cast<std::ptrdiff_t>(minSlot * binCount));
        minSlot = (minSlot + 1) % minimumRows;
        std::fill(secondMinDb.begin(), secondMinDb.end(), 1e9f);
    }

    const int32_t first = std::max(0, lowBin - 10);
    const int32_t last = std::min(binCount - 1, highBin + 10);
    floorOfMinima({ secondMinDb.data(), minHistory.data(), minimumRows, binCount }, -30.0f, floorDb.data(), first,
                  last + 1);
}

void LoopNotchAnalyser::updateBandStatistics(float& stability, float& totalDb) noexcept
{
    // The row about to be overwritten is the oldest, 24 frames or about 256 ms back, so it has to
    // be compared before the copy below.
    float* earlier = frameHistory.data() + historyPos * binCount;
    int32_t changed = 0;
    float change = 0.0f;
    double total = 0.0;
    for (int32_t k = lowBin; k <= highBin; ++k)
    {
        const float level = binLevelDb[at(k)];
        if (std::max(level, earlier[k]) > floorDb[at(k)] + 10.0f)
        {
            ++changed;
            change += std::min(std::fabs(level - earlier[k]), 20.0f);
        }
        total += std::pow(10.0, static_cast<double>(level) / 10.0);
    }
    std::copy(binLevelDb.begin(), binLevelDb.end(), earlier);
    historyPos = (historyPos + 1) % historyFrames;

    // A larger stability means more change: ten bins that each moved 6 dB give 6. Fewer than nine
    // bins clear of the floor give 0.
    stability = changed >= 9 ? change / static_cast<float>(changed) : 0.0f;
    totalDb = static_cast<float>(10.0 * std::log10(total + 1e-20));
}

void LoopNotchAnalyser::followLines() noexcept
{
    // Bins outside 8..504 cannot carry the prominence neighbourhood; no
    // sample rate puts the analysis band there.
    const int32_t first = std::max(lowBin, 8);
    const int32_t last = std::min(highBin, binCount - 1 - 8);
    for (int32_t k = first; k <= last; ++k)
    {
        const float level = binLevelDb[at(k)];
        if (level < binLevelDb[at(k - 1)] || level < binLevelDb[at(k + 1)] || level <= floorDb[at(k)] + 6.0f)
        {
            lineProm[at(k)] = -1.0f;
            peakProm[at(k)] = 0.0f;
            // Fading instead of clearing lets a line outlast short dropouts: from the cap of 50 it
            // takes 16 missed frames to fall below 10.
            lineAge[at(k)] *= 0.9f;
            continue;
        }

        float around = 0.0f;
        // The main lobe of a Hann window reaches two bins either way, so starting four bins out
        // keeps the line out of its own average. Five bins on each side make the ten terms.
        for (int32_t j = 4; j <= 8; ++j)
            around += binLevelDb[at(k - j)] + binLevelDb[at(k + j)];
        const float prom = level - around / 10.0f;

        if (prom > 3.0f)
        {
            if (lineHz[at(k)] <= 0.0f)
            {
                // A bin that has followed no line since the reset starts at the
                // measured frequency: from 0 Hz the tracker would need about
                // two seconds to settle, blind to feedback after every reset.
                lineHz[at(k)] = instHz[at(k)];
                lineHzVar[at(k)] = 0.0f;
            }
            else
            {
                // A jump of 4 Hz moves lineHz by 0.25 Hz and lifts a zero variance to 0.9375, a
                // deviation of about 0.97 Hz. A peak that keeps wandering therefore fails the
                // steadiness test below.
                const float e = instHz[at(k)] - lineHz[at(k)];
                lineHz[at(k)] += e / 16.0f;
                lineHzVar[at(k)] = (lineHzVar[at(k)] + e * e / 16.0f) * 0.9375f;
            }
        }

        // Kept for unsteady peaks too, since findRelations() accepts them as harmonics.
        peakProm[at(k)] = prom;
        const bool steady = prom >= config.linePromDb && std::sqrt(lineHzVar[at(k)]) < config.lineStableHz
                            && std::fabs(instHz[at(k)] - lineHz[at(k)]) < config.lineStableHz;
        if (steady && level > floorDb[at(k)] + config.lineOverFloorDb)
        {
            lineProm[at(k)] = prom;
            lineAge[at(k)] = std::min(50.0f, lineAge[at(k)] + 1.0f);
        }
        else
        {
            lineProm[at(k)] = -1.0f;
            lineAge[at(k)] *= 0.9f;
        }
    }
}

float LoopNotchAnalyser::maxOfThree(const std::vector<float>& values, int32_t bin) const noexcept
{
    // There is no range check, so bin needs a neighbour on both sides; the callers' limits provide
    // that.
    return std::max({ values[at(bin - 1)], values[at(bin)], values[at(bin + 1)] });
}

bool LoopNotchAnalyser::agedLineAt(float hz, float levelFloorDb) const noexcept
{
    const int32_t c = roundToInt32(hz / frameBinHz);
    if (c < 2 || c > binCount - 2)
        return false;
    if (maxOfThree(binLevelDb, c) < levelFloorDb)
        return false;
    // One per cent of the frequency but at least one bin: 1400 Hz at 5.86 Hz per bin searches two
    // bins either way.
    const int32_t w = std::max(1, roundToInt32(0.01f * hz / frameBinHz));
    const int32_t first = c - w < 2 ? 1 : c - w;
    const int32_t last = std::min(binCount - 2, c + w);
    float oldest = 0.0f;
    for (int32_t j = first; j <= last; ++j)
        oldest = std::max(oldest, lineAge[at(j)]);
    return oldest > config.harmonicAgeFrames;
}

// Decides whether the line in bin k has harmonic relatives. related accepts them at any level and
// blocks quiet-band evidence; loudRelated wants them no more than harmonicLevelDb below the line
// and blocks onsets. followLines() must have finished the whole band, as bins above k are read.
LoopNotchAnalyser::Relations LoopNotchAnalyser::findRelations(int32_t k) noexcept
{
    Relations r;
    if (lineProm[at(k)] < 0.0f)
        return r; // no qualified line: counts as related
    r.related = false;
    r.loudRelated = false;
    if (config.harmonicCheckOn == 0)
        return r;

    const float f = lineHz[at(k)];
    const float level = binLevelDb[at(k)];

    // A 300 Hz line gives c = 102 and w = 1, so bins 101 to 103 are searched for its second
    // harmonic.
    const int32_t c = roundToInt32(2.0f * f / frameBinHz);
    const int32_t w = std::max(1, roundToInt32(0.02f * f / frameBinHz));
    bool marked = false;
    bool loudMarked = false;
    for (int32_t j = std::max(lowBin, c - w); j <= std::min(highBin, c + w); ++j)
    {
        if (peakProm[at(j)] >= config.harmonicPromDb)
        {
            marked = true;
            if (binLevelDb[at(j)] >= level - config.harmonicLevelDb)
                loudMarked = true;
        }
    }

    harmonicAcc[at(k)] = 0.95f * harmonicAcc[at(k)] + (marked ? 0.05f : 0.0f);
    const bool accHigh = maxOfThree(harmonicAcc, k) > config.harmonicAccThreshold;

    r.related = marked || accHigh || agedLineAt(2.0f * f, level - 1e9f);
    r.loudRelated = loudMarked || accHigh || agedLineAt(2.0f * f, level - config.harmonicLevelDb);
    for (int32_t d = 2; d <= 4; ++d)
    {
        const float sub = f / static_cast<float>(d);
        // Subharmonics at or below 70 Hz are not looked up: a 250 Hz line checks 125 and 83.3 Hz
        // but not 62.5 Hz.
        if (!(sub > 70.0f))
            continue;
        r.related = r.related || agedLineAt(sub, level - 1e9f);
        r.loudRelated = r.loudRelated || agedLineAt(sub, level - config.harmonicLevelDb);
    }
    return r;
}

void LoopNotchAnalyser::gatherEvidence(float stability, float totalDb, float total16, float total23, float dt) noexcept
{
    const LoopNotchConfig& c = config;
    // The cap limits how long old evidence lasts: from 120, at a decay of 0.99, a score is back
    // under 40 after about 110 frames, or 1.2 s.
    const float scoreCap = 3.0f * c.scoreThreshold;
    const float* earlier = frameHistory.data() + historyPos * binCount; // 23 frames back

    for (int32_t k = firstBin; k <= lastBin; ++k)
    {
        const Relations rel = findRelations(k);
        const float level = binLevelDb[at(k)];
        const float dominance = level - totalDb;
        const float past = earlier[k];
        float s = 0.0f;
        bool onset = false;

        if (c.onsetOn != 0)
        {
            // A dominance of -5 dB means about a third of the band's power. Besides rising, the
            // line has to gain share over 23 frames, so a band that grows louder as a whole does
            // not pass.
            const bool rising = !rel.loudRelated && dominance >= -c.onsetDominanceDb && level - past >= c.onsetRiseDb
                                && dominance - (past - total23) >= c.onsetShareRiseDb && totalDb - total23 <= c.onsetMaxBandRiseDb;
            if (rising)
            {
                // The neighbours count as the same line. A rise in bin 100 and another in bin 101
                // five seconds later give 1 and then 2, which opens the hold; a gap within
                // onsetMinGapSeconds leaves the count alone.
                const float gap = std::min({ sinceOnset[at(k - 1)], sinceOnset[at(k)], sinceOnset[at(k + 1)] });
                if (gap > c.onsetMinGapSeconds)
                    onsetCount[at(k)] = gap < c.onsetRepeatSeconds ? 1.0f + maxOfThree(onsetCount, k) : 1.0f;
                sinceOnset[at(k)] = dt;
                if (onsetCount[at(k)] >= c.onsetCountNeeded)
                    onsetHold[at(k)] = c.onsetHoldSeconds;
            }
            else
            {
                sinceOnset[at(k)] = std::min(1000000.0f, sinceOnset[at(k)] + dt);
            }
            if (onsetHold[at(k)] > 0.0f)
                onsetHold[at(k)] -= dt;
            if (!rel.loudRelated && onsetHold[at(k)] > 0.0f && dominance >= -c.onsetDominanceDb)
            {
                // At 5 points a frame a threshold of 40 takes eight frames, well inside a hold of
                // 0.3 s, about 28 frames.
                s = c.onsetEvidence;
                onset = true;
            }
        }

        if (!onset && !rel.related)
        {
            // Three times the bin's power also removes the line's spread into its neighbours. A
            // line with half the band's power leaves a negative rest, which the clamp below turns
            // into -200 dB.
            const float rest = std::pow(10.0f, totalDb / 10.0f) - 3.0f * std::pow(10.0f, level / 10.0f);
            const float resid = 10.0f * std::log10(std::max(1e-20f, rest));
            s = stability >= c.changeScoreDb ? 1.0f : 0.0f;
            if (resid < total16 - c.quietDropDb && level >= past - c.quietLevelSlackDb)
                s = 2.0f;
        }

        if (s >= 2.0f)
        {
            // Strong evidence that returns after more than 0.3 s opens a new episode; shorter
            // breaks stay within the old one.
            if (sinceStrong[at(k)] > 0.3f)
                episodes[at(k)] += 1.0f;
            sinceStrong[at(k)] = 0.0f;
        }
        else
        {
            sinceStrong[at(k)] += dt;
            if (sinceStrong[at(k)] > c.episodeResetSeconds)
                episodes[at(k)] = 0.0f;
        }

        if (s <= 0.0f || onset)
            quietScore[at(k)] *= c.scoreDecay;
        else
            quietScore[at(k)] = std::min(quietScore[at(k)] + s, scoreCap);

        if (onset)
        {
            int32_t source = k;
            // When the line moves by a bin, its score moves along: with 30 in bin 99 and none in
            // bin 100, bin 99 decays to 29.7 first and bin 100 then gets 34.7.
            if (c.onsetFromNeighbour != 0)
            {
                const float below = onsetScore[at(k - 1)];
                const float here = onsetScore[at(k)];
                const float above = onsetScore[at(k + 1)];
                if (below > here && below >= above)
                    source = k - 1;
                else if (above > here && above > below)
                    source = k + 1;
            }
            onsetScore[at(k)] = std::min(onsetScore[at(source)] + s, scoreCap);
        }
        else
        {
            onsetScore[at(k)] *= c.scoreDecay;
        }

        const bool quietCandidate = s > 0.0f && !onset && quietScore[at(k)] >= c.scoreThreshold
                                    && maxOfThree(episodes, k) >= c.minEpisodes;
        const bool onsetCandidate = onset && onsetScore[at(k)] >= c.scoreThreshold
                                    && (c.onsetNeedsActivity == 0 || activity >= 0.5f);
        if (quietCandidate || onsetCandidate)
            assignSlot(k, onset);
    }
}

void LoopNotchAnalyser::assignSlot(int32_t k, bool onset) noexcept
{
    const LoopNotchConfig& c = config;
    const float f = lineHz[at(k)];
    const float level = binLevelDb[at(k)];
    const float proposed = std::min(std::max(lineProm[at(k)] - c.depthOffsetDb, c.depthMinDb), c.depthMaxDb);

    if (c.trialMode != 0)
        for (const auto& memory : memories)
            if (memory.timeLeft > 0.0f && std::fabs(memory.freqHz - f) < std::max(4.0f, 0.01f * f))
                return;

    if (!(c.activityFloor > 0.0f || activity >= 0.5f))
        return;

    if (peer != nullptr)
    {
        // Bandwidths of 16 and 12 Hz give a reach of 8 Hz. Within it the peer's notch already cuts
        // the line, unless that notch is being released.
        const float reach = std::max(6.0f, 0.5f * std::max(c.bandwidthHz, peer->config.bandwidthHz));
        for (const auto& other : peer->slots)
            if (other.active != 0 && other.state != LoopNotch::releasing && (other.targetDb > 0.0f || other.appliedDb > 0.05f)
                && std::fabs(other.freqHz - f) <= reach)
                return;
    }

    const float reach = std::max(6.0f, 0.5f * c.bandwidthHz);
    LoopNotch* slot = nullptr;
    for (auto& own : slots)
    {
        if (own.active != 0 && std::fabs(own.freqHz - f) <= reach)
        {
            slot = &own;
            break;
        }
    }

    if (slot != nullptr)
    {
        // A notch on its way out is not revived, and no second one is placed on top of it.
        if (slot->state == LoopNotch::releasing)
            return;
        slot->freqHz += 0.05f * (f - slot->freqHz);
    }
    else
    {
        if (c.octaveGuard > 0.0f)
            for (const auto& own : slots)
                if (own.active != 0 && own.state != LoopNotch::releasing && own.targetDb > 0.5f
                    && std::fabs(std::log2(f / own.freqHz)) < c.octaveGuard)
                    return;

        const int32_t usable = std::clamp(c.maxSlots, 1, slotCount);
        for (int32_t i = 0; i < usable && slot == nullptr; ++i)
            if (slots[at(i)].active == 0)
                slot = &slots[at(i)];
        if (slot == nullptr)
        {
            // With the usable slots all taken, the one with the smallest target gives way, the
            // lowest index on a tie.
            slot = &slots[0];
            for (int32_t i = 1; i < usable; ++i)
                if (slots[at(i)].targetDb < slot->targetDb)
                    slot = &slots[at(i)];
        }
        // Clearing also zeroes the target and both timers, so the depth code below treats the slot
        // as new.
        clearSlot(*slot);
        slot->active = 1;
        slot->freqHz = f;
        slot->state = c.trialMode != 0 ? LoopNotch::trial : LoopNotch::held;
    }

    // Placed after the refusals above, so a candidate that gets no slot raises no flag.
    if (onset && level >= c.proofMinLevelDb)
        proofFlag = 1;

    if (c.firstDepthDb <= 0.0f)
    {
        // The target does not shrink here: weaker later evidence keeps the deeper cut, up to
        // depthMaxDb, and renews the hold.
        slot->targetDb = std::min(std::max(proposed, slot->targetDb) + (slot->holdLeft <= 0.0f ? c.refreshAddDb : 0.0f), c.depthMaxDb);
        slot->holdLeft = std::max(slot->holdLeft, c.holdSeconds);
    }
    else
    {
        if (slot->targetDb >= 0.5f)
        {
            if (slot->stepLeft <= 0.0f)
                slot->targetDb = std::min(slot->targetDb + c.depthStepDb, c.depthMaxDb);
        }
        else
        {
            const float first = onset && c.onsetFirstDepthDb > 0.0f ? c.onsetFirstDepthDb : c.firstDepthDb;
            slot->targetDb = std::min(first, c.depthMaxDb);
        }
        // Confirming calls set this back to 1, so a deeper step needs evidence that returns after
        // stepLeft has run out.
        slot->stepLeft = 1.0f;
        slot->holdLeft = std::max(c.stepHoldSeconds, slot->holdLeft);
    }
}
} // namespace quillane
