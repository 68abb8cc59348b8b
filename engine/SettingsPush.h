#pragma once

#include "dsp/EngineSettings.h"

namespace quillane
{
// How a built record reaches an engine. An engine keeps two records: settings,
// which its stages read, and baseSettings, the built values before the
// Ensemble scene blend. The engine passes its own members here; everything
// runs on the audio thread, copies at most two records and never allocates.

// Zeroes the thirteen stage switches of an engine that is fully off: engine
// activity, the Automix number, both loop-notch analysers, the gap lines, the
// cancellers, the reducer mix, the activity clock (with the word after it),
// the high band, the guard stage, the reducer stage and the guard auxiliary
// threshold.
void zeroStageSwitches(EngineSettings& settings) noexcept;

// Rewrites the scene-adapted fields of settings from baseSettings for the
// scene blend: the two noise weights follow the blend; above 0.5 the reducer's
// network candidates are limited to 5 kHz, its detector mode is 0 and nine
// detector fields take the scene block's alternate values, otherwise all of
// these take the base values.
void applySceneRewrite(EngineSettings& settings, const EngineSettings& baseSettings, float sceneBlend) noexcept;

// Copies a built record into an engine: settings = built, then the fully-off
// zeroing when the engine is fully off, then, with scene adaptation on, the
// base copy and the scene rewrite at the engine's current blend (which the push
// does not move). The base copy is taken after the zeroing, so a fully-off
// Ensemble engine keeps zeroed switches in its base as well.
void pushEngineSettings(EngineSettings& settings,
                        EngineSettings& baseSettings,
                        bool fullyOff,
                        float sceneBlend,
                        const EngineSettings& built) noexcept;

// Gives the look-ahead child engine its record from the main engine's
// settings: the child never looks ahead itself and runs no guard stage, and
// its tracker, reducer mix and refinement blend depend on how the look-ahead is
// switched; then the push's fully-off zeroing and scene steps run on the child.
// Used only while the look-ahead is active, which the builder never selects.
void copyChildEngineSettings(EngineSettings& childSettings,
                             EngineSettings& childBaseSettings,
                             bool childFullyOff,
                             float childSceneBlend,
                             const EngineSettings& mainSettings) noexcept;
} // namespace quillane
