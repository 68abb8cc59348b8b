#pragma once

// What the mask sees and what it should have answered: runs the real engine
// over a degraded signal and, on every model step (every second hop after a
// reset), takes the 296 mask features the engine formed, together with the
// ideal band gains measured from the clean signal with the same analysis.

#include "analysis/BandGrid.h"
#include "analysis/SpectrumAnalysis.h"
#include "engine/VoiceEngine.h"
#include "mask/MaskNetwork.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <vector>

namespace quillane::featuredump
{
// One model step: the engine's features and, per band, the gain that would
// turn the degraded band power of the step into the clean one (0..1).
struct MaskTrainingStep
{
    MaskFeatures features {};
    std::array<float, BandGrid::numBands> targets {};
};

// Hops per model step of the mask.
inline constexpr int hopsPerMaskStep = 2;

// sqrt(clean / degraded) clamped to 0..1; a band with no degraded power keeps
// the voice (1), since no gain can change it.
float idealBandGain(double cleanPower, double degradedPower) noexcept;

// Runs engine (prepared; it is fully reset first) over degraded, hop by hop,
// and measures clean and degraded with an analysis of the engine's own size.
// The shorter signal sets the length; a trailing part hop is left out.
std::vector<MaskTrainingStep> dumpPair(VoiceEngine& engine, std::span<const float> clean,
                                       std::span<const float> degraded);

// The file the training reads: "QMFD", uint32 version 1, uint32 feature count,
// uint32 band count, then per sequence a uint32 step count and per step the
// features followed by the targets, all little-endian floats.
void writeDumpHeader(std::ostream& out);
void writeDumpSequence(std::ostream& out, std::span<const MaskTrainingStep> steps);
} // namespace quillane::featuredump
