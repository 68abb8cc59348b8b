#pragma once

#include "engine/SettingsBuilder.h"
#include "engine/VoiceEngine.h"

#include <memory>

namespace quillane::test
{
// An engine prepared at a rate with the settings the builder writes (Live, or
// Ensemble), as the processor would hand them over.
inline std::unique_ptr<VoiceEngine> builtEngine(double rate, bool ensemble = false)
{
    auto engine = std::make_unique<VoiceEngine>();
    ParameterValues values;
    values.group = ensemble ? 1.0f : 0.0f;
    EngineSettings built;
    buildEngineSettings(built, values, 0);
    pushEngineSettings(*engine, built);
    engine->prepare(rate);
    return engine;
}

// No stage contributes: the voice term is left out of the total gain and the
// feedback stages are off, so each hop designs the identity filter.
inline std::unique_ptr<VoiceEngine> restingEngine(double rate)
{
    auto engine = std::make_unique<VoiceEngine>();
    engine->settings.finalGainMix = 0.0f;
    engine->settings.engineActive = 0.0f;
    engine->prepare(rate);
    return engine;
}
} // namespace quillane::test
