// The feedback reducer's detection: the per-bin pass with the trigger network
// and its embedding, the rule trigger and rule cuts, the recurrence rule and
// the tonal-persistence path.

#include "feedback/FeedbackReducer.h"
#include "feedback/FeedbackReducerKernels.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
// Lags count rows back from historyPos. The lookup adds historyRowCount once before the modulo, so
// a lag must not exceed that count.
constexpr int networkLags[6] = { 4, 8, 15, 30, 45, 60 };
constexpr int sceneRowLags[4] = { 2, 5, 11, 22 };

// For f = 430 and f0 = 100 the ratio 4.3 rounds to 4, giving 30 Hz. Below half of f0 the ratio
// rounds to 0 and the result is f itself. f0 must be above zero; the callers check for more than
// 60 Hz.
float distanceToHarmonic(float f, float f0) noexcept
{
    const float n = f / f0;
    return std::abs(n - std::round(n)) * f0;
}
} // namespace

// Walks kLo to kHi - 1 in rising order, either skipping eight idle bins at once or taking one bin
// through network, rule, score and ring tests.
void FeedbackReducer::runBinPass(float clarity, const float* binMask) noexcept
{
    const auto& f = frontEnd;
    const int kLo = f.kLo;
    const int kHi = f.kHi;
    auto& r = ruleCuts;
    auto& t = ringTest;

    // A stretch of eight bins with no peak and no state of any kind needs only
    // its scores to decay. Whether a bin is busy is marked for the whole range
    // first; a bin's full pass changes the state of its neighbours only, so
    // only the bin after one that had its full pass is looked at again.
    auto busy = [&](int j) {
        // This test and the arrays handed to markBusyBins must list the same state. A timer
        // missing from either could be skipped over and stop counting down while it is still
        // running.
        return f.isPeak[j] != 0 || r.cutDepthDb[j] > 0.0f || r.cutHold[j] > 0.0f || r.cutFloorDb[j] > 0.0f
               || r.armedTimer[j] > 0.0f || t.ringBlock[j] > 0.0f || t.ringMemory[j] > 0.0f
               || persistence.recMemory[j] > 0.0f || t.ringFell[j] > 0.0f || t.standTimer[j] > 0.0f
               || r.standTime[j] > 0.0f;
    };
    int32_t* const marked = busyBins.data();
    markBusyBins({ f.isPeak.data(),
                   { r.cutDepthDb.data(), r.cutHold.data(), r.cutFloorDb.data(), r.armedTimer.data(), t.ringBlock.data(),
                     t.ringMemory.data(), persistence.recMemory.data(), t.ringFell.data(), t.standTimer.data(),
                     r.standTime.data() } },
                 marked, kLo, kHi);
    auto anyMarked = [marked](int first, int count) {
        int32_t any = 0;
        for (int j = first; j < first + count; ++j)
            any |= marked[j];
        return any != 0;
    };
    bool afterFullPass = false;

    for (int k = kLo; k < kHi;)
    {
        // After a full pass the mark of bin k may be stale, so it is tested live, while k + 1 to k
        // + 7 still rely on their marks. Fewer than eight remaining bins take the single-bin path.
        if (k + 8 <= kHi && (afterFullPass ? !busy(k) && !anyMarked(k + 1, 7) : !anyMarked(k, 8)))
        {
            // The same factor scoreBin applies to a bin without a hit, so skipping does not change
            // how fast a score fades.
            for (int j = k; j < k + 8; ++j)
                r.score[j] *= 0.85f;
            k += 8;
            afterFullPass = false;
            continue;
        }
        afterFullPass = true;

        float inc = 0.0f;
        bool stable = false;
        Peak peak {};
        const bool isPeak = f.isPeak[k] != 0;
        if (isPeak)
        {
            peak.level = level(k);
            peak.prominence = prominence(k);
            peak.octaveMax = octaveMax(k);
            jitter(k, peak.mu, peak.sigma);
            // The network runs before scoreBin, so its features see this bin's cut depth and armed
            // timer as they stood before this hop's rule update.
            runNetwork(k, peak, clarity, binMask);
            inc = ruleIncrement(k, peak, binMask, stable);
        }
        // Bins without a peak still go through here with an increment of 0, because their cuts
        // must release and their timers must run down.
        scoreBin(k, inc, stable, isPeak ? &peak : nullptr);
        ringAndStandTests(k);
        ++k;
    }
}

// --- Trigger network and embedding -------------------------------------------

void FeedbackReducer::runNetwork(int k, const Peak& peak, float clarity, const float* binMask) noexcept
{
    const auto& f = frontEnd;
    // The network needs a full deviation history for its jitter feature, and it is evaluated on
    // even hops only, which halves its cost and sets the pace at which band evidence can build.
    if (config.trigOn == 0 || peak.prominence < 8.0f || f.deviationFill < f.frames || (hopCount % 2) != 0
        || static_cast<float>(k) * binHz > config.trigMaxHz)
        return;

    TriggerNetwork::Features features;
    fillFeatures(k, peak, clarity, binMask, features);
    if (config.embedOn != 0)
        addEmbedding(k, peak, features);
    // Feature 5 is the distance to the nearest pitch harmonic in bins, or -1 without a usable
    // pitch; fireNetwork relies on that sign.
    fireNetwork(k, triggerNetwork.probability(features), features[5], clarity);
}

void FeedbackReducer::fillFeatures(int k, const Peak& peak, float clarity, const float* binMask,
                                   TriggerNetwork::Features& x) const noexcept
{
    const auto& f = frontEnd;
    const float l = peak.level;
    const float freq = static_cast<float>(k) * binHz + peak.mu;

    float h = -1.0f;
    if (f.f0Eff > 60.0f)
        h = std::min(3.0f, distanceToHarmonic(freq, f.f0Eff) / binHz);

    // Levels around half and double the frequency. Where the partner bin would be too low or past
    // the spectrum, emptyDb stands in, so that side loses the maximum taken for feature 13.
    const float below = k > 11 ? windowMax(k / 2) : emptyDb;
    const float above = 2 * k < numBins - 1 ? windowMax(2 * k) : emptyDb;

    x[0] = l;
    x[1] = peak.prominence;
    x[2] = peak.sigma;
    x[3] = l - oldNear3(k);
    x[4] = f.levelChangeDb;
    x[5] = h;
    x[6] = clarity;
    x[7] = l - peak.octaveMax;
    x[8] = ruleCuts.armedTimer[k];
    x[9] = binMask != nullptr ? binMask[k] : 1.0f;
    x[10] = f.totalLevelDb - l;
    x[11] = ruleCuts.cutDepthDb[k];
    x[12] = armLevel;
    x[13] = std::max(below, above) - l;
    x[14] = std::log2(std::max(50.0f, freq));
    // The lower bounds keep the logarithms finite when the frequency or pitch is zero.
    x[15] = std::log2(std::max(1.0f, f.f0Eff));
    for (int i = 0; i < 6; ++i)
    {
        // Adding the row count before the modulo wraps a negative index: position 2 with lag 4
        // lands on row historyRowCount - 2.
        const int row = (f.historyPos - networkLags[i] + historyRowCount) % historyRowCount;
        const float* levels = f.historyRows.data() + static_cast<std::size_t>(row) * numBins;
        // The maximum over three bins tolerates a small drift of the peak. Values are relative to
        // the present level, so -12 means the peak was 12 dB weaker at that lag.
        x[16 + i] = std::max({ levels[k - 1], levels[k], levels[k + 1] }) - l;
        x[22 + i] = f.historyTotals[row] - f.totalLevelDb;
    }
}

// Extends the trigger features with scene statistics and adds the network's outputs to running
// sums. It reads slow levels from k - 8 to k + 8, so the scanned range must leave that margin at
// both ends.
void FeedbackReducer::addEmbedding(int k, const Peak& peak, const TriggerNetwork::Features& features) noexcept
{
    auto& s = scene;
    const float l = peak.level;
    EmbeddingNetwork::Inputs in;
    std::copy(features.begin(), features.end(), in.begin());

    // Six bins on each side, hence the division by 12. The two nearest neighbours on each side are
    // left out so that the peak's own skirt does not raise the surroundings it is compared with.
    float around = 0.0f;
    for (int j = 3; j <= 8; ++j)
        around += s.sceneSlowDb[k - j] + s.sceneSlowDb[k + j];
    in[28] = s.sceneBandGain[k];
    in[29] = s.sceneSlowDb[k] - around / 12.0f;
    in[30] = l - s.sceneSlowDb[k];
    in[31] = s.scenePeakShare[k];
    for (int i = 0; i < 4; ++i)
    {
        const int row = (s.sceneRowPos - sceneRowLags[i] + sceneRowCount) % sceneRowCount;
        const float* levels = s.sceneMaxRows.data() + static_cast<std::size_t>(row) * numBins;
        in[32 + i] = std::max({ levels[k - 1], levels[k], levels[k + 1] }) - l;
    }

    EmbeddingNetwork::Outputs out;
    embeddingNetwork.evaluate(in, out);
    // Peaks within 15 dB of the total level weigh 1. One 35 dB below it weighs 10^(-20/20) = 0.1,
    // and the floor of 0.05 is reached at about 41 dB below.
    const float w = std::clamp(std::pow(10.0f, -(frontEnd.totalLevelDb - l - 15.0f) / 20.0f), 0.05f, 1.0f);
    for (int i = 0; i < sceneStatCount; ++i)
    {
        // Plain and level-weighted sums are kept side by side; embedCount and embedLevelWeight are
        // the matching divisors for their means, so all four must change together.
        s.embedSum[i] += out[i];
        s.embedLevelSum[i] += w * out[i];
    }
    s.embedCount += 1;
    s.embedLevelWeight += w;
}

// Turns one network probability into a cut, a test or nothing. Band evidence and firing time are
// updated before any gate, so they keep building even while a cut is refused.
void FeedbackReducer::fireNetwork(int k, float p, float harmonicDistance, float clarity) noexcept
{
    const auto& cfg = config;
    auto& c = networkCuts;
    const double now = clockSeconds();
    // Three adjacent bins share a band: bins 30, 31 and 32 all feed band 10, so a ring that moves
    // between them keeps its evidence.
    const int band = k / 3;
    const double last = bands.bandLastTime[band];
    const bool above = p > cfg.trigThreshold;

    // Evidence of the band, reset when it has not been evaluated for 30 ms.
    if (last < 0.0 || now - last > 0.03)
        bands.bandEvidence[band] = 0.0f;
    // Successive hits give 1, 1.85 and 2.57, so a required evidence of 2.5 takes three of them.
    // The sum stays below 1 / 0.15, about 6.67; a trigEvidence above that cannot be met.
    bands.bandEvidence[band] = 0.85f * bands.bandEvidence[band] + (above ? 1.0f : 0.0f);
    bands.bandLastTime[band] = now;

    // Continuous firing time. A run starts at 0 after a gap or after a
    // sub-threshold evaluation (which leaves -1), not at -1.
    const double gap = last < 0.0 ? 1.0 : now - last;
    float& firing = bands.bandFiring[band];
    if (!above)
        firing = -1.0f;
    else if (gap > 0.01 || firing < 0.0f)
        firing = 0.0f;
    else
        firing += static_cast<float>(now - last);

    // Near a voice harmonic the band must have fired continuously for a while.
    bool harmonicGate = true;
    if (cfg.nearHarmonicMs > 0.0f && harmonicDistance >= 0.0f && harmonicDistance <= cfg.nearHarmonicBins
        && clarity >= cfg.nearHarmonicClarity)
        harmonicGate = firing * 1000.0f >= cfg.nearHarmonicMs;

    // Direct cuts need no proof: testing is off, an earlier memory still runs, the reducer is
    // armed, or in mode 3 this bin has lock-in memory.
    const bool direct = cfg.proofMode == 0 || memoryTimer > 0.0f || armLevel >= 0.5f
                        || (cfg.proofMode == 3 && lockIn.lockInMemory[k] > 0.0f);
    bool testPossible = false;
    // Only one proof test may run at a time, so a new one waits until testBin is negative and the
    // lockout has elapsed.
    if (!direct && lockout <= 0.0f && testBin < 0)
    {
        // Mode 3 hands the bin to a lock-in test and leaves testPossible false, so the gate below
        // returns without setting a trigger cut.
        if (cfg.proofMode == 3)
        {
            if (bands.bandEvidence[band] >= cfg.trigEvidence && c.testBlock[k] <= 0.0f && lockIn.lockInTime[k] <= 0.0f
                && lockInTests < cfg.lockInMaxTests)
                startLockInTest(k);
        }
        else
            testPossible = true;
    }

    if (!(bands.bandEvidence[band] >= cfg.trigEvidence && harmonicGate && (direct || testPossible)
          && (cfg.binTestMode == 0 || c.testBlock[k] <= 0.0f)))
        return;

    if (!direct)
    {
        testBin = k;
        // A tiny positive time marks the test as started, because zero means no test. The level
        // and total stored next to it are the starting values from before this cut is set.
        c.testTime[k] = 1e-6f;
        c.testStartDb[k] = near3(k);
        c.testStartTotalDb[k] = frontEnd.totalLevelDb;
        c.released[k] = 0.0f;
    }
    // In bin test mode a direct cut gets a test of its own, but only when it starts from nearly no
    // depth. The block above has already made testTime positive for a proof test, so that one is
    // not started twice.
    if (cfg.binTestMode != 0 && c.trigCutDb[k] < 0.5f && c.testTime[k] <= 0.0f)
    {
        c.testTime[k] = 1e-6f;
        c.testStartDb[k] = near3(k);
        c.testStartTotalDb[k] = frontEnd.totalLevelDb;
        c.released[k] = 0.0f;
    }

    float depth = cfg.trigDepthDb;
    if (cfg.trigDepthDb < cfg.trigMaxDepthDb)
    {
        // Repeated firing deepens the cut, starting from the deepest of three bins so that a
        // drifting ring does not begin again. With depth 12, step 3 and maximum 24, a standing cut
        // of 12 becomes 15, then 18, and stops at 24.
        const float m = std::max({ c.trigCutDb[k - 1], c.trigCutDb[k], c.trigCutDb[k + 1] });
        if (m >= cfg.trigDepthDb - 0.5f)
            depth = std::min(m + cfg.trigStepDb, cfg.trigMaxDepthDb);
    }
    // A new firing never makes an existing cut shallower, and it restarts the hold in full.
    c.trigCutDb[k] = std::max(depth, c.trigCutDb[k]);
    c.trigCutHold[k] = cfg.trigHoldMs / 1000.0f;
}

// --- Rule trigger --------------------------------------------------------------

float FeedbackReducer::ruleIncrement(int k, const Peak& peak, const float* binMask, bool& stable) noexcept
{
    // Returns the score increment: 0 when any check rejects the peak, otherwise 1, doubled for a
    // fast rise and doubled again where the mask is low, so at most 4.
    const auto& cfg = config;
    const auto& f = frontEnd;
    const float l = peak.level;
    const float p = peak.prominence;
    stable = false;

    // A recently armed bin qualifies with 3 dB less prominence, so a returning ring is picked up
    // earlier.
    const float needed = cfg.candidateProminenceDb - (ruleCuts.armedTimer[k] > 0.0f ? 3.0f : 0.0f);
    if (!(l > peak.octaveMax - 30.0f && p >= needed && f.deviationFill >= f.frames))
        return 0.0f;

    // Jitter limit, wider at low pitch when that option is on.
    const float sigma = peak.sigma;
    float limit = cfg.maxJitterHz;
    if (f.f0Eff <= 60.0f && cfg.lowPitchJitterHz > 0.0f
        && !(cfg.lowPitchJitterTopHz > 0.0f && cfg.lowPitchJitterTopHz < static_cast<float>(k) * binHz))
    {
        // Counts peaks that only the wider limit would admit. The decision below uses
        // prevJitterCount rather than this running count, so it does not depend on the order in
        // which bins are visited.
        if (sigma >= cfg.maxJitterHz && sigma < cfg.lowPitchJitterHz)
            ++jitterCount;
        if (!(cfg.jitterCountMax > 0 && prevJitterCount > cfg.jitterCountMax))
            limit = cfg.lowPitchJitterHz;
    }
    if (!(sigma < limit))
        return 0.0f;

    // Sustain test: the peak held while the rest of the spectrum fell.
    const float old = oldNear3(k);
    bool sustained = false;
    if (cfg.harmonicMode == 3)
    {
        // The peak's own power is taken out of both totals so that only the rest is compared. The
        // 1e-20 floor keeps the ratio and its logarithm valid when the peak makes up the whole
        // total.
        const double restNow = std::max(f.powerSum - std::pow(10.0, l / 10.0), 1e-20);
        const double restThen = std::max(std::pow(10.0, f.recentTotals[f.recentPos] / 10.0) - std::pow(10.0, old / 10.0), 1e-20);
        sustained = l - old > -1.0f && 10.0 * std::log10(restNow / restThen) < -cfg.restFallDb;
    }

    const float freq = static_cast<float>(k) * binHz + peak.mu;
    // The peak must also outrun the whole spectrum by 3 dB. A rise of 8 dB during a general rise
    // of 6 dB does not count, since it would need more than 9.
    const bool rose = l - old > 3.0f && l - old > f.levelChangeDb + 3.0f;

    // On a pitch harmonic.
    if (cfg.harmonicMode != 0 && f.f0Eff > 60.0f && !sustained)
    {
        // Mode 1 lets a rising peak through on a harmonic, while higher modes reject it too; a
        // sustained peak in mode 3 skips this check altogether.
        const float n = freq / f.f0Eff;
        if (n >= cfg.minHarmonicNumber && distanceToHarmonic(freq, f.f0Eff) < binHz * cfg.harmonicToleranceBins)
            if (cfg.harmonicMode > 1 || !rose)
                return 0.0f;
    }

    // Weaker peaks must not sit on a harmonic or have a partner an octave away.
    if (p < cfg.strongProminenceDb)
    {
        if (f.f0Eff > 60.0f && !sustained)
        {
            // With harmonicMode 0 the check above did not run, so this one starts at 0.75 of the
            // pitch and covers the fundamental as well.
            const float minHarmonic = cfg.harmonicMode == 0 ? 0.75f : cfg.minHarmonicNumber;
            if (freq / f.f0Eff >= minHarmonic && distanceToHarmonic(freq, f.f0Eff) < 0.6f * binHz)
                return 0.0f;
        }
        if (2 * k < numBins - 1 && windowMax(2 * k) > l - cfg.harmonicMarginDb)
            return 0.0f;
        if (k > 11 && windowMax(k / 2) > l - cfg.harmonicMarginDb)
            return 0.0f;
    }

    // A peak admitted only by the wider jitter limit counts as unstable, which can cap its depth
    // and slow its onset in triggerRuleCut.
    stable = sigma < cfg.maxJitterHz;
    float inc = rose ? 2.0f : 1.0f;
    if (binMask != nullptr && cfg.maskThresholdDb > 0.0f && binMask[k] < std::pow(10.0f, -cfg.maskThresholdDb / 20.0f))
        inc *= 2.0f;
    return inc;
}

// Updates one bin's score and then ages its cut state. The order matters: a trigger this hop must
// bypass the release branch, or the cut would start fading in the hop that set it.
void FeedbackReducer::scoreBin(int k, float inc, bool stable, const Peak* peak) noexcept
{
    const auto& cfg = config;
    const auto& f = frontEnd;
    auto& r = ruleCuts;
    auto& t = ringTest;
    const float hs = hopSeconds;

    bool triggered = false;
    if (cfg.ringTestOn != 0 && t.ringBlock[k] > 0.0f)
    {
        // Blocked after a failed ring test: no trigger, but watch for the peak's return.
        t.ringBlock[k] -= hs;
        if (cfg.returnWatchOn != 0 && t.ringMemory[k] > 0.0f)
        {
            // The peak counts as returned when it is back within standWindowDb of its level at the
            // cut and also stands high enough against the total level.
            const float m = near3(k);
            if (m >= r.cutStartDb[k] - cfg.standWindowDb && m > f.totalLevelDb - cfg.belowTotalDb)
                returnSeen = 1;
        }
        r.score[k] *= 0.85f;
    }
    else
    {
        // Outside a block the ring memory runs down at a quarter of real time, so a value of 1 s
        // lasts about 4 s.
        if (cfg.ringTestOn != 0)
            t.ringMemory[k] = std::max(0.0f, t.ringMemory[k] - 0.25f * hs);
        if (inc == 0.0f)
            r.score[k] *= 0.85f;
        else
        {
            r.score[k] += inc;
            // With triggerHits at 6, a steady peak needs six hits from zero, a rising one three,
            // and an armed bin half of that. Triggering does not clear the score here, so a
            // lasting peak can renew its cut each hop.
            const float threshold = static_cast<float>(cfg.triggerHits) * (r.armedTimer[k] > 0.0f ? 0.5f : 1.0f);
            if (r.score[k] >= threshold && peak != nullptr)
            {
                triggerRuleCut(k, stable, *peak);
                triggered = true;
            }
        }
    }

    if (!triggered)
    {
        // Release of a rule cut that did not trigger this hop.
        if (r.cutHold[k] <= 0.0f)
        {
            // A bin blocked by a failed ring test lets go at 60 dB per second, so a 12 dB cut is
            // gone in 0.2 s. The cut floor still limits the release.
            const float rate = (cfg.ringTestOn != 0 && t.ringBlock[k] > 0.0f) ? 60.0f : cfg.cutReleaseDbPerSec;
            r.cutDepthDb[k] = std::max(r.cutFloorDb[k], r.cutDepthDb[k] - rate * hs);
        }
        else
        {
            r.cutHold[k] -= hs;
            // Stable time drains at twice real time while the hold runs without a trigger, so
            // short gaps do not erase it; without a loudness window it is cleared at once.
            r.stableTime[k] = cfg.loudWindowDb > 0.0f ? std::max(0.0f, r.stableTime[k] - 2.0f * hs) : 0.0f;
        }
    }

    r.cutFloorDb[k] = std::max(0.0f, r.cutFloorDb[k] - cfg.floorDecayDbPerSec * hs);
    if (r.armedTimer[k] > 0.0f)
        r.armedTimer[k] -= hs;
    auto& p = persistence;
    if (p.recMemory[k] > 0.0f)
    {
        p.recMemory[k] -= hs;
        // Clearing the count on expiry makes the next cut here start a new series.
        if (p.recMemory[k] <= 0.0f)
            p.recCount[k] = 0.0f;
    }
}

// Starts, deepens or renews a rule cut. Actions meant for a new cut come first because they depend
// on the old depth and hold, both of which are overwritten further down.
void FeedbackReducer::triggerRuleCut(int k, bool stable, const Peak& peak) noexcept
{
    const auto& cfg = config;
    auto& r = ruleCuts;
    auto& t = ringTest;
    const float l = peak.level;

    const float maxD = (!stable && cfg.unstableMaxDepthDb > 0.0f && cfg.unstableMaxDepthDb < cfg.maxDepthDb)
                           ? cfg.unstableMaxDepthDb
                           : cfg.maxDepthDb;

    // A cut resting on its raised floor still counts as fresh once its hold has ended, so a
    // returning ring can raise the floor again.
    const bool fresh = r.cutDepthDb[k] <= r.cutFloorDb[k] + 0.5f && r.cutHold[k] <= 0.0f;
    if (fresh)
    {
        bool placed = false;
        if (stable || cfg.altGainOn == 0)
        {
            if (r.armedTimer[k] > 0.0f && cfg.duckHoldMs > 0.0f)
            {
                duckHold = cfg.duckHoldMs / 1000.0f;
                duckHoldTarget = 1.0f;
            }
            else if (cfg.duckHoldMode != 0 && cfg.duckHoldMs > 0.0f)
            {
                // Must read duckHold before the next line restarts it: a hold still running keeps
                // its higher target, while an expired one falls back to the configured level.
                duckHoldTarget = duckHold > 0.0f ? std::max(cfg.duckHoldLevel, duckHoldTarget) : cfg.duckHoldLevel;
                duckHold = cfg.duckHoldMs / 1000.0f;
            }
            if (cfg.slotDepthDb > 0.0f)
                placeBellSlot(k);
            placed = true;
        }
        if (r.armedTimer[k] > 0.0f && cfg.duckStepDb > 0.0f)
            duckAccumDb = std::min(duckAccumDb + cfg.duckStepDb, cfg.duckDepthDb);
        if (placed && cfg.floorStepDb > 0.0f && armLevel >= 0.5f)
            r.cutFloorDb[k] = std::min(r.cutFloorDb[k] + cfg.floorStepDb, cfg.floorMaxDb);
        if (cfg.recCountMin > 0 && stable && armLevel < 0.5f)
            applyRecurrence(k, peak.mu);
    }

    // Depth follows the prominence.
    float depth = std::clamp(peak.prominence - cfg.cutOffsetDb, 0.0f, maxD);
    if (depth > r.cutDepthDb[k])
    {
        // A cut already in place keeps its original reference levels, otherwise later comparisons
        // would use a level taken during the cut. It only loses its unstable mark once a stable
        // trigger arrives.
        if (r.cutDepthDb[k] >= 0.5f)
        {
            if (stable)
                r.unstableStart[k] = 0.0f;
        }
        else
        {
            r.cutStartDb[k] = l;
            r.standTime[k] = 0.0f;
            r.unstableStart[k] = stable ? 0.0f : 1.0f;
            t.ringTime[k] = 0.0f;
            t.ringFell[k] = 0.0f;
            t.ringLevelDb[k] = l;
            t.ringRestDb[k] = restLevelDb(k);
        }
        // Limits the growth per hop of an unstable cut: 0.5 dB per ms with a 4 ms hop adds at most
        // 2 dB each time.
        if (!stable && cfg.riseDbPerMs > 0.0f)
            depth = std::min(depth, r.cutDepthDb[k] + cfg.riseDbPerMs * hopSeconds * 1000.0f);
        r.cutDepthDb[k] = depth;
    }

    r.cutHold[k] = cfg.cutHoldMs / 1000.0f;
    // Cuts triggered while armed leave a memory that later lowers the prominence limit and halves
    // the score threshold for this bin.
    if (armLevel >= 0.5f)
        r.armedTimer[k] = cfg.armedMemorySec;
    if (stable || (cfg.loudWindowDb > 0.0f && l > frontEnd.totalLevelDb - cfg.loudWindowDb))
        r.stableTime[k] += hopSeconds;
    if (r.stableTime[k] >= cfg.recTimeMs / 1000.0f && armLevel < 0.5f)
        recHold = cfg.recHoldSec;
}

// Continues the count from the bin or a direct neighbour, so drifting over a bin edge does not
// break a series. If bin 40 holds 2 within the frequency tolerance, a fresh cut at bin 41 stores
// 3.
void FeedbackReducer::applyRecurrence(int k, float mu) noexcept
{
    auto& p = persistence;
    const float freq = static_cast<float>(k) * binHz + mu;
    float c = 0.0f;
    for (int j = k - 1; j <= k + 1; ++j)
        if (p.recMemory[j] > 0.0f
            && (config.recToleranceHz <= 0.0f || std::abs(p.recHz[j] - freq) <= config.recToleranceHz))
            c = std::max(c, std::max(0.0f, p.recCount[j]));
    p.recCount[k] = c + 1.0f;
    p.recMemory[k] = config.recMemorySec;
    p.recHz[k] = freq;
    if (p.recCount[k] >= static_cast<float>(config.recCountMin))
        recHold = config.recHoldSec;
}

void FeedbackReducer::placeBellSlot(int k) noexcept
{
    int chosen = -1;
    // A slot within two bins is reused while its timer is above -1, even if it has already run
    // out, which avoids two slots on one ring. Otherwise the slot with the lowest timer is
    // replaced.
    for (int i = 0; i < bellSlotCount; ++i)
        if (std::abs(slotBin[i] - k) <= 2 && slotTimer[i] > -1.0f)
            chosen = i;
    if (chosen < 0)
    {
        chosen = 0;
        for (int i = 1; i < bellSlotCount; ++i)
            if (slotTimer[i] < slotTimer[chosen])
                chosen = i;
    }
    slotBin[chosen] = k;
    slotTimer[chosen] = config.slotHoldMs / 1000.0f;
    slotCutDb[chosen] = config.slotDepthDb;
}

// Uses the returnSeen flag that scoreBin sets, so the bin pass has to come first in the hop.
void FeedbackReducer::finishReturnAndGrowth() noexcept
{
    retriggerTimer = returnSeen != 0 ? 0.3f : std::max(0.0f, retriggerTimer - hopSeconds);
    if (config.growHoldMs > 0.0f)
    {
        // Growth must be flagged without a break; a single hop without the flag restarts the time
        // from zero.
        growTime = growFlag != 0 ? growTime + hopSeconds : 0.0f;
        if (growTime >= config.growHoldMs / 1000.0f && armLevel < 0.5f)
            recHold = config.recHoldSec;
    }
}

// --- Tonal persistence -----------------------------------------------------------

void FeedbackReducer::runPersistencePath() noexcept
{
    // Smooths each bin's frequency, measures how far it wandered, flags steady tonal peaks, then
    // turns the time they last into cut depth.
    const auto& cfg = config;
    const auto& f = frontEnd;
    auto& p = persistence;
    const int n = numBins;
    const int kHi = f.kHi;
    const int kP = std::max(9, static_cast<int>(cfg.persistLowHz / binHz));
    if (kP >= kHi)
        return;

    const float a = std::exp(-hopSeconds / 0.01f);
    const bool storeRow = hopCount % 8 == 0;
    if (storeRow)
    {
        // The position advances before the row is written, so persistRingPos points at the newest
        // row during the loop below.
        p.persistRingPos = (p.persistRingPos + 1) % persistRowCount;
        p.persistRingFill = std::min(p.persistRingFill + 1, persistRowCount);
    }

    // deviationPos is the next row to write, so the newest one lies just before it, wrapped at the
    // start of the ring.
    const int newestRow = (f.deviationPos - 1 + deviationRowCount) % deviationRowCount;
    const float* deviation = f.deviationRing.data() + static_cast<std::size_t>(newestRow) * n;
    float* ringRow = p.persistRing.data() + static_cast<std::size_t>(p.persistRingPos) * n;
    for (int k = kP - 1; k <= kHi; ++k)
    {
        const float freq = static_cast<float>(k) * binHz + deviation[k];
        p.persistHz[k] = a * p.persistHz[k] + (1.0f - a) * freq;
        if (storeRow)
        {
            ringRow[k] = p.persistHz[k];
            // Until the ring is full the spread is set to a huge value, which keeps the bin from
            // passing as tonal on too little history.
            if (p.persistRingFill == persistRowCount)
            {
                float lo = 1e30f;
                float hi = -1e30f;
                for (int row = 0; row < persistRowCount; ++row)
                {
                    const float v = p.persistRing[static_cast<std::size_t>(row) * n + k];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                p.persistSpread[k] = hi - lo;
            }
            else
                p.persistSpread[k] = 1e9f;
        }
        else if (p.persistRingFill < persistRowCount)
            p.persistSpread[k] = 1e9f;
    }

    for (int k = kP; k < kHi; ++k)
    {
        const float l = level(k);
        const float freq = static_cast<float>(k) * binHz + deviation[k];
        bool tonal = l >= level(k - 1) && l > -100.0f && l >= level(k + 1) && prominence(k) >= cfg.persistProminenceDb
                     && p.persistSpread[k] < cfg.persistSpreadHz + cfg.persistSpreadPerHz * freq;
        // The ratio limit of 1.5 spares a peak at the pitch itself: with a pitch of 200 Hz, 205 Hz
        // passes while 402 Hz is rejected if 2 Hz is under 0.6 bin.
        if (tonal && f.f0Eff > 60.0f && freq / f.f0Eff >= 1.5f && distanceToHarmonic(freq, f.f0Eff) < 0.6f * binHz)
            tonal = false;
        const float margin = l - cfg.harmonicMarginDb;
        if (tonal
            && ((2 * k < n - 1 && windowMax(2 * k) > margin) || (k > 11 && windowMax(k / 2) > margin)
                || (3 * k < n - 1 && windowMax(3 * k) > margin) || (k > 17 && windowMax(k / 3) > margin)))
            tonal = false;
        // Flags are finished in a loop of their own because the next loop also looks at bin k + 1.
        p.persistTonal[k] = tonal ? 1.0f : 0.0f;
    }

    // The upper limit of 0.95 keeps the divisor 1 - q from reaching zero.
    const float q = std::clamp(cfg.persistThreshold, 0.0f, 0.95f);
    const float s = hopSeconds / std::max(0.05f, cfg.persistTimeSec);
    for (int k = kP; k < kHi; ++k)
    {
        const bool near = p.persistTonal[k - 1] > 0.5f || p.persistTonal[k] > 0.5f || p.persistTonal[k + 1] > 0.5f;
        p.persistence[k] = std::clamp(p.persistence[k] + (near ? s : -s), 0.0f, 1.0f);
        // Depth grows only above the threshold: persistence 0.75 with q = 0.5 and a full depth of
        // 12 dB gives 6 dB.
        p.persistCutDb[k] = std::clamp((p.persistence[k] - q) / (1.0f - q), 0.0f, 1.0f) * cfg.persistDepthDb;
        if (p.persistence[k] >= 0.999f)
            persistHold = cfg.persistHoldSec;
    }
}
} // namespace quillane
