// The ring detector on its own: prepared values, pass cadence, resets, the
// cut curve, the harmonic and background-fall rules, and the input guard.
#include "RingLoopHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillane::ringtest {
namespace {

// Takes a cut as positive decibels, so 10 gives about 0.316 and 0 gives exactly 1.
float dbToGain (float db)
{
    return std::pow (10.0f, -db / 20.0f);
}

// The cast drops any part of a hop, so a run is never longer than the time asked for.
int hops (double seconds)
{
    return static_cast<int> (seconds * hopsPerSecond);
}

// Runs `count` hops of silence straight into the detector.
void silentHops (RingDetector& detector, std::vector<float>& howlGain, int count, float engineActive = 0.5f)
{
    // The spectrum holds two floats per bin and the power one. howlGain must already have room for
    // numBins values, since only its pointer is passed on.
    const std::vector<float> spectrum (static_cast<size_t> (2 * detector.numBins), 0.0f);
    const std::vector<float> power (static_cast<size_t> (detector.numBins), 0.0f);
    for (int i = 0; i < count; ++i)
        detector.processFrame (spectrum.data(), power.data(), engineActive, howlGain.data());
}

// Bin width is fs / fftSize, so the scan's upper bin follows the sample rate: 384 x 46.875 Hz is
// 18000 Hz, and at 44.1 kHz bin 417 lies at about 17959 Hz, the last one below 18000.
TEST (RingDetector, PreparedValues)
{
    struct Case
    {
        double fs;
        int fftSize;
        int hop;
        int numBins;
        int passHops;
        float binHz;
        int lo;
        int hi;
    };
    const Case cases[] = {
        { 48000.0, 1024, 64, 513, 4, 46.875f, 3, 384 },
        { 48000.0, 2048, 64, 1025, 4, 23.4375f, 5, 768 },
        { 44100.0, 1024, 64, 513, 4, 43.066406f, 3, 417 },
        { 96000.0, 2048, 128, 1025, 4, 46.875f, 3, 384 },
        { 192000.0, 4096, 256, 2049, 4, 46.875f, 3, 384 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fs);
        RingDetector detector;
        detector.prepare (c.fs, c.fftSize, c.hop);
        EXPECT_EQ (detector.numBins, c.numBins);
        EXPECT_EQ (detector.passHops, c.passHops);
        EXPECT_NEAR (detector.passSec, c.passHops * c.hop / c.fs, 1e-7);
        EXPECT_FLOAT_EQ (detector.binHz, c.binHz);
        // The coefficient is per hop, not per pass: 64 / 48000 is 1.333 ms, and exp(-1.333 / 15)
        // is about 0.91494.
        EXPECT_NEAR (detector.powerCoef, std::exp (-(c.hop / c.fs) / 0.015), 1e-6);
        EXPECT_EQ (detector.scanLo, c.lo);
        EXPECT_EQ (detector.scanHi, c.hi);
        EXPECT_EQ (detector.bins.deviationRing.size(), static_cast<size_t> (32 * c.numBins));
        EXPECT_EQ (detector.bins.levelHistory.size(), static_cast<size_t> (10 * c.numBins));
        EXPECT_EQ (detector.bins.candidate.size(), static_cast<size_t> (c.numBins + 2));
        EXPECT_EQ (detector.bins.levelHistory.front(), -200.0f);
        EXPECT_FLOAT_EQ (detector.bins.howlHz[10], 10.0f * c.binHz);
    }
    RingDetector detector;
    detector.prepare (48000.0, 1024, 64);
    EXPECT_NEAR (detector.passSec, 0.005333f, 1e-6f);
    EXPECT_NEAR (detector.powerCoef, 0.91494f, 1e-5f);
}

TEST (RingDetector, PassRunsEveryFourthHopAndWritesTheWholeCurve)
{
    RingDetector detector;
    detector.prepare (sampleRate, fftSize, hopSize);
    // Starting from -1 exposes any bin the detector leaves unwritten; the gains must be valid from
    // the first hop, before a pass has run.
    std::vector<float> howlGain (numBins, -1.0f);
    for (int call = 1; call <= 3; ++call)
    {
        silentHops (detector, howlGain, 1);
        EXPECT_EQ (detector.clock, 0.0) << call;
        EXPECT_EQ (detector.passCounter, call);
        for (float g : howlGain)
            ASSERT_EQ (g, 1.0f);
    }
    // The fourth hop completes the pass: the counter wraps to 0, the clock moves on by one passSec
    // and both history rows advance together.
    silentHops (detector, howlGain, 1);
    EXPECT_NEAR (detector.clock, detector.passSec, 1e-9);
    EXPECT_EQ (detector.passCounter, 0);
    EXPECT_EQ (detector.historyRow, 1);
    EXPECT_EQ (detector.ringRow, 1);
}

// A confirmed howl fills the per-bin state first, so that the checks after reset() have something
// to clear.
TEST (RingDetector, ResetKeepsCountsAndConfigurationAndClearsTheRest)
{
    RingStageRunner runner;
    FeedbackLoop loop (40, 1e-3f, 0.2f, 8, true);
    for (int h = 0; h < hops (1.5); ++h)
        loop.step (runner);
    auto& detector = runner.detector;
    ASSERT_EQ (detector.confirmCount, 1);
    // Both values are moved off what the run left, to tell the two kinds of state apart: the
    // broadband gain must return to 1, while the hold time must survive.
    detector.broadbandGain = 0.5f;
    detector.config.ringHoldSec = 7.0f;
    const uint32_t random = detector.randomState;

    detector.reset();
    EXPECT_EQ (detector.confirmCount, 1);
    EXPECT_EQ (detector.config.ringHoldSec, 7.0f);
    EXPECT_EQ (detector.randomState, random);
    EXPECT_EQ (detector.broadbandGain, 1.0f);
    EXPECT_EQ (detector.clock, 0.0);
    EXPECT_EQ (detector.stepBin, -1);
    for (int k = 0; k < numBins; ++k)
    {
        const auto i = static_cast<size_t> (k);
        ASSERT_EQ (detector.bins.cutGain[i], 1.0f);
        ASSERT_EQ (detector.bins.howlDepth[i], 0.0f);
        ASSERT_EQ (detector.bins.ringClass[i], 0);
        ASSERT_EQ (detector.bins.smoothedPower[i], 0.0f);
        // The howl frequency goes back to the bin centre rather than to zero.
        ASSERT_FLOAT_EQ (detector.bins.howlHz[i], static_cast<float> (k) * detector.binHz);
    }
    for (const auto& slot : detector.probes)
        EXPECT_EQ (slot.bin, -1);
    // reset() is not given the gain array, so the runner still holds the old curve until the next
    // hop overwrites it.
    silentHops (detector, runner.howlGain, 1);
    for (float g : runner.howlGain)
        ASSERT_EQ (g, 1.0f);
}

// Sets bin state by hand and runs a single pass, so the curve can be checked without growing a
// howl. A bin next to a howl gets the howl's depth less 6 dB, and where cuts overlap the largest
// one applies.
TEST (RingDetector, CutCurveFromDepths)
{
    RingDetector detector;
    detector.prepare (sampleRate, fftSize, hopSize);
    detector.config.ringOn = 1;
    detector.config.ringReleaseDbPerSec = 0.0f; // keep the unheld test depth still
    std::vector<float> howlGain (numBins, 0.0f);
    auto& bins = detector.bins;
    const auto holdConfirmed = [&] (int k, float depth) {
        bins.ringClass[static_cast<size_t> (k)] = 2;
        bins.howlDepth[static_cast<size_t> (k)] = depth;
        bins.holdTimer[static_cast<size_t> (k)] = 180.0f;
    };
    // Bin 101 lies between the two howls and could take 24 - 6 = 18 dB or 12 - 6 = 6 dB; the table
    // below expects 18.
    holdConfirmed (100, 24.0f);
    holdConfirmed (102, 12.0f);
    bins.ringClass[200] = 2; // released howl with its residual cut left
    bins.residualDepth[200] = 4.0f;
    bins.ringClass[300] = 1; // under test: its depth is not a confirmed cut
    bins.howlDepth[300] = 9.0f;
    bins.testLevel[300] = -200.0f;
    detector.broadbandGain = 0.5f;

    // Four hops make one pass, so the broadband gain recovers once, by 6 x 0.00533 = 0.032 dB,
    // from 0.5 to about 0.5018.
    silentHops (detector, howlGain, 4);
    const float bb = detector.broadbandGain;
    EXPECT_NEAR (bb, 0.5f * std::pow (10.0f, 6.0f * detector.passSec / 20.0f), 1e-6f) << "recovers at 6 dB/s";
    struct Expect
    {
        int bin;
        float cutDb;
    };
    const Expect expected[] = {
        { 98, 0.0f }, { 99, 18.0f }, { 100, 24.0f }, { 101, 18.0f }, // the larger neighbour cut wins
        { 102, 12.0f }, { 103, 6.0f }, { 104, 0.0f },
        { 199, 0.0f }, { 200, 4.0f }, { 0, 0.0f }, { 512, 0.0f },
        { 299, 3.0f }, { 300, 9.0f }, { 301, 3.0f },
    };
    // Broadband gain multiplies the whole curve, so even bins with no cut of their own sit at bb,
    // not at 1.
    for (const auto& e : expected)
        EXPECT_NEAR (howlGain[static_cast<size_t> (e.bin)], dbToGain (e.cutDb) * bb, 1e-5f) << e.bin;
    // The deepest cut is that of bin 100; the broadband reduction of about 6 dB is not added to
    // it.
    EXPECT_FLOAT_EQ (detector.maxConfirmedCut, 24.0f);

    // Residual cut: stays after the howl depth is gone and fades at 0.02 dB/s.
    bins.howlDepth[100] = bins.howlDepth[102] = 0.0f;
    // Freeing bin 300 as well leaves the residual at bin 200 as the only cut, which the
    // maxConfirmedCut check below relies on.
    bins.ringClass[300] = 0;
    bins.howlDepth[300] = 0.0f;
    silentHops (detector, howlGain, 4 * 187); // 187 passes, 0.997 s
    // The fade is 0.02 x 187 x 0.00533, about 0.02 dB, leaving about 3.98 dB. As long as some
    // residual is left the bin stays in class 2.
    EXPECT_NEAR (bins.residualDepth[200], 4.0f - 0.02f * 187 * detector.passSec, 1e-4f);
    EXPECT_EQ (bins.ringClass[200], 2);
    EXPECT_NEAR (detector.maxConfirmedCut, bins.residualDepth[200], 1e-6f) << "residual cuts count for every bin";
    EXPECT_EQ (bins.ringClass[100], 0) << "a confirmed bin with no cut left is free again";
}

TEST (RingDetector, HarmonicPartialsOnlyRingThroughTheirGrowth)
{
    // Two rising partials an octave apart: neither may score above 10.
    RingStageRunner runner;
    ToneOverNoise low (40 * binHz, 1e-4f, 3);
    ToneOverNoise high (80 * binHz, 0.0f, 4);
    float amplitude = 1e-3f;
    const auto& bins = runner.detector.bins;
    float maxScore = 0.0f;
    int firstTestHop = -1;
    for (int h = 0; h < hops (2.0); ++h)
    {
        std::array<float, hopSize> a {}, b {};
        low.fill (a.data(), amplitude);
        high.fill (b.data(), amplitude);
        for (int n = 0; n < hopSize; ++n)
            a[static_cast<size_t> (n)] += b[static_cast<size_t> (n)];
        runner.hop (a.data());
        // The rise is 0.025 dB per hop, or 0.1 dB per four-hop pass, so the 10 dB of growth takes
        // about 100 passes, roughly half a second of the two-second run.
        amplitude *= std::pow (10.0f, 0.025f / 20.0f);
        maxScore = std::max ({ maxScore, bins.ringScore[40], bins.ringScore[80] });
        // Looks only at the first hop where either bin leaves class 0, because the growth figures
        // matter at the moment the test starts.
        if (firstTestHop < 0 && (bins.ringClass[40] != 0 || bins.ringClass[80] != 0))
        {
            firstTestHop = h;
            const size_t k = bins.ringClass[40] != 0 ? 40 : 80;
            EXPECT_EQ (bins.harmonic[k], 1);
            EXPECT_GT (bins.growSum[k], 10.0f) << "a harmonic peak needs a 10 dB rise";
            // With passes of 5.33 ms, 0.15 s means at least 29 passes of growth.
            EXPECT_GE (bins.growPasses[k] * runner.detector.passSec, 0.15f);
        }
    }
    EXPECT_EQ (bins.harmonic[40], 1);
    // The upper bound shows that the score of a harmonic peak is limited; the lower one shows that
    // the peaks were really scored, so the limit was put to use.
    EXPECT_LE (maxScore, 10.0f);
    EXPECT_GT (maxScore, 4.0f);
    EXPECT_GT (firstTestHop, 0);
}

TEST (RingDetector, FallOfTheWholeBackgroundRejectsWithoutBlocking)
{
    // The singer stops: the tone and everything around it fall by 10 dB
    // while the tone is under test. No net fall, so no confirmation; the
    // background fell, so the bins are not blocked.
    RingStageRunner runner;
    // The loop is open, so the trial cut cannot change the tone, and any fall comes from
    // sourceScale alone.
    FeedbackLoop tone (40, 3e-4f, 0.2f, 8, false);
    const auto& bins = runner.detector.bins;
    bool fell = false;
    bool rejected = false;
    for (int h = 0; h < hops (3.0) && ! rejected; ++h)
    {
        tone.step (runner);
        // The fall is triggered once, on the first hop seen under test. That hop has already been
        // generated, so the quieter signal starts with the next one.
        if (! fell && bins.ringClass[40] == 1)
        {
            fell = true;
            tone.sourceScale = dbToGain (10.0f);
        }
        if (bins.ringClass[40] == 3)
        {
            rejected = true;
            // These are read in the hop of the rejection itself, before the timers could count
            // down. Without the background fall, a rejection would leave about 1 s of block on all
            // three bins.
            EXPECT_GT (runner.detector.backgroundFall (40), 3.0f);
            EXPECT_EQ (bins.blockTimer[39], 0.0f);
            EXPECT_EQ (bins.blockTimer[40], 0.0f);
            EXPECT_EQ (bins.blockTimer[41], 0.0f);
        }
    }
    // Both flags must be set, or the checks inside the loop never ran.
    EXPECT_TRUE (fell);
    EXPECT_TRUE (rejected);
    EXPECT_EQ (runner.detector.confirmCount, 0);
}

TEST (RingDetector, ConfirmationsAtNeighbouringBinsCountOneRepeat)
{
    RingStageRunner runner;
    // Short hold, fast release and no residual cut, so the first bin is free
    // again within a second.
    runner.settings.ringHoldSec = 0.05f;
    // At 1000 dB/s a 9 dB cut is gone in 9 ms once the hold ends.
    runner.settings.ringReleaseDbPerSec = 1000.0f;
    runner.settings.ringResidualDepthDb = 0.0f;
    FeedbackLoop first (40, 1e-3f, 0.2f, 8, true);
    for (int h = 0; h < hops (1.5); ++h)
        first.step (runner);
    ASSERT_EQ (runner.detector.confirmCount, 1);
    // Bin 40 has to be free before the second howl starts, so that the next confirmation comes
    // from a new test and not from a bin still held.
    ASSERT_EQ (runner.detector.bins.ringClass[40], 0);
    EXPECT_EQ (runner.detector.repeatCount, 0);

    // A new loop one bin higher, with its own noise seed and a gain history of ones, so nothing
    // carries over from the first loop except the detector's state.
    FeedbackLoop second (41, 1e-3f, 0.2f, 8, true, 9);
    for (int h = 0; h < hops (1.5); ++h)
        second.step (runner);
    EXPECT_EQ (runner.detector.confirmCount, 2);
    EXPECT_EQ (runner.detector.repeatCount, 1);
}

TEST (RingDetector, EngineFullyOffTriggersNothing)
{
    RingStageRunner runner;
    runner.settings.engineActive = 0.0f;
    // Starts at 0.01, so reaching full scale takes 40 dB; at 0.025 dB per hop that is 1600 hops,
    // well inside the three seconds.
    FeedbackLoop loop (40, 1e-2f, 0.2f, 8, true);
    float maxScore = 0.0f;
    for (int h = 0; h < hops (3.0); ++h)
    {
        loop.step (runner);
        maxScore = std::max (maxScore, runner.detector.bins.ringScore[40]);
    }
    // Exact equality holds because step() clamps the amplitude to maxAmplitude.
    EXPECT_EQ (loop.amplitude, loop.maxAmplitude) << "nothing holds the loop";
    EXPECT_EQ (runner.minGain(), 1.0f);
    EXPECT_EQ (runner.detector.bins.ringClass[40], 0);
    EXPECT_GT (maxScore, 24.0f) << "it scores, but no threshold is met";
}

TEST (RingDetector, HugeOrNonFiniteHopIsRefusedAndTrackingRecovers)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The square of 1e25 overflows a float, while the square of 1e14 is 1e28 and still fits, so
    // that hop has to be refused for its size and not for being infinite.
    for (float bad : { 1e25f, 1e14f, nan, inf })
    {
        SCOPED_TRACE (bad);
        RingStageRunner runner;
        // At 0 dB per trip in an open loop the amplitude stays at 0.01, which makes the levels
        // before and after the bad hop comparable.
        FeedbackLoop tone (40, 0.01f, 0.0f, 8, false);
        const auto& bins = runner.detector.bins;
        for (int h = 0; h < hops (0.5); ++h)
            tone.step (runner);
        const float levelBefore = bins.levelDb[40];

        std::array<float, hopSize> huge {};
        huge.fill (bad);
        runner.hop (huge.data());
        for (int h = 0; h < hops (0.3); ++h)
        {
            tone.step (runner);
            for (int k = 0; k < numBins; ++k)
            {
                // Checked after every hop, since a NaN that entered the recursive smoothing would
                // never decay out of it.
                ASSERT_TRUE (std::isfinite (bins.smoothedPower[static_cast<size_t> (k)])) << h;
                ASSERT_EQ (runner.howlGain[static_cast<size_t> (k)], 1.0f) << h;
            }
        }
        // The window held the bad hop for fftSize / hop hops; none was analysed.
        EXPECT_EQ (runner.detector.skippedHops, fftSize / hopSize);
        // The analysed hops after the refusal last about 0.28 s, many times the 15 ms smoothing
        // time, so the level has had time to settle again.
        EXPECT_NEAR (bins.levelDb[40], levelBefore, 1.0f);
        EXPECT_LT (bins.levelDb[200], levelBefore - 40.0f) << "no bin is left deafened";

        // The detector still works: a howl elsewhere is caught and confirmed.
        FeedbackLoop howl (60, 1e-3f, 0.2f, 8, true, 5);
        for (int h = 0; h < hops (2.0); ++h)
            howl.step (runner);
        // A count of exactly 1 also shows that neither the steady tone nor the bad hop was
        // confirmed as a howl earlier.
        EXPECT_EQ (runner.detector.confirmCount, 1);
        EXPECT_EQ (bins.ringClass[60], 2);
    }
}

} // namespace
} // namespace quillane::ringtest
