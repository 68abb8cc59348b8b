// Probe notches, full-notch trials and loop proofs. Complete, but dormant
// while ringProbeDepthDb is 0, as the settings builder leaves it.
#include "feedback/RingDetector.h"

#include <algorithm>
#include <cmath>

namespace quillane {

// Turns bin k into a proven loop: the depth is raised but an existing deeper cut stays, and a
// trial on the bin ends. The memory also covers both neighbours, clipped at the ends of the
// spectrum.
void RingDetector::proveLoop (int k, bool fromProbe) noexcept
{
    const auto i = static_cast<size_t> (k);
    proofHold = config.ringProofHoldSec;
    const float depth = config.ringProvenDepthDb > 0.0f ? config.ringProvenDepthDb : config.ringProbeDepthDb;
    bins.howlDepth[i] = std::max (depth, bins.howlDepth[i]);
    bins.trialActive[i] = 0;
    for (int j = std::max (0, k - 1); j <= std::min (numBins - 1, k + 1); ++j)
        bins.loopMemory[static_cast<size_t> (j)] = config.ringProofHoldSec;
    // A proof from a probe starts the hold afresh and clears the backoff, so a later failure
    // begins again at the shortest wait.
    if (fromProbe)
    {
        bins.holdTimer[i] = config.ringHoldSec;
        ringingDepthMax = std::max (ringingDepthMax, bins.howlDepth[i]);
        heldDepthMax = std::max (heldDepthMax, bins.howlDepth[i]);
        bins.probeBackoff[i] = 0.0f;
    }
}

void RingDetector::failProbeAt (int k) noexcept
{
    const auto i = static_cast<size_t> (k);
    // With a start of 10 s, repeated failures wait 10, 20, 40 s and so on up to 600. The wait
    // blocks the neighbours too, or the same peak could be probed again one bin away.
    bins.probeBackoff[i] = bins.probeBackoff[i] > 0.0f ? std::min (2.0f * bins.probeBackoff[i], 600.0f)
                                                        : config.ringBackoffStartSec;
    for (int j = std::max (0, k - 1); j <= std::min (numBins - 1, k + 1); ++j)
        bins.probeBlock[static_cast<size_t> (j)] = bins.probeBackoff[i];
}

// Running probes are judged before new ones start, so a slot freed here can be used in the same
// pass. A bin that has just failed is already blocked by then.
void RingDetector::updateProbes (const PassContext&) noexcept
{
    const float* level = bins.levelDb.data();

    // Judge the running probes.
    for (auto& slot : probes)
    {
        if (slot.bin < 0)
            continue;
        const int bin = slot.bin;
        const auto i = static_cast<size_t> (bin);
        slot.time += passSec;
        // Even segments run with the notch on, odd ones with it off. The value is taken before the
        // segment number moves on, so further down it still describes the segment that has ended.
        const bool notchOn = slot.segment % 2 == 0;
        const float peak = levelAround (bin, notchOn ? 2 * slot.kind + 1 : 1);
        // The small offset keeps the logarithm finite and puts silence at -200 dB.
        const float surround = static_cast<float> (10.0 * std::log10 (surroundPower (bin) + 1e-20));

        bool judged = false;
        bool passed = false;
        if (config.ringProbeSegments < 2)
        {
            // A fall shared by the surroundings is not credited to the notch: from -20 to -32 is
            // 12 dB, but with the surroundings down 5 dB only 7 count. Surroundings that rise
            // change nothing.
            const float fall = (slot.startLevel - peak) - std::max (0.0f, slot.startSurroundDb - surround);
            // A single-segment probe passes as soon as the fall suffices after the minimum time.
            // It fails early if the fall is still under ringProbeFailDb at the fail time; in
            // between it waits for the timeout.
            passed = slot.time >= config.ringProbeMinSec && fall >= config.ringProbeFallDb;
            judged = passed || slot.time >= config.ringProbeTimeoutSec
                     || (slot.time >= config.ringProbeFailSec && fall < config.ringProbeFailDb);
        }
        else if (slot.time >= slot.segmentSec)
        {
            // With the notch on the peak must fall, with it off it must come back, less any rise
            // of the surroundings. One segment that misses its test ends the probe as failed.
            const bool segmentPassed = notchOn
                                           ? (slot.startLevel - peak) - std::max (0.0f, slot.startSurroundDb - surround) >= config.ringProbeFallDb
                                           : (peak - slot.startLevel) - std::max (0.0f, surround - slot.startSurroundDb) >= config.ringProbeReturnDb;
            if (! segmentPassed)
            {
                judged = true;
            }
            else if (slot.segment + 1 >= config.ringProbeSegments)
            {
                judged = true;
                passed = true;
            }
            else
            {
                // Next segment: notch off after notch on, and back.
                slot.segment += 1;
                // The next segment is measured from the level reached now, not from the start of
                // the probe.
                slot.startLevel = levelAround (bin, 1);
                slot.startSurroundDb = surround;
                slot.time = 0.0f;
                if (notchOn)
                {
                    slot.segmentSec = nextRandom (config.ringSegOffMinSec, config.ringSegOffMaxSec);
                    bins.probeDepth[i] = 0.0f;
                }
                else
                {
                    slot.segmentSec = nextRandom (config.ringSegOnMinSec, config.ringSegOnMaxSec);
                    bins.probeDepth[i] = config.ringProbeDepthDb;
                }
            }
        }

        if (! judged)
            continue;
        if (passed)
        {
            // A pass on a single segment can lead to a trial instead of a proof; bins with a
            // second chance running go straight to the proof.
            if (config.ringProbeStartsTrial != 0 && config.ringProbeSegments <= 1 && ! (bins.secondChance[i] > 0.0f))
            {
                bins.howlDepth[i] = std::max (config.ringProbeDepthDb, bins.howlDepth[i]);
                bins.holdTimer[i] = nextRandom (config.ringTrialHoldMinSec, config.ringTrialHoldMaxSec);
                bins.trialActive[i] = 1;
                bins.trialBackTimer[i] = 0.0f;
                bins.trialLevel[i] = slot.startLevel;
                // The timer spans release, hold and listening: 12 dB at 6 dB per second, 1 s of
                // hold and 2 s of listening make 5 s. The lower bound of 1 keeps the division
                // defined.
                bins.trialTimer[i] = config.ringProbeDepthDb / std::max (1.0f, config.ringTrialReleaseDbPerSec)
                                     + bins.holdTimer[i] + config.ringTrialListenSec;
                bins.probeBackoff[i] = 0.0f;
            }
            else
            {
                proveLoop (bin, true);
            }
        }
        else
        {
            failProbeAt (bin);
        }
        // The probe notch goes in either case; after a pass howlDepth, set above, carries the cut
        // on.
        bins.probeDepth[i] = 0.0f;
        slot = ProbeSlot {};
    }

    // Start new probes.
    int running = 0;
    for (const auto& slot : probes)
        running += slot.bin >= 0 ? 1 : 0;
    const int allowed = std::min (config.ringProbesPerPass, maxProbes);
    for (int k = scanLo; k < scanHi; ++k)
    {
        const auto i = static_cast<size_t> (k);
        // Counted down before the slot limit is looked at, so blocks run out even while the slots
        // are full. The bin is skipped once more in the pass that reaches 0.
        if (bins.probeBlock[i] > 0.0f)
        {
            bins.probeBlock[i] = std::max (0.0f, bins.probeBlock[i] - passSec);
            continue;
        }
        if (running >= allowed)
            continue;
        // A cut on the bin or beside it would distort the probe's level. This reads k - 1 and k +
        // 1, so the scan range must leave out the outermost bins.
        if (bins.howlDepth[i - 1] != 0.0f || bins.howlDepth[i] != 0.0f || bins.howlDepth[i + 1] != 0.0f)
            continue;
        const bool byRing = largestOfThree (bins.ringScore, k) && bins.ringScore[i] >= config.ringToneScoreMin;
        const bool byTone = config.ringForceMode != 0 && largestOfThree (bins.toneScore, k) && bins.toneScore[i] >= config.ringToneScoreMin;
        const bool bySteady = config.ringSteadyPasses >= 1 && bins.steadyPasses[i] >= static_cast<float> (config.ringSteadyPasses);
        if (! (byRing || byTone || bySteady))
            continue;
        // The bin must be a local peak and no more than 1 dB under its oldest history, which
        // leaves out sounds that are dying away.
        if (level[k] < level[k - 1] || level[k] < level[k + 1] || level[k] < oldestHistoryMax (k) - 1.0f)
            continue;
        bool clear = true;
        ProbeSlot* freeSlot = nullptr;
        for (auto& slot : probes)
        {
            // Probes stay at least three bins apart: one at bin 40 keeps 38 to 42 free of others.
            if (slot.bin >= 0 && std::abs (slot.bin - k) <= 2)
                clear = false;
            if (slot.bin < 0 && freeSlot == nullptr)
                freeSlot = &slot;
        }
        if (! clear || freeSlot == nullptr)
            continue;

        freeSlot->bin = k;
        freeSlot->time = 0.0f;
        freeSlot->startLevel = levelAround (k, 1);
        freeSlot->startSurroundDb = static_cast<float> (10.0 * std::log10 (surroundPower (k) + 1e-20));
        freeSlot->segment = 0;
        // The kind sets how wide the peak is looked for while the notch is on: kind 0 passes 1 to
        // levelAround, kind 1 passes 3.
        freeSlot->kind = byRing ? 0 : 1;
        freeSlot->segmentSec = nextRandom (config.ringSegOnMinSec, config.ringSegOnMaxSec);
        bins.probeDepth[i] = config.ringProbeDepthDb;
        ++running;
    }
}

} // namespace quillane
