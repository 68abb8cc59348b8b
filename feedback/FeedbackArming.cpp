/*
 * Turns ring evidence into two countdowns in seconds, the feedback hold and the arm timer, and
 * smooths the reducer's strength. Both timers are refreshed by evidence and otherwise lose one hop
 * per call, so the functions expect one call per hop. The hold is shared: updateFeedbackHold runs
 * it, and armFeedbackReducer may lengthen it.
 */
#include "feedback/FeedbackArming.h"

#include "dsp/EngineSettings.h"
#include "feedback/RingDetector.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
void updateFeedbackHold(FeedbackHold& hold, const RingDetector& detector, const EngineSettings& settings,
                        float hopSeconds) noexcept
{
    const bool ringOn = settings.ringOn != 0;
    const bool ringActivity = detector.confirmCount != hold.lastLoopProofCount || detector.heldDepthMax > 0.5f
                              || detector.broadbandGain < 0.999f;
    if (ringOn && settings.engineActive > 0.0f && ringActivity)
        hold.timer = std::max(settings.frArmHold, hold.timer);
    else if (hold.timer > 0.0f)
        hold.timer -= hopSeconds;

    if (ringOn && settings.repeatProofHoldSec > 0.0f && detector.repeatCount != hold.lastRepeatProofCount)
        hold.timer = std::max(hold.timer, settings.repeatProofHoldSec);

    // Stored even while the ring detector is switched off, so proofs counted meanwhile do not
    // start a hold when it comes back on.
    hold.lastLoopProofCount = detector.confirmCount;
    hold.lastRepeatProofCount = detector.repeatCount;
}

float smoothReducerStrength(float strength, float frMix, float hopSeconds) noexcept
{
    // With a 10 ms hop the factor is exp(-0.2) = 0.819, so a step from 0 to 1 gives 0.181 after
    // one hop.
    float s = frMix + (strength - frMix) * std::exp(-hopSeconds / 0.05f);
    if (! std::isfinite(s) || std::abs(s - frMix) < 1e-4f)
        s = frMix;
    return s;
}

float armFeedbackReducer(const ReducerArming& arming, FeedbackHold& hold, float engagement, const EngineSettings& settings,
                         float hopSeconds) noexcept
{
    // std::clamp would let a NaN through, hence the separate finite test.
    float allow = std::isfinite(engagement) ? std::clamp(engagement, 0.0f, 1.0f) : 0.0f;
    if (! (settings.armHoldTime > 0.0f))
        return allow;

    if (allow >= 0.5f || arming.gapLineArmed || arming.loopArmRequest != 0)
    {
        // A line that rang through the pauses is no proof of the loop in the
        // detector's sense, so it keeps feedback held as long as a repeated
        // proof would.
        if (arming.gapLineArmed && settings.gapArmExtendsHold != 0)
            hold.timer = std::max(hold.timer,
                                  settings.repeatProofHoldSec > 0.0f ? settings.repeatProofHoldSec : settings.frArmHold);
        arming.armTimer = settings.armHoldTime;
    }
    else if (arming.armTimer > 0.0f)
    {
        arming.armTimer -= hopSeconds;
    }
    arming.gapLineArmed = false;
    arming.loopArmRequest = 0;
    // Tested after the countdown, so the hop on which the timer runs out already gets the plain
    // engagement.
    if (arming.armTimer > 0.0f)
        allow = 1.0f;
    return allow;
}
} // namespace quillane
