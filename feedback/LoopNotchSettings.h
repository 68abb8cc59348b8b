#pragma once

#include "dsp/EngineSettings.h"

namespace quillane
{
class LoopNotchAnalyser;

// The chunk processor's configuration copy before each analysis call: every
// field of the analyser's configuration that has a settings source takes that
// source (switches become 1 when the source is above 0.5, the slot count is
// truncated to an integer), the fixed fields keep their starting values, and
// the notch range is refreshed through the range key. Audio thread; a handful
// of scalar copies, no allocation.

// The first analyser, from the loop* settings.
void refreshLoopNotchConfig(LoopNotchAnalyser& analyser, const EngineSettings& settings) noexcept;

// The second analyser, from the loop2* settings; it also gets its six fixed
// values written every time (no onset evidence, no stepped depths, no trials,
// no refresh depth, and a change score no stability reaches).
void refreshLoopNotch2Config(LoopNotchAnalyser& analyser, const EngineSettings& settings) noexcept;
} // namespace quillane
