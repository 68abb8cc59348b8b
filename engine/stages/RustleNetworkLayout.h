#pragma once

#include <cstddef>

// Where the Riz Ivazov network's parameters sit in its constant table, in
// floats. The table generator (tools/tables) writes this layout and the stage
// reads it, so both include this header.

namespace quillane::rustle_layout
{
inline constexpr std::size_t features = 140;
inline constexpr std::size_t channels = 96;
inline constexpr std::size_t expanded = 192;
inline constexpr std::size_t layers = 8;
inline constexpr std::size_t taps = 5;
inline constexpr std::size_t bands = 32;
inline constexpr std::size_t outputs = bands + 1; // 32 band logits, then the rustle logit

inline constexpr std::size_t means = 0;
inline constexpr std::size_t deviations = means + features;
inline constexpr std::size_t inputWeights = deviations + features; // channels x features
inline constexpr std::size_t inputBiases = inputWeights + channels * features;
inline constexpr std::size_t firstLayer = inputBiases + channels;

// Within one residual layer.
inline constexpr std::size_t depthwiseWeights = 0; // taps x channels; row t: the frame 4 - t dilation steps back
inline constexpr std::size_t depthwiseBiases = depthwiseWeights + taps * channels;
inline constexpr std::size_t expansionWeights = depthwiseBiases + channels; // expanded x channels
inline constexpr std::size_t expansionBiases = expansionWeights + expanded * channels;
inline constexpr std::size_t projectionWeights = expansionBiases + expanded; // channels x expanded
inline constexpr std::size_t projectionBiases = projectionWeights + channels * expanded;
inline constexpr std::size_t layerFloats = projectionBiases + channels;

inline constexpr std::size_t outputWeights = firstLayer + layers * layerFloats; // outputs x channels
inline constexpr std::size_t outputBiases = outputWeights + outputs * channels;
inline constexpr std::size_t used = outputBiases + outputs;

static_assert(layerFloats == 37728);
static_assert(firstLayer == 13816);
static_assert(used == 318841);

constexpr std::size_t layerOffset(std::size_t layer) noexcept
{
    return firstLayer + layer * layerFloats;
}
} // namespace quillane::rustle_layout
