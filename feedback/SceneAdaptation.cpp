/*
 * Moves a blend between 0 and 1 by one hop at a time. A probability over the threshold or a
 * running arm timer reloads a hold timer, and that timer sets the target the blend approaches
 * exponentially. The state consists of references, so the caller's own values change even through
 * a const parameter.
 */
#include "feedback/SceneAdaptation.h"

#include "dsp/EngineSettings.h"

#include <cmath>

namespace quillane
{
namespace
{
constexpr float warmupSeconds = 2.5f;
constexpr float riseSeconds = 0.15f;
constexpr float fallSeconds = 2.0f;
} // namespace

bool advanceSceneAdaptation(const SceneAdaptationState& state, float probability, float armTimer,
                            const EngineSettings& settings, float hopSeconds) noexcept
{
    if (settings.sceneAdaptOn == 0)
    {
        state.warmup = 0.0f;
        return false;
    }

    // The classifier's first steps follow a reset of its state: it is heard
    // only once it has seen a few seconds of the bus.
    if (state.warmup < warmupSeconds)
        state.warmup += hopSeconds;
    // During the warm-up the probability counts as 0, but the arm timer can still trigger.
    const float p = state.warmup < warmupSeconds ? 0.0f : probability;

    const bool active = settings.engineActive > 0.0f;
    if (active && (p > settings.sceneTriggerThreshold || armTimer > 0.0f))
        state.triggerTimer = settings.sceneTriggerHoldSec;
    else if (state.triggerTimer > 0.0f)
        state.triggerTimer -= hopSeconds;

    const float target = active && state.triggerTimer > 0.0f ? 1.0f : 0.0f;
    const float previous = state.blend;
    const float tau = target > previous ? riseSeconds : fallSeconds;
    float x = previous + (target - previous) * (1.0f - std::exp(-hopSeconds / tau));
    // The approach alone would not quite arrive, so the last 0.001 is jumped. A blend that is not
    // finite also lands on the target.
    if (std::abs(target - x) < 0.001f || ! std::isfinite(x))
        x = target;
    if (x == previous)
        return false;
    state.blend = x;
    return true;
}
} // namespace quillane
