#pragma once

// The hand-built weights of the four shipped mask models: a classic voice
// mask written into the network's shape. README.md beside this file gives the
// derivation; the constants below are the ones it names.

#include "tools/maskgen/MaskTensorSet.h"

#include <array>

namespace quillane::maskgen
{
// Feature indices read by the construction (band k adds k).
inline constexpr int featureLevelAgainstReverbA = 33;
inline constexpr int featureLevelAgainstNoiseEstimate = 65;
inline constexpr int featureLevelAgainstNoiseFloor = 97;
inline constexpr int featureSuppressionLevel = 129;
inline constexpr int featureLevelAgainstReverbB = 232;

// The law every output group follows, in dB: G = min(0, x) with
// x = suppressionScale x s + relief, s the band's suppression level and the
// relief rising from 0 to reliefMaxDb as the band rises clear of the group's
// interference estimates.
inline constexpr double reliefMaxDb = 50.0;
inline constexpr double reliefCentreDb = 5.25;   // penalty ramp centre
inline constexpr double reliefWidthDb = 5.5;     // penalty ramp width
inline constexpr double reliefSaturation = 3.5;  // how hard one low ratio blocks the relief
inline constexpr double carrierScale = 0.002;    // suppression level carried as tanh(0.002 s)
inline constexpr double passThroughGateBias = -24.0; // update gate bias: z = 4e-11, no memory

struct VoiceMaskLaw
{
    double suppressionScale;                 // 1 for the main models, deeper for the refinement
    double capLogit;                         // output logit where the mask is at rest
    std::array<int, maskOutputGroupCount> kneeUnits; // knee units per group and band
};

VoiceMaskLaw shippedLaw(MaskModelKind kind) noexcept;

// The relief the construction gives for the ratios of one group's estimates
// (all four for group 0, reverberation A and B for group 1, noise estimate and
// floor for group 2), in dB: reliefMaxDb x (1 - tanh(saturation x sum of
// p_i)), p_i = logistic(2 (centre - ratio_i) / width).
double reliefDb(std::span<const double> ratiosDb) noexcept;

// The fitted knee: the output logit is c0 + ln10/20 x + sum_j c_j step_j(x),
// step_j(x) = (1 + tanh((x - mu_j) / w_j)) / 2, mu_j = -a r^j, w_j = -mu_j / 2.
struct KneeFit
{
    int units = 0;
    std::array<double, 8> centres {};
    std::array<double, 8> widths {};
    std::array<double, 8> amplitudes {};
    double offset = 0.0;
    double logit(double x) const noexcept;
};

KneeFit fitKnee(int units, double capLogit);

// The tensors of a shipped model.
MaskTensorSet buildShippedModel(MaskModelKind kind);
} // namespace quillane::maskgen
