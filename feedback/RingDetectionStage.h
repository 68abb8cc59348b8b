#pragma once

#include "dsp/EngineSettings.h"
#include "feedback/RingDetectorConfig.h"

namespace quillane {

class RingDetector;

// Copies the detector's configuration out of the settings record, with the
// unit conversions (milliseconds to seconds, switches to bytes), and sets the
// per-hop inputs: the pitch estimate and the voice mask, which the detector
// only sees when maskOn is set and the engine has formed a mask since its last
// reset (maskValid). ringResidualDepthDb and ringHarmonicRangeDb are taken
// only when their sources are 0 or more. Fields without a source keep their
// construction values. Audio thread; word moves only.
void refreshRingDetectorConfig (RingDetectorConfig& config, const EngineSettings& settings, float pitchHz,
                                float pitchClarity, const float* binMask, bool maskValid) noexcept;

// The ring-detection step of the per-hop analysis: refreshes the
// configuration and runs one hop of the detector with the settings'
// engineActive. spectrum: 2 x numBins interleaved floats; powerSpectrum and
// howlGain: numBins floats (howlGain is written completely). Audio thread.
void runRingDetectionStage (RingDetector& detector, const EngineSettings& settings, const float* spectrum,
                            const float* powerSpectrum, float pitchHz, float pitchClarity, const float* binMask,
                            bool maskValid, float* howlGain) noexcept;

} // namespace quillane
