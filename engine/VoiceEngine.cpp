#include "engine/VoiceEngine.h"

#include "engine/SettingsPush.h"

namespace quillane
{
VoiceEngine::VoiceEngine() noexcept
{
    baseSettings.resetToDefaults();
    settings.resetToDefaults();
}

void VoiceEngine::analyseHop() noexcept
{
    // Every stage of the analysis is at rest: the final gain stays at 1.0.
}

float VoiceEngine::allowFactor(float) const noexcept
{
    return 0.0f;
}

void pushEngineSettings(VoiceEngine& engine, const EngineSettings& built) noexcept
{
    pushEngineSettings(engine.settings, engine.baseSettings, engine.fullyOff, engine.sceneBlend, built);
}
} // namespace quillane
