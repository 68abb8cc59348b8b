/*
 * Allocates and resets the suppressor's state and fixes the order in which each hop's passes run.
 * prepare() derives the geometry, sizes the vectors and ends in reset(), so both share one set of
 * starting values. processHop() settles the arm level and clock first, leaves early when there is
 * nothing to do, then runs analysis, detection, proof and gain building in turn. The passes hand
 * results on through the member blocks and not through return values, so moving one changes which
 * hop's data the next one sees.
 */
#include "feedback/FeedbackReducer.h"

#include "dsp/ConstantTables.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
// T is deduced from both arguments and must agree, so the vector of doubles needs a double literal
// such as -1.0. The size stays as it is, which keeps reset() free of allocation.
template <typename T>
void fill(std::vector<T>& values, T value) noexcept
{
    std::fill(values.begin(), values.end(), value);
}

void fillAll(std::initializer_list<std::vector<float>*> vectors, float value) noexcept
{
    for (auto* v : vectors)
        fill(*v, value);
}
} // namespace

FeedbackReducer::FeedbackReducer() noexcept
    : triggerNetwork(TriggerNetwork::fromTables(constantTables())),
      embeddingNetwork(EmbeddingNetwork::fromTables(constantTables()))
{
}

void FeedbackReducer::prepare(float newSampleRate, int newFftSize, int newHopSize)
{
    sampleRate = newSampleRate;
    fftSize = newFftSize;
    hopSize = newHopSize;
    // A real FFT has bins from 0 Hz up to and including half the sample rate: a size of 1024 gives
    // 513 bins, 46.875 Hz apart at 48 kHz.
    numBins = fftSize / 2 + 1;
    binHz = sampleRate / static_cast<float>(fftSize);
    hopSeconds = static_cast<float>(hopSize) / sampleRate;
    // With 480-sample hops at 48 kHz a hop lasts 0.01 s and this is exp(-1), about 0.37. Longer
    // hops give a smaller factor.
    ringLevelSmoothing = std::exp(-hopSeconds / 0.01f);

    const auto n = static_cast<std::size_t>(numBins);
    auto size = [](std::initializer_list<std::vector<float>*> vectors, std::size_t count) {
        for (auto* v : vectors)
            v->assign(count, 0.0f);
    };

    auto& f = frontEnd;
    size({ &f.levelDb, &f.spectrumRe, &f.spectrumIm, &f.phase, &f.prevPhase }, n);
    size({ &f.deviationRing }, n * deviationRowCount);
    f.isPeak.assign(n + 8, 0);
    busyBins.assign(n + 8, 0);
    size({ &spreadScratch.padded, &spreadScratch.paddedStable }, n + 2 * spreadPadding);
    size({ &spreadScratch.stableCentre, &spreadScratch.ruleDepth, &spreadScratch.altDepth }, n);
    size({ &f.recentRows }, n * recentRowCount);
    size({ &f.historyRows }, n * historyRowCount);

    auto& r = ruleCuts;
    size({ &r.score, &r.cutDepthDb, &r.cutHold, &r.cutFloorDb, &r.cutStartDb, &r.armedTimer, &r.standTime,
           &r.stableTime, &r.unstableStart },
         n);
    auto& t = ringTest;
    size({ &t.ringTime, &t.ringLevelDb, &t.ringRestDb, &t.ringBlock, &t.ringMemory, &t.ringFell, &t.standTimer }, n);
    auto& p = persistence;
    size({ &p.recCount, &p.recMemory, &p.recHz, &p.persistence, &p.persistHz, &p.persistSpread, &p.persistCutDb,
           &p.persistTonal },
         n);
    size({ &p.persistRing }, n * persistRowCount);
    auto& c = networkCuts;
    size({ &c.trigCutDb, &c.trigCutHold, &c.released, &c.testTime, &c.testStartDb, &c.testStartTotalDb, &c.testBlock,
           &c.testBackoff },
         n);
    // The division drops a partial last band, so the two extra entries cover it and leave one
    // spare: 513 bins give 173 entries.
    const std::size_t bandCount = n / 3 + 2;
    size({ &bands.bandEvidence, &bands.bandFiring }, bandCount);
    bands.bandLastTime.assign(bandCount, -1.0);
    auto& l = lockIn;
    size({ &l.lockInTime, &l.lockInSin, &l.lockInCos, &l.lockInMeanDb, &l.lockInCount, &l.lockInUpperSin,
           &l.lockInUpperCos, &l.lockInUpperMeanDb, &l.lockInMemory },
         n);
    auto& s = scene;
    size({ &s.sceneBandGain, &s.sceneSlowDb, &s.sceneMaxDb, &s.scenePeakShare, &s.bandHistoryGain }, n);
    size({ &s.sceneMaxRows }, n * sceneRowCount);
    size({ &gain, &altGain }, n);

    // Has to come last: it takes a pointer into recentRows, which the sizing above may have moved,
    // and replaces the zeros where the starting value differs, such as gains of 1.
    reset();
}

// The replacement lasts, since neither prepare() nor reset() goes back to the constant tables.
// Evidence and cuts already gathered are kept.
void FeedbackReducer::setNetworks(const TriggerNetwork& trigger, const EmbeddingNetwork& embedding) noexcept
{
    triggerNetwork = trigger;
    embeddingNetwork = embedding;
}

void FeedbackReducer::reset() noexcept
{
    auto& f = frontEnd;
    fill(f.levelDb, emptyDb);
    fill(f.prevPhase, 0.0f);
    fill(f.deviationRing, 0.0f);
    f.deviationPos = 0;
    f.deviationFill = 0;
    fill(f.recentRows, emptyDb);
    f.recentTotals.fill(emptyDb);
    f.recentPos = 0;
    fill(f.historyRows, emptyDb);
    f.historyTotals.fill(0.0f);
    f.historyPos = 0;
    f.powerSum = 0.0;
    f.totalLevelDb = emptyDb;
    f.levelChangeDb = 0.0f;
    // Points at a row filled with emptyDb, so the pointer is valid before the first hop has been
    // stored.
    f.oldRow = f.recentRows.data();

    auto& r = ruleCuts;
    fillAll({ &r.score, &r.cutDepthDb, &r.cutHold, &r.cutFloorDb, &r.cutStartDb, &r.armedTimer, &r.standTime,
              &r.stableTime, &r.unstableStart },
            0.0f);
    auto& t = ringTest;
    fillAll({ &t.ringTime, &t.ringLevelDb, &t.ringRestDb, &t.ringBlock, &t.ringMemory, &t.ringFell, &t.standTimer },
            0.0f);
    auto& p = persistence;
    fillAll({ &p.recCount, &p.recMemory, &p.recHz, &p.persistence, &p.persistHz, &p.persistSpread, &p.persistCutDb,
              &p.persistTonal, &p.persistRing },
            0.0f);
    p.persistRingPos = 0;
    p.persistRingFill = 0;
    auto& c = networkCuts;
    fillAll({ &c.trigCutDb, &c.trigCutHold, &c.released, &c.testTime, &c.testStartDb, &c.testStartTotalDb,
              &c.testBlock },
            0.0f);
    fill(c.testBackoff, 0.5f);
    fill(bands.bandEvidence, 0.0f);
    fill(bands.bandFiring, 0.0f);
    // Zero is a real time on the clock, so "never" needs a negative value.
    fill(bands.bandLastTime, -1.0);
    auto& l = lockIn;
    fillAll({ &l.lockInTime, &l.lockInSin, &l.lockInCos, &l.lockInMeanDb, &l.lockInCount, &l.lockInUpperSin,
              &l.lockInUpperCos, &l.lockInUpperMeanDb, &l.lockInMemory },
            0.0f);

    auto& s = scene;
    s.embedSum.fill(0.0f);
    s.embedLevelSum.fill(0.0f);
    s.embedCount = 0;
    s.embedLevelWeight = 0.0f;
    s.recurrentState.fill(0.0f);
    s.sceneProbability = 0.0f;
    s.classifierHopCounter = 0;
    fill(s.sceneBandGain, 0.0f);
    fill(s.sceneSlowDb, -120.0f);
    fill(s.sceneMaxDb, emptyDb);
    fill(s.scenePeakShare, 0.0f);
    fill(s.sceneMaxRows, emptyDb);
    s.sceneRowPos = 0;
    s.sceneRowHopCounter = 0;
    s.sceneFirst = 1;
    fill(s.bandHistoryGain, 0.0f);

    fill(gain, 1.0f);
    fill(altGain, 1.0f);
    duckDb = 0.0f;

    // The clock restarts together with bandLastTime; old stamps kept on their own would lie in the
    // future.
    hopCount = 0;
    recHold = 0.0f;
    persistHold = 0.0f;
    retriggerTimer = 0.0f;
    growFlag = 0;
    growTime = 0.0f;
    maxCutDb = 0.0f;
    maxActiveCutDb = 0.0f;
    maxTrigCutDb = 0.0f;
    jitterCount = 0;
    prevJitterCount = 0;
    memoryTimer = 0.0f;
    lockout = 0.0f;
    // Must be above zero, because releaseSlot() grows it by doubling.
    backoff = 1.0f;
    // Bin 0 is a valid index, so -1 stands for no cut under test.
    testBin = -1;
    probing = 0;
    probeTime = 0.0f;
    probeStartDb = 0.0f;
    probeStartTotalDb = 0.0f;
    lockInTests = 0;
    duckHold = 0.0f;
    duckHoldTarget = 1.0f;
    duckAccumDb = 0.0f;
    slotBin.fill(0);
    slotTimer.fill(0.0f);
    slotCutDb.fill(0.0f);
    duckFlag = 0;
    returnSeen = 0;
}

void FeedbackReducer::processHop(const float* spectrum, const float* power, float f0Hz, float clarity,
                                 const float* binMask, float strength, float allow) noexcept
{
    // (1) Arm level from the holds that were running at the start of the hop.
    const float a = (config.persistArms != 0 && persistHold > 0.0f) ? 1.0f : 0.0f;
    const float b = recHold > 0.0f ? 1.0f : 0.0f;
    const float c = allow > 0.0f ? std::min(allow, 1.0f) : 0.0f; // NaN counts as 0
    // A running hold arms fully whatever the caller passes: allow at 0.3 gives 1.0 during a hold
    // and 0.3 after it.
    armLevel = std::max({ a, b, c });
    // Counted down only after being read, so a hold with 5 ms left still arms a whole 10 ms hop.
    // It may end slightly below zero, which the tests for > 0 treat as expired.
    if (recHold > 0.0f)
        recHold -= hopSeconds;
    if (persistHold > 0.0f)
        persistHold -= hopSeconds;
    // Advances before the early returns, so hops with the reducer off still count as elapsed time.
    ++hopCount;

    // True until prepare() has run; the arm level is already set by then.
    if (numBins == 0)
        return;

    // (2) Off: neutral outputs, everything else kept for the next active hop.
    if (!(strength > 0.0f))
    {
        // The negated comparison also brings a NaN strength here. Cut depths and their timers
        // stand still meanwhile, but the two holds and the clock above have moved on.
        fill(gain, 1.0f);
        fill(altGain, 1.0f);
        duckDb = 0.0f;
        maxCutDb = 0.0f;
        return;
    }

    // (3) to (6): front end; a hop whose power is not finite resets everything.
    if (!analyseSpectrum(spectrum, power, f0Hz, clarity))
    {
        // Clears the holds and the clock too and leaves neutral gains. armLevel, worked out above,
        // still stands for this hop.
        reset();
        return;
    }

    duckFlag = 0;
    returnSeen = 0;

    // (7) to (9): the per-bin pass, return watch and growth hold, persistence.
    runBinPass(clarity, binMask);
    finishReturnAndGrowth();
    if (config.persistDepthDb > 0.0f)
        runPersistencePath();

    // (10) The 15-hop ring takes this hop's levels.
    storeRecentLevels();

    // (11) Cut under test, lock-in tests, network-cut release.
    if (config.trigOn != 0)
    {
        // Tested before the release step, so that any hold time the test changes takes effect in
        // the same hop.
        if (config.proofMode != 0)
            runCutUnderTest();
        releaseNetworkCuts();
    }

    // (12) to (14): gain vectors, bell and persistence cuts, duck.
    buildGain(strength);
    applyBellAndPersistenceCuts(strength);
    updateDuck();
    // The powers belong to the caller, so the pointer must not outlive the call.
    hopPower = nullptr;
}

// Ends the test whatever the bin; one out of range, such as -1, skips only the per-bin marks. The
// lockout takes the backoff before it doubles, so successive calls after a reset give 1, 2, 4, 8
// and then stay at 8.
void FeedbackReducer::releaseSlot(int bin) noexcept
{
    if (bin >= 0 && bin < numBins)
    {
        // Only the hold and the marks change here. trigCutDb keeps its depth, so giving up a test
        // does not itself make the gain jump.
        networkCuts.trigCutHold[bin] = 0.0f;
        networkCuts.released[bin] = 1.0f;
        networkCuts.testTime[bin] = 0.0f;
    }
    lockout = backoff;
    backoff = std::min(2.0f * backoff, 8.0f);
    testBin = -1;
    probing = 0;
}
} // namespace quillane
