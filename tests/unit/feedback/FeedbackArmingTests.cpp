/*
 * Steps the feedback arming logic one hop at a time and checks its timers and outputs. An
 * engagement goes in and an allowance comes out, which stays at 1 while an arm timer runs; a
 * separate hold timer is raised by gap lines, ring activity and repeated proofs. Smoothing of the
 * reducer strength is tested on its own. State lives in the caller's variables between hops, so
 * tests set it up before a call and read it back afterwards.
 */
#include "dsp/EngineSettings.h"
#include "feedback/FeedbackArming.h"
#include "feedback/RingDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillane::test
{
namespace
{
// 64 samples at 48 kHz, about 1.33 ms. The timers are in seconds, so this is what one call takes
// off them.
constexpr float hop = 64.0f / 48000.0f;

// The values the settings builder gives both modes.
EngineSettings builtArming()
{
    // Defaults go in first, since a reset after the assignments would wipe them.
    EngineSettings s;
    s.resetToDefaults();
    s.engineActive = 0.5f;
    s.ringOn = 1;
    s.frArmHold = 20.0f;
    s.gapArmExtendsHold = 1;
    s.repeatProofHoldSec = 300.0f;
    s.armHoldTime = 300.0f;
    s.allowEnabled = 1;
    return s;
}

// Keeps the arming state across hops. The call writes back into these fields, which is how a test
// sees the timer restart and the two requests being cleared.
struct Arming
{
    float armTimer = 0.0f;
    bool gapLine = false;
    uint8_t loopRequest = 0;
    FeedbackHold hold;

    float arm(float engagement, const EngineSettings& s)
    {
        return armFeedbackReducer({ armTimer, gapLine, loopRequest }, hold, engagement, s, hop);
    }
};
} // namespace

TEST(FeedbackArming, ArmingReasonsSetTheTimerAndOnlyAGapLineExtendsTheHold)
{
    struct Case
    {
        const char* name;
        float engagement;
        bool gapLine;
        bool loopRequest;
        float armHoldTime;
        float expectedAllow;
        float expectedArmTimer;
        float expectedHold;
    };
    // A broadband step-down to 0.85 is 1.41 dB of cut: engagement 0.91.
    const float stepDown = std::clamp(-20.0f * std::log10(0.85f) - 0.5f, 0.0f, 1.0f);
    // From an engagement of 0.5 upwards the allowance is 1 and the timer takes armHoldTime; 0.49
    // passes through unchanged and leaves the timer at 0. Of the three reasons to arm, only the
    // gap line also raises the hold.
    const Case cases[] = {
        { "howl proof", stepDown, false, false, 300.0f, 1.0f, 300.0f, 0.0f },
        { "half engaged arms", 0.5f, false, false, 300.0f, 1.0f, 300.0f, 0.0f },
        { "below half passes on", 0.49f, false, false, 300.0f, 0.49f, 0.0f, 0.0f },
        { "gap line with no engagement", 0.0f, true, false, 300.0f, 1.0f, 300.0f, 300.0f },
        { "loop-notch proof", 0.0f, false, true, 300.0f, 1.0f, 300.0f, 0.0f },
        { "no arming without a hold time", 0.3f, true, true, 0.0f, 0.3f, 0.0f, 0.0f },
        { "a non-number engages nothing", std::numeric_limits<float>::quiet_NaN(), false, false, 300.0f, 0.0f, 0.0f,
          0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto s = builtArming();
        s.armHoldTime = c.armHoldTime;
        Arming a;
        a.gapLine = c.gapLine;
        a.loopRequest = c.loopRequest ? 1 : 0;
        EXPECT_NEAR(a.arm(c.engagement, s), c.expectedAllow, 1e-6f);
        EXPECT_FLOAT_EQ(a.armTimer, c.expectedArmTimer);
        EXPECT_FLOAT_EQ(a.hold.timer, c.expectedHold);
        // Requests are taken only while arming is in force.
        EXPECT_EQ(a.gapLine, c.gapLine && c.armHoldTime <= 0.0f);
        EXPECT_EQ(a.loopRequest != 0, c.loopRequest && c.armHoldTime <= 0.0f);
    }
    EXPECT_NEAR(stepDown, 0.911f, 1e-3f);

    // Without a repeated-proof hold a gap line gives the feedback hold's own time.
    auto s = builtArming();
    s.repeatProofHoldSec = 0.0f;
    Arming a;
    a.gapLine = true;
    a.arm(0.0f, s);
    // The 20 s is frArmHold from builtArming.
    EXPECT_FLOAT_EQ(a.hold.timer, 20.0f);
}

TEST(FeedbackArming, FullAllowanceLastsTheHoldTimeAfterTheLastArmingHop)
{
    const auto s = builtArming();
    Arming a;
    ASSERT_EQ(a.arm(1.0f, s), 1.0f);
    // About 225000 hops; the 100 extra ones run past the expected end so that the fall back to 0.2
    // is seen as well.
    const int holdHops = static_cast<int>(std::ceil(300.0f / hop));
    int fullHops = 0;
    for (int i = 0; i < holdHops + 100; ++i)
    {
        // 0.2 is below the arming threshold of one half, so these calls never restart the timer
        // and an allowance of 1 can only come from the time still left.
        const float allow = a.arm(0.2f, s);
        if (allow == 1.0f)
            ++fullHops;
        else
            EXPECT_FLOAT_EQ(allow, 0.2f);
    }
    // 300 s of hops, give or take the rounding of a single-precision count-down.
    EXPECT_NEAR(static_cast<float>(fullHops) * hop, 300.0f, 0.2f);

    // A new event restarts the full 300 s.
    Arming b;
    b.arm(1.0f, s);
    // 1000 hops take about 1.33 s off the timer. The arming hop after them must set it back to 300
    // rather than add to what is left.
    for (int i = 0; i < 1000; ++i)
        b.arm(0.0f, s);
    b.arm(0.6f, s);
    EXPECT_FLOAT_EQ(b.armTimer, 300.0f);
}

TEST(FeedbackArming, StrengthFollowsTheMixWithFiftyMillisecondsAndSnaps)
{
    // One time constant.
    float strength = 0.0f;
    // 0.05 s is about 37.5 hops, so the count is rounded. The expected value below uses the
    // rounded count too, instead of the textbook 1 - 1/e.
    const int tauHops = static_cast<int>(std::lround(0.05f / hop));
    for (int i = 0; i < tauHops; ++i)
        strength = smoothReducerStrength(strength, 1.0f, hop);
    EXPECT_NEAR(strength, 1.0f - std::exp(-tauHops * hop / 0.05f), 1e-4f);

    // Falling to 0: within 1e-4 after 0.05 ln 10000 = 0.46 s, then exactly 0.
    strength = 1.0f;
    int hops = 0;
    // The hop limit ends the loop if the strength only creeps towards 0; the time check below then
    // fails instead of the test hanging.
    while (strength != 0.0f && hops < 100000)
    {
        strength = smoothReducerStrength(strength, 0.0f, hop);
        ++hops;
    }
    EXPECT_NEAR(hops * hop, 0.05f * std::log(10000.0f), 2.0f * hop);

    // A strength that is not finite is replaced by the target in one step, because smoothing from
    // it would never recover.
    EXPECT_EQ(smoothReducerStrength(std::numeric_limits<float>::quiet_NaN(), 0.7f, hop), 0.7f);
    EXPECT_EQ(smoothReducerStrength(std::numeric_limits<float>::infinity(), 0.7f, hop), 0.7f);
}

TEST(FeedbackArming, TheFeedbackHoldFollowsRingActivityAndRepeatedProofs)
{
    struct Case
    {
        const char* name;
        int confirmCount;
        int repeatCount;
        float heldDepth;
        float broadband;
        bool ringOn;
        float engineActive;
        float startHold;
        float expectedHold;
    };
    // Activity raises the hold to at least 20 s and a repeated proof to 300 s. A start of 100 s
    // stays exactly 100: the larger value wins and nothing is counted down in that hop. A
    // broadband gain of 0.998, a cut of only 0.017 dB, already counts as activity.
    const Case cases[] = {
        { "quiet: counts down", 0, 0, 0.0f, 1.0f, true, 0.5f, 1.0f, 1.0f - hop },
        { "new loop proof", 1, 0, 0.0f, 1.0f, true, 0.5f, 0.0f, 20.0f },
        { "howl deeper than half a dB", 0, 0, 0.6f, 1.0f, true, 0.5f, 0.0f, 20.0f },
        { "broadband step-down", 0, 0, 0.0f, 0.998f, true, 0.5f, 0.0f, 20.0f },
        { "a longer hold is kept", 1, 0, 0.0f, 1.0f, true, 0.5f, 100.0f, 100.0f },
        { "repeated proof", 1, 1, 0.0f, 1.0f, true, 0.5f, 0.0f, 300.0f },
        { "ring features off", 1, 1, 3.0f, 0.5f, false, 0.5f, 0.0f, 0.0f },
        { "engine off: no activity, repeat still counts", 1, 1, 3.0f, 0.5f, true, 0.0f, 0.0f, 300.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto s = builtArming();
        s.ringOn = c.ringOn ? 1 : 0;
        s.engineActive = c.engineActive;
        RingDetector detector;
        detector.confirmCount = c.confirmCount;
        detector.repeatCount = c.repeatCount;
        detector.heldDepthMax = c.heldDepth;
        detector.broadbandGain = c.broadband;
        FeedbackHold hold;
        hold.timer = c.startHold;
        updateFeedbackHold(hold, detector, s, hop);
        EXPECT_FLOAT_EQ(hold.timer, c.expectedHold);
        // The counts are stored whether or not they raised the hold: with the ring features off it
        // stays at 0, yet both counts are remembered.
        EXPECT_EQ(hold.lastLoopProofCount, c.confirmCount);
        EXPECT_EQ(hold.lastRepeatProofCount, c.repeatCount);
    }
}
} // namespace quillane::test
