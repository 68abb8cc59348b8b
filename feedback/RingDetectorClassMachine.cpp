// Analysis pass, second half: which bins ring, the class machine that tries a
// shallow cut and confirms or rejects the loop, and the per-bin cut depths.
#include "feedback/RingDetector.h"

#include "analysis/BinMath.h"

#include <algorithm>
#include <cmath>

namespace quillane {

namespace {

// A bin starts free, goes under test when it rings, and leaves the test either confirmed (the cut
// lowered its peak) or rejected (time ran out). A confirmed bin is free again once its howl cut
// and its residual cut are both gone, a rejected one as soon as its howl cut is gone.
constexpr uint8_t classFree = 0;
constexpr uint8_t classUnderTest = 1;
constexpr uint8_t classConfirmed = 2;
constexpr uint8_t classRejected = 3;

constexpr float fullDepthDb = 24.0f;
// Sits 0.1 dB under the full depth, so a cut counts as deep without having to match 24 dB exactly.
constexpr float deepDepthDb = 23.9f;

inline float dbOf (double power) noexcept
{
    // The tiny offset keeps the logarithm finite: a power of 0 gives -200 dB.
    return static_cast<float> (10.0 * std::log10 (power + 1e-20));
}

} // namespace

// The class machine subtracts this fall from the fall of the peak, so that a source that merely
// gets quieter is not mistaken for a loop that obeys the cut. If the rest of the range stood at
// -40 dB when the test began and stands at -45 dB now, the result is 5. A background that rose
// counts as 0.
float RingDetector::backgroundFall (int k) const noexcept
{
    const auto i = static_cast<size_t> (k);
    // How far the scan range outside the bin's neighbourhood fell since the test began.
    const double outside = std::max (0.0, rangePower - neighbourhoodPower (k));
    float fall = bins.testFarDb[i] - dbOf (outside);
    // The near surround joins in only if the peak stood less than ringNearFloorDb above it at the
    // start of the test. At -100 that takes a surround more than 100 dB over the peak, so the far
    // range normally decides alone.
    if (config.ringNearFloorDb > bins.testLevel[i] - bins.testNearDb[i])
        fall = std::max (fall, bins.testNearDb[i] - dbOf (surroundPower (k)));
    return std::max (fall, 0.0f);
}

// Ends cut, hold, trial and obey watch at once, without a release ramp. The back-off doubles with
// each call up to 600 s, so 400 s becomes 600 s, and it is copied as a block to the two adjacent
// bins, because the same tone can peak one bin further on.
void RingDetector::clearNoLoop (int k) noexcept
{
    const auto i = static_cast<size_t> (k);
    bins.howlDepth[i] = 0.0f;
    bins.holdTimer[i] = 0.0f;
    bins.trialActive[i] = 0;
    bins.obeyArmed[i] = 0;
    bins.probeBackoff[i] = bins.probeBackoff[i] > 0.0f ? std::min (2.0f * bins.probeBackoff[i], 600.0f)
                                                        : config.ringBackoffStartSec;
    for (int j = std::max (0, k - 1); j <= std::min (numBins - 1, k + 1); ++j)
    {
        const auto n = static_cast<size_t> (j);
        bins.probeBlock[n] = bins.probeBackoff[i];
        bins.loopMemory[n] = 0.0f;
        bins.residualDepth[n] = 0.0f;
        bins.residualLatched[n] = 0;
        bins.residualTimer[n] = 0.0f;
        bins.secondChance[n] = 0.0f;
    }
}

// A bin under a full-notch trial (dormant). Returns whether it rings in this
// pass, which it does only when its loop is proven.
bool RingDetector::runTrial (int k, float peak) noexcept
{
    const auto i = static_cast<size_t> (k);
    // The trial time runs during the hold as well, but it is only checked after the notch has let
    // go. The hold timer itself is counted down by decideRingsAndDepths, since a trial that
    // returns false takes the path of a bin that does not ring.
    bins.trialTimer[i] -= passSec;
    if (bins.holdTimer[i] > 0.0f)
    {
        // The full notch stands: a peak that stays up is no loop.
        bins.trialBackTimer[i] = peak >= bins.trialLevel[i] - 3.0f ? bins.trialBackTimer[i] + passSec : 0.0f;
        // The 0.03 s must be unbroken: one pass with the peak more than 3 dB under the trial level
        // sets the timer back to 0.
        if (bins.trialBackTimer[i] >= 0.03f)
            clearNoLoop (k);
        return false;
    }
    // The notch has let go: a tone that returns proves the loop.
    if (largestOfThree (bins.toneScore, k) && bins.toneScore[i] > config.ringToneScoreMin && peak >= bins.trialLevel[i] - 9.0f)
    {
        proveLoop (k, false);
        return true;
    }
    if (bins.trialTimer[i] <= 0.0f)
    {
        // Silence until the time limit proves nothing either way, so no back-off is set here; the
        // bin and its neighbours get a second-chance period instead.
        bins.trialActive[i] = 0;
        for (int j = std::max (0, k - 1); j <= std::min (numBins - 1, k + 1); ++j)
            bins.secondChance[static_cast<size_t> (j)] = config.ringSecondChanceSec;
    }
    return false;
}

// Checks a remembered loop against its own cut: a real loop must get quieter once the notch bites.
// It relies on being called before ringing is overwritten, because the caller derives
// startedRinging from the previous pass.
void RingDetector::runObeyWatch (int k, bool ring, bool startedRinging, float peak) noexcept
{
    const auto i = static_cast<size_t> (k);
    if (! (config.ringProbeDepthDb > 0.0f && config.ringObeySec > 0.0f && bins.loopMemory[i] > 0.0f))
        return;
    if (startedRinging)
    {
        bins.obeyArmed[i] = 1;
        bins.obeyTimer[i] = 0.0f;
        bins.obeyLevel[i] = peak;
        return;
    }
    if (bins.obeyArmed[i] == 0)
        return;
    // The tone obeyed, so the watch ends. With a cancel value of 2 dB, a watch armed at -20 dB
    // ends when the peak reaches -22 dB or less.
    if (peak <= bins.obeyLevel[i] - config.ringObeyCancelDb)
    {
        bins.obeyArmed[i] = 0;
        return;
    }
    // Only time under the deep cut counts. The depth grows by 3 dB per pass, so a cut that starts
    // at 0 needs eight passes before this clock runs.
    if (bins.howlDepth[i] >= deepDepthDb)
    {
        bins.obeyTimer[i] += passSec;
        if (bins.obeyTimer[i] >= config.ringObeySec)
        {
            // The peak stands under the full notch: it is not fed back.
            clearNoLoop (k);
            return;
        }
    }
    if (! ring && bins.holdTimer[i] <= 0.0f)
        bins.obeyArmed[i] = 0;
}

// Returns true when the bin is finished for this pass and the caller may skip it. Each update here
// must stay equal to what decideRingsAndDepths would do for the same bin, so a change to release,
// residual or deep time there has to be repeated here.
__attribute__ ((always_inline)) inline bool RingDetector::quietBinPass (int k, const PassContext& pass, bool maskTrig) noexcept
{
    // A free bin with no timer, trial or growth running and its ring score
    // under the trigger does not ring; of the full pass below only the fall
    // of its depths is left, given here with the same updates. The rest of
    // the full pass reads but does not write for such a bin (its obey watch
    // is off without a loop memory, and it is not counted).
    const auto i = static_cast<size_t> (k);
    if (! (bins.ringClass[i] == classFree && bins.trialActive[i] == 0 && bins.growPasses[i] == 0.0f
           && ! (bins.loopMemory[i] > 0.0f) && ! (bins.secondChance[i] > 0.0f) && ! (bins.blockTimer[i] > 0.0f)
           && ! (bins.blockBackoff[i] > 0.0f) && ! (bins.holdTimer[i] > 0.0f)))
        return false;
    float trig = pass.trig;
    if (maskTrig)
        trig *= 1.0f - (1.0f - config.ringMaskTrigWeight) * absenceFromMaskDb (maskDb[i], config.ringMaskKneeDb);
    // The score alone sends the bin to the full pass, even if a neighbour scores higher; the test
    // for the largest of three is made there.
    if (bins.ringScore[i] > trig)
        return false;
    // The normal release rate is right without further checks, since a free bin outside a trial
    // can use neither the rejection rate nor the trial rate, and its hold has already run out.
    const float howl = std::max (0.0f, bins.howlDepth[i] - config.ringReleaseDbPerSec * passSec);
    const bool residual = config.ringResidualDepthDb > 0.0f;
    // A residual timer of 0 that already counts as run out latches the
    // residual cut: the full pass does that.
    if (residual && 0.0f >= config.ringResidualTimeSec && howl > 0.0f)
        return false;

    bins.ringing[i] = 0;
    bins.howlDepth[i] = howl;
    // With the class machine on, only confirmed bins gather residual time, so for a free bin the
    // full pass would write 0 too.
    bins.residualTimer[i] = 0.0f;
    if (residual)
    {
        if (howl <= 0.0f)
            bins.residualLatched[i] = 0;
        bins.residualDepth[i] = std::max (0.0f, bins.residualDepth[i] - config.ringResidualReleaseDbPerSec * passSec);
    }
    bins.deepTime[i] = howl >= deepDepthDb ? bins.deepTime[i] + passSec : 0.0f;
    return true;
}

// Goes through the bins in rising order and updates them in place, so a lower neighbour already
// shows this pass and a higher one still shows the last. Levels are read at k - 1 and k + 1, so
// the scan range must leave one bin free at both ends.
void RingDetector::decideRingsAndDepths (PassContext& pass) noexcept
{
    const float* level = bins.levelDb.data();
    const bool classes = config.ringOn != 0;
    const bool maskTrig = config.ringMaskTrigWeight > 0.0f && pass.engineActive > 0.0f && config.binMask != nullptr;
    // Steps back one row from the write position; adding the row count first keeps the index from
    // going negative when ringRow is 0.
    const int newestRow = (ringRow + RingBinState::deviationRows - 1) % RingBinState::deviationRows;
    if (maskTrig && scanHi > scanLo)
        binmath::decibels (config.binMask + scanLo, maskDb.data() + scanLo, static_cast<size_t> (scanHi - scanLo), -20.0f, 1e-4f);

    for (int k = scanLo; k < scanHi; ++k)
    {
        const auto i = static_cast<size_t> (k);
        if (classes && quietBinPass (k, pass, maskTrig))
            continue;
        const bool harmonic = bins.harmonic[i] != 0;

        // Growth needs both duration and size. A summed rise of 8 dB is enough for an ordinary
        // bin, but not for a harmonic one at the default limit of 10 dB, because voices glide and
        // swell as well.
        const bool grow = pass.engineActive > 0.0f && bins.growPasses[i] * passSec >= 0.15f
                          && bins.growSum[i] > (harmonic ? config.ringHarmonicGrowDb : 6.0f);

        float trig = pass.trig;
        // The weight sets how far an absent voice lowers the trigger: with a weight of 0.5, an
        // absence of 1 halves it and an absence of 0 leaves it as it is.
        if (maskTrig)
            trig *= 1.0f - (1.0f - config.ringMaskTrigWeight) * absenceFromMaskDb (maskDb[i], config.ringMaskKneeDb);
        // Growth makes a bin ring even if its score is low or a neighbour scores higher.
        bool ring = (largestOfThree (bins.ringScore, k) && bins.ringScore[i] > trig) || grow;
        if (bins.loopMemory[i] > 0.0f)
        {
            // A remembered loop rings again as soon as its tone returns.
            if (largestOfThree (bins.toneScore, k) && bins.toneScore[i] > config.ringToneScoreMin)
                ring = true;
            bins.loopMemory[i] = std::max (0.0f, bins.loopMemory[i] - passSec);
        }
        if (bins.secondChance[i] > 0.0f)
            bins.secondChance[i] = std::max (0.0f, bins.secondChance[i] - passSec);

        // Taking the highest of three bins keeps the level steady when the tone drifts across a
        // bin border.
        const float peak = std::max ({ level[k - 1], level[k], level[k + 1] });

        if (bins.trialActive[i] != 0)
        {
            ring = runTrial (k, peak);
        }
        else
        {
            // A howl that starts again although a residual cut is in place shows that this cut was
            // too shallow. With 4 dB standing, a step of 2 dB and a limit of 12 dB, it becomes 6
            // dB.
            if (ring && bins.ringing[i] == 0 && bins.residualDepth[i] > 0.5f)
                bins.residualDepth[i] = std::min (bins.residualDepth[i] + config.ringResidualStepDb,
                                                  std::max (config.ringResidualMaxDb, config.ringResidualDepthDb));
            runObeyWatch (k, ring, ring && bins.ringing[i] == 0, peak);
        }

        if (classes)
        {
            // During a block only a confirmed bin may ring, so a rejected tone cannot start one
            // test after another.
            if (bins.blockTimer[i] > 0.0f)
            {
                bins.blockTimer[i] -= passSec;
                if (bins.ringClass[i] != classConfirmed)
                    ring = false;
            }
            else if (bins.blockBackoff[i] > 0.0f)
            {
                // The back-off is forgotten at a quarter of real time: 4 s take 16 s to fade. A
                // rejection before that doubles what is left instead of starting afresh.
                bins.blockBackoff[i] = std::max (0.0f, bins.blockBackoff[i] - 0.25f * passSec);
            }

            // A test starts only with practically no cut in place, because the levels stored here
            // are the reference for the verdict and an older cut would already have lowered the
            // peak.
            if (ring && bins.ringClass[i] == classFree && bins.howlDepth[i] < 0.5f)
            {
                bins.ringClass[i] = classUnderTest;
                bins.testTime[i] = 0.0f;
                bins.testLevel[i] = peak;
                bins.testNearDb[i] = dbOf (surroundPower (k));
                bins.testFarDb[i] = dbOf (std::max (0.0, rangePower - neighbourhoodPower (k)));
            }

            if (bins.ringClass[i] == classUnderTest)
            {
                bins.testTime[i] += passSec;
                // The verdict waits for the cut to reach its test depth. At 3 dB per pass and a
                // test depth of 6 dB, the third pass is the first that can judge. ringClass1MaxDb
                // must allow this depth, or no bin could be confirmed.
                if (bins.howlDepth[i] >= config.ringConfirmDepthDb - 0.01f)
                {
                    const float fall = backgroundFall (k);
                    const float needed = fall > config.ringBackgroundFallDb ? config.ringConfirmFallHighDb : config.ringConfirmFallDb;
                    // Only the fall beyond that of the background counts. From -20 dB to -30 dB
                    // with a background fall of 4 dB leaves 6 dB, which just meets the higher
                    // demand of 6 dB that applies once the background fell by more than 3 dB.
                    if ((bins.testLevel[i] - peak) - fall >= needed)
                    {
                        // The peak fell under the shallow cut: it lives in a loop.
                        bins.ringClass[i] = classConfirmed;
                        ++confirmCount;
                        // Looks for an earlier confirmation before this one is stored, otherwise
                        // the bin would count itself as a repeat. A time of 0 means none so far,
                        // and the break limits the count to one per confirmation.
                        for (int j = std::max (scanLo, k - 1); j <= std::min (scanHi - 1, k + 1); ++j)
                        {
                            const double when = bins.confirmTime[static_cast<size_t> (j)];
                            if (when > 0.0 && clock - when <= config.ringRepeatWindowSec)
                            {
                                ++repeatCount;
                                break;
                            }
                        }
                        bins.confirmTime[i] = clock;
                    }
                }
            }

            // Comes after the confirmation, so a peak that falls just in time still wins.
            if (bins.ringClass[i] == classUnderTest && bins.testTime[i] >= config.ringClass1Sec)
            {
                // It did not fall in time: a tone of the source, not of the loop.
                bins.ringClass[i] = classRejected;
                // Without a hold, the fast release of a rejected bin begins in this same pass.
                bins.holdTimer[i] = 0.0f;
                // If the background fell too, the test says little about the tone, so the bin is
                // rejected but not blocked.
                const bool block = backgroundFall (k) <= config.ringBackgroundFallDb;
                for (int j = std::max (scanLo, k - 1); j <= std::min (scanHi - 1, k + 1); ++j)
                {
                    const auto n = static_cast<size_t> (j);
                    if (block)
                    {
                        // Repeated rejections lengthen the block: starting from 3 s it goes to 6,
                        // 12 and then 16 s at the default maximum.
                        bins.blockBackoff[n] = bins.blockBackoff[n] > 0.0f ? std::min (2.0f * bins.blockBackoff[n], config.ringBlockMaxSec)
                                                                          : config.ringBlockStartSec;
                        bins.blockTimer[n] = bins.blockBackoff[n];
                    }
                    bins.residualDepth[n] = 0.0f;
                    bins.residualLatched[n] = 0;
                    bins.residualTimer[n] = 0.0f;
                    bins.loopMemory[n] = 0.0f;
                }
            }

            if (bins.ringClass[i] == classRejected)
                ring = false;
        }

        bins.ringing[i] = ring ? 1 : 0;
        const bool confirmedOrAny = ! classes || bins.ringClass[i] == classConfirmed;

        if (! ring)
        {
            if (bins.holdTimer[i] > 0.0f)
            {
                bins.holdTimer[i] = std::max (0.0f, bins.holdTimer[i] - passSec);
            }
            else
            {
                // Rejection comes first, because a cut on a tone of the source should vanish
                // quickly; at 60 dB per second, 6 dB are gone in 0.1 s.
                const float rate = classes && bins.ringClass[i] == classRejected ? config.ringRejectReleaseDbPerSec
                                   : bins.trialActive[i] != 0                   ? config.ringTrialReleaseDbPerSec
                                                                                : config.ringReleaseDbPerSec;
                bins.howlDepth[i] = std::max (0.0f, bins.howlDepth[i] - rate * passSec);
            }
        }
        else
        {
            if (classes && bins.ringClass[i] == classUnderTest)
            {
                // A cut that is already deeper than the test limit is left alone, not pulled up to
                // it.
                if (! (bins.howlDepth[i] > config.ringClass1MaxDb))
                    bins.howlDepth[i] = std::min (config.ringClass1MaxDb, bins.howlDepth[i] + 3.0f);
            }
            else
            {
                bins.howlDepth[i] = std::min (fullDepthDb, bins.howlDepth[i] + 3.0f);
            }
            bins.holdTimer[i] = config.ringHoldSec;
            const float centre = static_cast<float> (k) * binHz;
            // The estimate may leave the bin centre by at most 0.6 bins. For a centre of 1000 Hz
            // and bins of 50 Hz that is 970 to 1030 Hz, so one bad phase reading cannot carry the
            // notch away.
            const float estimate = std::clamp (centre + bins.deviationAt (newestRow, k), centre - 0.6f * binHz, centre + 0.6f * binHz);
            bins.howlHz[i] += 0.2f * (estimate - bins.howlHz[i]);
            if (confirmedOrAny)
                ringingDepthMax = std::max (ringingDepthMax, bins.howlDepth[i]);
        }

        if (classes)
        {
            // A confirmed bin keeps its class while either cut remains, so a returning howl goes
            // straight towards the full depth without a new test.
            if ((bins.ringClass[i] == classConfirmed && bins.howlDepth[i] <= 0.0f && bins.residualDepth[i] <= 0.0f)
                || (bins.ringClass[i] == classRejected && bins.howlDepth[i] <= 0.0f))
                bins.ringClass[i] = classFree;
        }

        // Residual cut: a howl held deep for a while leaves a shallow cut that fades over minutes.
        float nearDepth = 0.0f;
        for (int j = std::max (scanLo, k - config.ringResidualRadius); j <= std::min (scanHi - 1, k + config.ringResidualRadius); ++j)
            nearDepth = std::max (nearDepth, bins.howlDepth[static_cast<size_t> (j)]);
        const bool counted = bins.trialActive[i] == 0 && (! classes || bins.ringClass[i] == classConfirmed);
        bins.residualTimer[i] = nearDepth >= config.ringResidualLevelDb && counted ? bins.residualTimer[i] + passSec : 0.0f;

        if (config.ringResidualDepthDb > 0.0f)
        {
            if (bins.residualTimer[i] >= config.ringResidualTimeSec && bins.howlDepth[i] > 0.0f)
            {
                // The target is chosen once per howl. Without the latch, the residual just applied
                // would be found as nearby residual in the next pass and the target would climb
                // step by step.
                if (bins.residualLatched[i] == 0)
                {
                    bins.residualLatched[i] = 1;
                    bins.residualTarget[i] = config.ringResidualDepthDb;
                    if (config.ringResidualStepDb > 0.0f)
                    {
                        float nearResidual = 0.0f;
                        for (int j = std::max (scanLo, k - 1); j <= std::min (scanHi - 1, k + 1); ++j)
                            nearResidual = std::max (nearResidual, bins.residualDepth[static_cast<size_t> (j)]);
                        if (nearResidual > 0.5f)
                            bins.residualTarget[i] = std::min (nearResidual + config.ringResidualStepDb,
                                                               std::max (config.ringResidualMaxDb, config.ringResidualDepthDb));
                    }
                }
                bins.residualDepth[i] = std::max (bins.residualTarget[i], bins.residualDepth[i]);
            }
            else
            {
                // The latch opens only when the howl cut is fully gone, so that the next howl can
                // choose a deeper target from the residual still standing.
                if (bins.howlDepth[i] <= 0.0f)
                    bins.residualLatched[i] = 0;
                bins.residualDepth[i] = std::max (0.0f, bins.residualDepth[i] - config.ringResidualReleaseDbPerSec * passSec);
            }
        }

        // Includes cuts that are held or releasing, whereas ringingDepthMax takes only bins that
        // ring in this pass.
        if (counted)
            heldDepthMax = std::max (heldDepthMax, bins.howlDepth[i]);

        bins.deepTime[i] = bins.howlDepth[i] >= deepDepthDb ? bins.deepTime[i] + passSec : 0.0f;

        if (classes && bins.ringClass[i] == classConfirmed && grow && bins.howlDepth[i] >= config.ringConfirmDepthDb)
            howlPresent = 1;

        // A bin that keeps rising although it has held the full cut for 0.1 s.
        if (bins.deepTime[i] >= 0.1f && grow && confirmedOrAny)
        {
            pass.howlHop = true;
            // Of all bins still rising under the full cut, the loudest is reported; on equal
            // levels the lower bin stays.
            if (peak > pass.bestLevel)
            {
                pass.bestLevel = peak;
                pass.bestBin = k;
            }
        }
    }
}

} // namespace quillane
