#include "engine/VoiceEngine.h"

// The engine's two model rebuilds: the minimum-phase gain filter of a gain
// curve (every hop and at the priming) and the reverberation decay model
// (every 16th hop and in the full reset).

namespace quillane
{
void VoiceEngine::designGainFir(std::span<const float> gainCurve) noexcept
{
    quillane::designGainFir(gainDesigner, gainCurve, firTaps, previousFirTaps, firCrossfadePos);
    gainFilterTail.designed(firTaps.data());
}

void VoiceEngine::updateDecayCurve() noexcept
{
    refreshDecayCurveConfig(decayCurveConfig, settings);
    interference.refreshDecayCurve(decayCurveConfig);
}
} // namespace quillane
