#pragma once

#include "engine/VoiceEngine.h"

#include <cstdint>

namespace quillane
{
// What the chunk processor copies from the settings into the two loop-notch
// analysers before every analysis call, so that a settings change takes
// effect in the same block. Fields without a settings source keep their
// constructor values; flags pass as source > 0.5, maxSlots truncated.
// Audio thread: scalar copies only.
void refreshFirstLoopNotchConfig(LoopNotchConfig& config, const EngineSettings& settings) noexcept;
void refreshSecondLoopNotchConfig(LoopNotchConfig& config, const EngineSettings& settings) noexcept;

// The fixed values in which the second analyser's configuration differs from
// the first's construction values (the second watches the low range with a
// few shallow notches that release after seconds). Engine construction.
void setSecondLoopNotchFixedValues(LoopNotchConfig& config) noexcept;

// The key of a notch range, trunc(10 x lowest + 100000 x highest) in single
// precision; a range whose key is not an int32 gives INT32_MIN.
int32_t loopNotchRangeKey(float lowestHz, float highestHz) noexcept;

// Takes a new range only when its key differs from the analyser's: stores the
// key and the edges and recomputes the notch bins.
void refreshLoopNotchRange(LoopNotchAnalyser& analyser, float lowestHz, float highestHz) noexcept;
} // namespace quillane
