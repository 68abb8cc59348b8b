#pragma once

#include "dsp/EngineSettings.h"

namespace quillane
{
// The raw values of the nine plug-in parameters, as the processor loads them
// from its parameter atomics at the start of a block. Choices and switches
// arrive as their raw floats ("link" is the choice index 0..4, the switches
// 0 or 1); the builder interprets them itself.
struct ParameterValues
{
    float amount = 80.0f; // "Clean", 0..100
    float mode = 0.0f;    // no influence on the record
    float bypass = 0.0f;
    float group = 0.0f; // "Ensemble": above 0.5 selects the Ensemble values
    float link = 0.0f;
    float rustle = 0.0f;
    float mute = 0.0f;     // passed to the engine apart from the record
    float weight = 0.0f;   // passed to the engine apart from the record
    float sgDepth = -24.0f; // passed to the engine apart from the record
};

// Fills every slot of the record from the parameter values: the defaults, then
// the fixed values of Live or Ensemble and the few that follow Clean, Riz
// Ivazov and Automix. Keeps no state and accepts any raw values (Clean is
// clamped to 0..100, a fractional "link" is rounded halves to even).
// switchPending 1 would select the look-ahead values; the processor only ever
// passes 0.
// Audio thread: runs at the start of every block; no allocation, no lock.
void buildEngineSettings(EngineSettings& settings, const ParameterValues& parameters, int switchPending) noexcept;
} // namespace quillane
