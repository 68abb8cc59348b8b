#pragma once

// Shapes of the voice-mask models: the tensor table, the stored-table and
// buffer sizes derived from the hidden size, and the four shipped models.
// The loader, the network state and the weight generator all size themselves
// from these functions, so they cannot drift apart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillane
{
inline constexpr int maskFeatureCount = 296;
inline constexpr int maskOutputCount = 96;
inline constexpr int maskBandCount = 32;          // outputs per group: output = 32 x group + band
inline constexpr int maskOutputGroupCount = 3;
inline constexpr int maskTensorCount = 14;
inline constexpr int maskTransposedCount = 5;
inline constexpr std::size_t maskTensorAlignmentFloats = 16; // 64 bytes
inline constexpr std::size_t maskBufferAlignmentBytes = 64;

static_assert(maskBandCount * maskOutputGroupCount == maskOutputCount);

// The 14 tensors in storage order. Matrices are row-major, one row per output
// unit; GRU tensors hold the gate blocks r, z, n (rows 0..H-1, H..2H-1, 2H..3H-1).
enum class MaskTensor : int
{
    inputMean,         // 296
    inputStd,          // 296
    inputWeights,      // H x 296
    inputBias,         // H
    gru1InputWeights,  // 3H x H
    gru1HiddenWeights, // 3H x H
    gru1InputBias,     // 3H
    gru1HiddenBias,    // 3H
    gru2InputWeights,  // 3H x H
    gru2HiddenWeights, // 3H x H
    gru2InputBias,     // 3H
    gru2HiddenBias,    // 3H
    outputWeights,     // 96 x 2H (columns 0..H-1 weigh layer 1, H..2H-1 layer 2)
    outputBias         // 96
};

struct MaskTensorShape
{
    std::size_t rows;
    std::size_t columns; // 1 for vectors
};

constexpr MaskTensorShape maskTensorShape(int hiddenSize, MaskTensor tensor) noexcept
{
    const auto h = static_cast<std::size_t>(hiddenSize);
    const auto features = static_cast<std::size_t>(maskFeatureCount);
    switch (tensor)
    {
        case MaskTensor::inputMean:
        case MaskTensor::inputStd: return { features, 1 };
        case MaskTensor::inputWeights: return { h, features };
        case MaskTensor::inputBias: return { h, 1 };
        case MaskTensor::gru1InputWeights:
        case MaskTensor::gru1HiddenWeights:
        case MaskTensor::gru2InputWeights:
        case MaskTensor::gru2HiddenWeights: return { 3 * h, h };
        case MaskTensor::gru1InputBias:
        case MaskTensor::gru1HiddenBias:
        case MaskTensor::gru2InputBias:
        case MaskTensor::gru2HiddenBias: return { 3 * h, 1 };
        case MaskTensor::outputWeights: return { static_cast<std::size_t>(maskOutputCount), 2 * h };
        case MaskTensor::outputBias: return { static_cast<std::size_t>(maskOutputCount), 1 };
    }
    return { 0, 0 };
}

constexpr std::size_t maskTensorLength(int hiddenSize, MaskTensor tensor) noexcept
{
    const auto shape = maskTensorShape(hiddenSize, tensor);
    return shape.rows * shape.columns;
}

constexpr std::size_t maskPaddedLength(std::size_t floats) noexcept
{
    return (floats + maskTensorAlignmentFloats - 1) / maskTensorAlignmentFloats * maskTensorAlignmentFloats;
}

// Offset in words of a tensor inside the stored table (tensors back to back).
constexpr std::size_t maskStoredOffset(int hiddenSize, MaskTensor tensor) noexcept
{
    std::size_t offset = 0;
    for (int t = 0; t < static_cast<int>(tensor); ++t)
        offset += maskTensorLength(hiddenSize, static_cast<MaskTensor>(t));
    return offset;
}

// Offset in floats of a tensor inside the loaded weight buffer (each tensor
// starts on a 64-byte boundary).
constexpr std::size_t maskBufferOffset(int hiddenSize, MaskTensor tensor) noexcept
{
    std::size_t offset = 0;
    for (int t = 0; t < static_cast<int>(tensor); ++t)
        offset += maskPaddedLength(maskTensorLength(hiddenSize, static_cast<MaskTensor>(t)));
    return offset;
}

constexpr std::size_t maskStoredWords(int hiddenSize) noexcept
{
    return maskStoredOffset(hiddenSize, MaskTensor::outputBias) + maskTensorLength(hiddenSize, MaskTensor::outputBias);
}

constexpr std::size_t maskWeightBufferFloats(int hiddenSize) noexcept
{
    return maskBufferOffset(hiddenSize, MaskTensor::outputBias)
         + maskPaddedLength(maskTensorLength(hiddenSize, MaskTensor::outputBias));
}

// The five transposed copies, back to back: inputWeightsT (296 x H), then the
// four GRU matrices (H x 3H each) in the order of the tensor table.
enum class MaskTransposed : int
{
    inputWeightsT,
    gru1InputWeightsT,
    gru1HiddenWeightsT,
    gru2InputWeightsT,
    gru2HiddenWeightsT
};

constexpr MaskTensor maskTransposedSource(MaskTransposed copy) noexcept
{
    switch (copy)
    {
        case MaskTransposed::inputWeightsT: return MaskTensor::inputWeights;
        case MaskTransposed::gru1InputWeightsT: return MaskTensor::gru1InputWeights;
        case MaskTransposed::gru1HiddenWeightsT: return MaskTensor::gru1HiddenWeights;
        case MaskTransposed::gru2InputWeightsT: return MaskTensor::gru2InputWeights;
        case MaskTransposed::gru2HiddenWeightsT: return MaskTensor::gru2HiddenWeights;
    }
    return MaskTensor::inputWeights;
}

constexpr std::size_t maskTransposedOffset(int hiddenSize, MaskTransposed copy) noexcept
{
    const auto h = static_cast<std::size_t>(hiddenSize);
    const std::size_t first = static_cast<std::size_t>(maskFeatureCount) * h;
    if (copy == MaskTransposed::inputWeightsT)
        return 0;
    return first + 3 * h * h * static_cast<std::size_t>(static_cast<int>(copy) - 1);
}

constexpr std::size_t maskTransposedFloats(int hiddenSize) noexcept
{
    const auto h = static_cast<std::size_t>(hiddenSize);
    return 12 * h * h + static_cast<std::size_t>(maskFeatureCount) * h;
}

// The four shipped models. The seed starts the keystream that scrambles the
// model's stored table (see MaskScramble.h); a new set of weights only has to
// be written with the same seed.
enum class MaskModelKind : int
{
    live,
    refine,
    lookahead,
    ensemble
};

inline constexpr int maskModelKindCount = 4;

struct MaskModelShape
{
    std::string_view name;
    int hiddenSize;
    std::uint64_t scrambleSeed;
};

inline constexpr std::array<MaskModelShape, maskModelKindCount> maskModelShapes { {
    { "live", 384, 0x51a7e0c3d2b19f4dull },
    { "refine", 256, 0x8c3f12a96e5d7b01ull },
    { "lookahead", 512, 0x2d94b8e17a06c3f5ull },
    { "ensemble", 512, 0xe6071c5b93fa428dull },
} };

constexpr const MaskModelShape& maskModelShape(MaskModelKind kind) noexcept
{
    return maskModelShapes[static_cast<std::size_t>(kind)];
}

// Figures the rest of the engine and the build rely on.
static_assert(maskStoredWords(384) == 1'962'544);
static_assert(maskStoredWords(256) == 915'376);
static_assert(maskStoredWords(512) == 3'402'928);
static_assert(maskStoredWords(384) == 12 * 384 * 384 + 501 * 384 + 688);
static_assert(maskWeightBufferFloats(384) * sizeof(float) == 7'850'240);
static_assert(maskWeightBufferFloats(256) * sizeof(float) == 3'661'568);
static_assert(maskWeightBufferFloats(512) * sizeof(float) == 13'611'776);
static_assert(maskTransposedFloats(384) == 1'883'136);
static_assert(maskTransposedFloats(256) == 862'208);
static_assert(maskTransposedFloats(512) == 3'297'280);
static_assert((maskStoredWords(384) + maskStoredWords(256) + 2 * maskStoredWords(512)) * sizeof(float) == 38'735'104);
static_assert(maskTransposedOffset(384, MaskTransposed::gru2HiddenWeightsT) == 296 * 384 + 9 * 384 * 384);
} // namespace quillane
