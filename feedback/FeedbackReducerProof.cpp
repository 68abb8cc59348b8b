// Whether a cut sits on a loop: the ring and stand tests of rule cuts with the
// presence bookkeeping behind the duck, the single cut under test with its
// release probe, the lock-in tests, and the release of network cuts. All rest
// on one fact: a cut on a loop lowers what the microphone hears a moment
// later, a cut on an independent tone does not.

#include "feedback/FeedbackReducer.h"
#include "feedback/FeedbackReducerKernels.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillane
{
void FeedbackReducer::ringAndStandTests(int k) noexcept
{
    const auto& cfg = config;
    const auto& f = frontEnd;
    auto& r = ruleCuts;
    auto& t = ringTest;
    const float hs = hopSeconds;
    const float d = r.cutDepthDb[k];

    // Ring test.
    bool settled = false;
    if (cfg.ringTestOn == 0 || d <= 0.5f || t.ringFell[k] >= 0.5f)
    {
        settled = true;
        if (d <= 0.5f)
            t.ringFell[k] = 0.0f;
    }
    else
    {
        const float m = near3(k);
        t.ringLevelDb[k] = m + (t.ringLevelDb[k] - m) * ringLevelSmoothing;
        if (d >= cfg.ringTestMinDepthDb - 0.01f)
        {
            t.ringTime[k] += hs;
            const float restFall = std::max(0.0f, t.ringRestDb[k] - restLevelDb(k));
            const float need = restFall <= cfg.ringRestLimitDb ? cfg.ringFallDb : 6.0f;
            const float peakFall = r.cutStartDb[k] - t.ringLevelDb[k];
            if (peakFall - restFall >= need)
            {
                // The peak fell under the cut: the loop is confirmed, the cut keeps its hold.
                t.ringFell[k] = 1.0f;
                settled = true;
            }
            else if (t.ringTime[k] >= cfg.ringStandSec)
            {
                // The peak stood: the cut does not act on a loop. When the rest of
                // the spectrum fell as well, the test proves nothing.
                const bool meaningful = restFall <= cfg.ringRestLimitDb
                                        || (cfg.standTestOn != 0 && peakFall < cfg.standFallDb);
                blockAfterStanding(k, meaningful);
            }
        }
    }

    // Stand test: a confirmed cut whose peak does not stay down.
    if (cfg.standTestOn != 0)
    {
        const float m = near3(k);
        if (t.ringFell[k] >= 0.5f && d >= cfg.standMinDepthDb && m >= r.cutStartDb[k] - cfg.standWindowDb
            && m <= r.cutStartDb[k] + cfg.growDb && m > f.totalLevelDb - cfg.belowTotalDb)
            t.standTimer[k] += hs;
        else
            t.standTimer[k] = std::max(0.0f, t.standTimer[k] - 0.1f * hs);
        if (t.standTimer[k] >= cfg.standSec)
        {
            blockAfterStanding(k, true);
            for (int j = std::max(k - 1, f.kLo); j <= std::min(k + 1, f.kHi - 1); ++j)
            {
                t.ringFell[j] = 0.0f;
                t.standTimer[j] = 0.0f;
                t.ringTime[j] = -1e9f;
            }
            r.standTime[k] = 0.0f;
        }
    }

    // Presence bookkeeping of settled cuts, which feeds the duck.
    if (!settled)
    {
        r.standTime[k] = 0.0f;
        return;
    }
    const float l = level(k);
    if (d >= 6.0f && l > r.cutStartDb[k] + cfg.growDb && l > f.totalLevelDb - cfg.belowTotalDb)
        growFlag = 1;
    // The duck is for a deep cut whose line stays at its old level: the time
    // counts only while the bin stands there (from 1 dB under it up to where
    // the growth flag takes over) and out of the programme (as for the growth
    // flag). Counted from the cut's start instead, any single hop of the
    // talker's own level reaching a line's old level in a cut bin (a cut
    // placed on a quiet line sits far under the voice) ducked the whole
    // output for half a second.
    if (d >= 6.0f && l >= r.cutStartDb[k] - cfg.duckWindowDb && l <= r.cutStartDb[k] + cfg.growDb
        && l > f.totalLevelDb - cfg.belowTotalDb)
    {
        r.standTime[k] += hs;
        if (r.standTime[k] >= cfg.duckStandMs / 1000.0f)
            duckFlag = 1;
    }
    else
        r.standTime[k] = 0.0f;
    maxCutDb = std::max(maxCutDb, d);
    if (cfg.activeGateOn != 0)
    {
        const float m = near3(k);
        if (m < r.cutStartDb[k] - cfg.standWindowDb || m <= f.totalLevelDb - cfg.belowTotalDb)
            return;
    }
    maxActiveCutDb = std::max(maxActiveCutDb, d - r.cutFloorDb[k]);
}

void FeedbackReducer::blockAfterStanding(int k, bool doubling) noexcept
{
    const auto& f = frontEnd;
    auto& r = ruleCuts;
    auto& t = ringTest;
    for (int j = std::max(k - 1, f.kLo); j <= std::min(k + 1, f.kHi - 1); ++j)
    {
        if (doubling)
        {
            t.ringMemory[j] = t.ringMemory[j] > 0.0f ? std::min(2.0f * t.ringMemory[j], 16.0f) : config.ringBlockFirstSec;
            t.ringBlock[j] = t.ringMemory[j];
        }
        else
            t.ringBlock[j] = std::max(0.05f, t.ringBlock[j]);
        r.cutFloorDb[j] = 0.0f;
        r.cutHold[j] = 0.0f;
        r.armedTimer[j] = 0.0f;
        r.stableTime[j] = 0.0f;
        r.score[j] = 0.0f;
        // The verdict is given once: the test of these bins starts over, so a
        // cut that is still releasing cannot stand again on the next hop and
        // double the block every hop.
        t.ringTime[j] = 0.0f;
    }
}

void FeedbackReducer::runCutUnderTest() noexcept
{
    const auto& cfg = config;
    const auto& f = frontEnd;
    auto& c = networkCuts;
    const float hs = hopSeconds;

    if (memoryTimer > 0.0f)
        memoryTimer -= hs;
    if (lockout > 0.0f)
        lockout -= hs;
    if (testBin < 1 || testBin + 1 >= numBins)
        testBin = -1;

    if (testBin >= 0)
    {
        const int bin = testBin;
        const float m = near3(bin);
        auto proven = [&] {
            memoryTimer = cfg.proofMemorySec;
            backoff = 1.0f;
            c.testTime[bin] = 0.0f;
            testBin = -1;
            probing = 0;
        };
        if (probing == 0 && (cfg.proofMode == 1 || cfg.proofMode == 2))
        {
            c.testTime[bin] += hs;
            if (c.testTime[bin] >= cfg.proofMs / 1000.0f)
            {
                const float drop = c.testStartDb[bin] - m;
                const float net = drop - (c.testStartTotalDb[bin] - f.totalLevelDb);
                if (drop < cfg.proofDb || net < cfg.proofDb)
                    releaseSlot(bin);
                else if (cfg.proofMode == 1)
                    proven();
                else
                {
                    // The release probe: withdraw the cut and see whether the peak comes back.
                    probing = 1;
                    probeTime = 0.0f;
                    probeStartDb = m;
                    probeStartTotalDb = f.totalLevelDb;
                    c.trigCutHold[bin] = 0.0f;
                    c.released[bin] = 1.0f;
                }
            }
        }
        else if (probing != 0)
        {
            probeTime += hs;
            const float rise = m - probeStartDb;
            if (rise >= cfg.proofDb && rise - (f.totalLevelDb - probeStartTotalDb) >= cfg.proofDb)
                proven();
            else if (probeTime >= 0.3f)
                releaseSlot(bin);
        }
    }

    if (cfg.proofMode == 3)
        runLockInTests();
}

void FeedbackReducer::startLockInTest(int k) noexcept
{
    auto& l = lockIn;
    l.lockInTime[k] = 1e-6f;
    l.lockInSin[k] = 0.0f;
    l.lockInCos[k] = 0.0f;
    l.lockInCount[k] = 0.0f;
    l.lockInUpperSin[k] = 0.0f;
    l.lockInUpperCos[k] = 0.0f;
    l.lockInMeanDb[k] = near3(k);
    l.lockInUpperMeanDb[k] = k + 7 < numBins ? std::max({ level(k + 5), level(k + 6), level(k + 7) }) : emptyDb;
    ++lockInTests;
}

void FeedbackReducer::runLockInTests() noexcept
{
    const auto& cfg = config;
    auto& l = lockIn;
    auto& c = networkCuts;
    const float hs = hopSeconds;
    constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;

    // In this mode the proof memory runs at twice real time.
    if (memoryTimer > 0.0f)
        memoryTimer -= hs;
    for (int k = 1; k <= numBins - 2; ++k)
    {
        if (c.testBlock[k] > 0.0f)
            c.testBlock[k] -= hs;
        if (l.lockInMemory[k] > 0.0f)
            l.lockInMemory[k] -= hs;
    }

    for (int k = 1; k <= numBins - 2 && lockInTests > 0; ++k)
    {
        if (!(l.lockInTime[k] > 0.0f))
            continue;

        // Correlate the bin's level with the modulation the gain puts on it.
        const float phi = twoPi * cfg.lockInHz * l.lockInTime[k];
        const float s = std::sin(phi);
        const float co = std::cos(phi);
        const float m = near3(k);
        l.lockInMeanDb[k] += 0.05f * (m - l.lockInMeanDb[k]);
        const float e = m - l.lockInMeanDb[k];
        l.lockInSin[k] += s * e;
        l.lockInCos[k] += co * e;
        l.lockInCount[k] += 1.0f;
        if (k + 7 < numBins)
        {
            const float u = std::max({ level(k + 5), level(k + 6), level(k + 7) });
            l.lockInUpperMeanDb[k] += 0.05f * (u - l.lockInUpperMeanDb[k]);
            const float eu = u - l.lockInUpperMeanDb[k];
            l.lockInUpperSin[k] += s * eu;
            l.lockInUpperCos[k] += co * eu;
        }

        l.lockInTime[k] += hs;
        if (l.lockInTime[k] >= cfg.lockInMs / 1000.0f)
        {
            const float n = std::max(1.0f, l.lockInCount[k]);
            const float amplitude = 2.0f * std::sqrt(l.lockInSin[k] * l.lockInSin[k] + l.lockInCos[k] * l.lockInCos[k]) / n;
            const float upper = 2.0f
                                * std::sqrt(l.lockInUpperSin[k] * l.lockInUpperSin[k]
                                            + l.lockInUpperCos[k] * l.lockInUpperCos[k])
                                / n;
            if (amplitude < cfg.lockInMinDb || (cfg.lockInRatio > 0.0f && amplitude < cfg.lockInRatio * upper))
                c.testBlock[k] = 2.0f;
            else
            {
                // The modulation came back through the loop.
                c.trigCutDb[k] = std::max(cfg.trigDepthDb, c.trigCutDb[k]);
                c.trigCutHold[k] = cfg.trigHoldMs / 1000.0f;
                memoryTimer = cfg.proofMemorySec;
                for (int j = std::max(1, k - 2); j <= std::min(numBins - 2, k + 2); ++j)
                    l.lockInMemory[j] = cfg.lockInMemorySec;
            }
            l.lockInTime[k] = 0.0f;
            --lockInTests;
        }
    }
}

void FeedbackReducer::releaseNetworkCuts() noexcept
{
    const auto& cfg = config;
    const auto& f = frontEnd;
    auto& c = networkCuts;
    const float hs = hopSeconds;

    // Every bin's test and release touch that bin alone, so the tests of all
    // bins may run before the releases: the timers in a vector pass, the rare
    // bins with a test running one by one.
    if (cfg.binTestMode != 0 && numBins > 2)
    {
        ageBinTestTimers({ c.testBlock.data(), c.testBackoff.data() }, hs, 0.25f * hs, 1, numBins - 1);
        for (int k = 1; k < numBins - 1; ++k)
        {
            if (!(c.testTime[k] > 0.0f))
                continue;
            c.testTime[k] += hs;
            if (c.testTime[k] >= cfg.proofMs / 1000.0f)
            {
                const float drop = c.testStartDb[k] - near3(k);
                bool failed = drop < cfg.proofDb;
                if (cfg.proofMode == 2 && drop - (c.testStartTotalDb[k] - f.totalLevelDb) < cfg.proofDb)
                    failed = true;
                if (failed)
                {
                    c.trigCutHold[k] = 0.0f;
                    c.released[k] = 1.0f;
                    c.testBlock[k] = c.testBackoff[k];
                    c.testBackoff[k] = std::min(4.0f, 2.0f * c.testBackoff[k]);
                }
                c.testTime[k] = 0.0f;
            }
        }
    }

    maxTrigCutDb = releaseTriggerCuts({ c.trigCutDb.data(), c.trigCutHold.data(), c.released.data() }, hs,
                                      300.0f * hs, cfg.trigReleaseDbPerSec * hs, numBins);
}
} // namespace quillane
