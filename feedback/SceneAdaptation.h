#pragma once

namespace quillane
{
struct EngineSettings;

// The Ensemble scene adaptation: the scene classifier's probability (after a
// 2.5 s warm-up) or a running arm timer holds a trigger for
// sceneTriggerHoldSec; while it holds, the blend rises to 1 with 0.15 s,
// afterwards it falls back with 2 s. The blend raises the noise weights and,
// above one half, switches the reducer's detector block to its scene values
// (applySceneRewrite).

// The engine members it moves.
struct SceneAdaptationState
{
    float& blend;
    float& triggerTimer;
    float& warmup;
};

// Audio thread, first step of a hop. `probability` is the classifier's output
// of the previous step, `armTimer` the value the previous hop left. Returns
// true when the blend changed (a blend that was not a number counts as
// changed), so that the caller rewrites the settings; with sceneAdaptOn 0 only
// the warm-up is cleared and it returns false.
bool advanceSceneAdaptation(const SceneAdaptationState& state, float probability, float armTimer,
                            const EngineSettings& settings, float hopSeconds) noexcept;
} // namespace quillane
