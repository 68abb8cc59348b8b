#include "engine/VoiceEngine.h"

#include "engine/SettingsPush.h"
#include "link/LinkTable.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace quillane
{
double VoiceEngine::supportedSampleRate(double requested) noexcept
{
    if (! std::isfinite(requested))
        return 48000.0;
    return std::clamp(requested, lowestSampleRate, highestSampleRate);
}

int VoiceEngine::fftSizeForRate(double rate) noexcept
{
    if (rate > 100000.0)
        return 4096;
    if (rate > 50000.0)
        return 2048;
    return 1024;
}

int VoiceEngine::hopSizeForRate(double rate) noexcept
{
    // Halves away from zero; at least one sample, so a hop always completes.
    return std::max(1, static_cast<int>(std::lround(64.0 * rate / 48000.0)));
}

VoiceEngine::VoiceEngine()
{
    baseSettings.resetToDefaults();
    settings.resetToDefaults();
    // The first engine of the process loads the models; later ones find them.
    maskNetworksBound = bindMaskNetworks(liveNet, refineNet, lookaheadNet, ensembleNet);
}

VoiceEngine::~VoiceEngine()
{
    // Peers stop seeing this engine from the moment its slot is free again.
    if (linkSlot >= 0 && linkSlot < linkSlotCount)
    {
        auto& slot = linkTable().slots[linkSlot];
        word(slot.linkGroup).exchange(0);
        word(slot.inUse).exchange(0);
    }
}

void pushEngineSettings(VoiceEngine& engine, const EngineSettings& built) noexcept
{
    pushEngineSettings(engine.settings, engine.baseSettings, engine.fullyOff, engine.sceneBlend, built);
}
} // namespace quillane
