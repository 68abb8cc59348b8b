// The detector in a synthetic feedback loop: a howl that the shallow trial cut
// breaks is confirmed and cut; a tone of the source that ignores the cut is
// rejected and its bins blocked.
#include "RingLoopHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace quillane::ringtest {
namespace {

constexpr int toneBin = 40; // 1875 Hz
constexpr int loopDelayHops = 8; // about 10.7 ms round trip
constexpr float loopAboveUnityDb = 0.2f; // per round trip: the howl grows about 19 dB/s

float dbToGain (float db)
{
    return std::pow (10.0f, -db / 20.0f);
}

int hops (double seconds)
{
    return static_cast<int> (seconds * hopsPerSecond);
}

TEST (RingDetectorLoop, HowlAtLoopGainNearOneIsTriedShallowThenConfirmed)
{
    RingStageRunner runner;
    FeedbackLoop loop (toneBin, 1e-3f, loopAboveUnityDb, loopDelayHops, true);
    const auto& bins = runner.detector.bins;
    const auto k = static_cast<size_t> (toneBin);

    std::set<float> trialDepths;
    int testStartHop = -1;
    int confirmHop = -1;
    for (int h = 0; h < hops (3.0); ++h)
    {
        loop.step (runner);
        if (bins.ringClass[k] == 1)
        {
            if (testStartHop < 0)
                testStartHop = h;
            trialDepths.insert (bins.howlDepth[k]);
            // The trial cut is shallow, and it is what the loop sees.
            ASSERT_LE (bins.howlDepth[k], 9.0f);
            ASSERT_NEAR (runner.howlGain[k], dbToGain (bins.howlDepth[k]), 1e-5f);
        }
        if (bins.ringClass[k] == 2 && confirmHop < 0)
            confirmHop = h;
        ASSERT_NE (bins.ringClass[k], 3) << "the loop was rejected at hop " << h;
    }

    ASSERT_GE (testStartHop, 0);
    ASSERT_GE (confirmHop, 0);
    EXPECT_EQ (trialDepths, (std::set<float> { 3.0f, 6.0f, 9.0f }));
    EXPECT_LT (confirmHop - testStartHop, hops (0.25)) << "confirmed within the class-1 time";
    EXPECT_EQ (runner.detector.confirmCount, 1);
    EXPECT_EQ (runner.detector.repeatCount, 0);

    // The shallow cut broke the loop: the howl is gone, and its cut is held.
    EXPECT_EQ (loop.amplitude, loop.floorAmplitude);
    EXPECT_FLOAT_EQ (bins.howlDepth[k], 9.0f);
    EXPECT_GT (bins.holdTimer[k], 170.0f);
    EXPECT_NEAR (runner.howlGain[k], dbToGain (9.0f), 1e-5f);
    EXPECT_NEAR (runner.howlGain[k - 1], dbToGain (3.0f), 1e-5f);
    EXPECT_NEAR (runner.howlGain[k + 1], dbToGain (3.0f), 1e-5f);
    EXPECT_EQ (runner.howlGain[k + 2], 1.0f);
    EXPECT_EQ (runner.detector.broadbandGain, 1.0f);
    EXPECT_FLOAT_EQ (runner.detector.maxConfirmedCut, 9.0f);
    EXPECT_EQ (bins.blockTimer[k], 0.0f);
}

TEST (RingDetectorLoop, ConfirmedHowlThatReturnsIsCutToFullDepthThenSteppedBroadband)
{
    struct Case
    {
        int32_t ringProbeOn;
        float stepRatio; // the stepped test steps 3 dB; the plain step multiplies by 0.8
    };
    for (const Case c : { Case { 1, 0.70795f }, Case { 0, 0.8f } })
    {
        SCOPED_TRACE (c.ringProbeOn);
        RingStageRunner runner;
        runner.settings.ringProbeOn = c.ringProbeOn;
        FeedbackLoop loop (toneBin, 1e-3f, loopAboveUnityDb, loopDelayHops, true);
        const auto& detector = runner.detector;
        const auto k = static_cast<size_t> (toneBin);
        for (int h = 0; h < hops (2.0); ++h)
            loop.step (runner);
        ASSERT_EQ (detector.bins.ringClass[k], 2);

        // The loop gain creeps up (the monitor is turned up at 8 dB/s) until the
        // howl returns under its cut; each return deepens the cut while it rings.
        const float rampDbPerHop = 8.0f / static_cast<float> (hopsPerSecond);
        bool fullDepthSeen = false;
        for (int h = 0; h < hops (2.9); ++h)
        {
            loop.loopDb = std::min (24.5f, loop.loopDb + rampDbPerHop);
            loop.step (runner);
            ASSERT_EQ (detector.bins.ringClass[k], 2);
            if (detector.bins.howlDepth[k] == 24.0f && ! fullDepthSeen)
            {
                fullDepthSeen = true;
                EXPECT_NEAR (runner.howlGain[k], 0.0631f * detector.broadbandGain, 1e-4f);
                EXPECT_NEAR (runner.howlGain[k - 1], 0.1259f * detector.broadbandGain, 1e-4f);
                EXPECT_NEAR (runner.howlGain[k + 1], 0.1259f * detector.broadbandGain, 1e-4f);
                EXPECT_NEAR (runner.howlGain[k + 2], detector.broadbandGain, 1e-6f);
            }
        }
        ASSERT_TRUE (fullDepthSeen);
        EXPECT_EQ (detector.confirmCount, 1) << "a confirmed bin rings again without a new test";
        EXPECT_EQ (detector.broadbandGain, 1.0f) << "the full cut alone holds a loop 24.5 dB above unity";

        // 1 dB above the full cut the howl keeps rising under it: the whole
        // curve is stepped down, and the loop is held below saturation.
        loop.loopDb = 25.0f;
        float lowest = 1.0f;
        int steps = 0;
        for (int h = 0; h < hops (3.0); ++h)
        {
            const float before = detector.broadbandGain;
            loop.step (runner);
            const float after = detector.broadbandGain;
            if (after < before)
            {
                ++steps;
                EXPECT_NEAR (after, std::max (0.25f, before * c.stepRatio), 1e-5f);
            }
            lowest = std::min (lowest, after);
            ASSERT_GE (after, 0.25f);
            ASSERT_LT (loop.amplitude, 0.5f) << "hop " << h;
        }
        EXPECT_GE (steps, 1);
        EXPECT_LE (lowest, c.stepRatio + 1e-4f);
        EXPECT_FLOAT_EQ (detector.bins.howlDepth[k], 24.0f);
    }
}

TEST (RingDetectorLoop, ToneOfTheSourceIsRejectedAndItsBinsBlocked)
{
    RingStageRunner runner;
    FeedbackLoop tone (toneBin, 3e-4f, loopAboveUnityDb, loopDelayHops, false);
    const auto& bins = runner.detector.bins;
    const auto k = static_cast<size_t> (toneBin);

    struct Rejection
    {
        int hop;
        float blockBelow, blockAt, blockAbove;
    };
    std::vector<Rejection> rejections;
    int lastTestStart = -1;
    uint8_t previousClass = 0;
    for (int h = 0; h < hops (4.0); ++h)
    {
        tone.step (runner);
        const uint8_t cls = bins.ringClass[k];
        if (cls == 1 && previousClass != 1)
            lastTestStart = h;
        if (cls == 3 && previousClass != 3)
        {
            rejections.push_back ({ h, bins.blockTimer[k - 1], bins.blockTimer[k], bins.blockTimer[k + 1] });
            // Tried for the class-1 time and no longer.
            EXPECT_NEAR ((h - lastTestStart) / hopsPerSecond, 0.25, 0.011);
        }
        if (bins.blockTimer[k] > 0.0f)
        {
            ASSERT_EQ (bins.ringing[k], 0) << "a blocked bin cannot ring, hop " << h;
        }
        previousClass = cls;
    }

    ASSERT_GE (rejections.size(), 2u);
    EXPECT_EQ (runner.detector.confirmCount, 0);

    // First failure: bins k - 1 .. k + 1 blocked for the starting block time
    // (k + 1 has already counted down once in the same pass).
    const float passSec = runner.detector.passSec;
    EXPECT_FLOAT_EQ (rejections[0].blockBelow, 1.0f);
    EXPECT_FLOAT_EQ (rejections[0].blockAt, 1.0f);
    EXPECT_NEAR (rejections[0].blockAbove, 1.0f - passSec, 1e-5f);
    // The next test waits for the block, then a second failure doubles it
    // (less the quarter-speed shrink of the back-off since the block ran out).
    EXPECT_GE ((rejections[1].hop - rejections[0].hop) / hopsPerSecond, 1.0 + 0.25);
    EXPECT_GT (rejections[1].blockAt, 1.8f);
    EXPECT_LE (rejections[1].blockAt, 2.0f);

    // Rejected cuts fall at 60 dB/s: 9 dB are gone in 0.15 s.
    for (int h = 0; h < hops (0.16); ++h)
        tone.step (runner);
    EXPECT_EQ (bins.howlDepth[k], 0.0f);
}

} // namespace
} // namespace quillane::ringtest
