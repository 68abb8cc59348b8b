#include "analysis/AutomixNetwork.h"

#include "engine/ConstantTableLayout.h"

#include <algorithm>

namespace quillane
{
static_assert(AutomixNetwork::maxWidth == automixMaxWidth && AutomixNetwork::encoderWidth == automixEncoderWidth
              && AutomixNetwork::embeddingWidth == automixEmbeddingWidth);
static_assert(AutomixNetwork::tableLength(automixMaxWidth) == constantTableFloats[6],
              "the Automix table holds a network of the full width");

namespace
{
// Reads a dense layer stored outputs x inputs, then its biases, into an
// input-major array whose rows are rowStride long.
const float* readDense(const float* in, int outputs, int inputs, float* weights, int rowStride, float* biases) noexcept
{
    for (int o = 0; o < outputs; ++o)
        for (int i = 0; i < inputs; ++i)
            weights[i * rowStride + o] = *in++;
    std::copy_n(in, outputs, biases);
    return in + outputs;
}

// A recurrent weight block of three gates, each H outputs x H inputs, into the
// input-major layout with the gates at a stride of maxWidth.
const float* readGates(const float* in, int width, float* weights) noexcept
{
    constexpr int stride = AutomixNetwork::gateCount * AutomixNetwork::maxWidth;
    for (int g = 0; g < AutomixNetwork::gateCount; ++g)
        for (int o = 0; o < width; ++o)
            for (int i = 0; i < width; ++i)
                weights[i * stride + g * AutomixNetwork::maxWidth + o] = *in++;
    return in;
}

const float* readGateBiases(const float* in, int width, float* biases) noexcept
{
    for (int g = 0; g < AutomixNetwork::gateCount; ++g)
    {
        std::copy_n(in, width, biases + g * AutomixNetwork::maxWidth);
        in += width;
    }
    return in;
}
} // namespace

bool AutomixNetwork::loadWeights(std::span<const float> table) noexcept
{
    if (table.size() < 3)
        return false;
    const float h = table[0];
    if (! (h >= 0.0f && h <= static_cast<float>(maxWidth)) || table[1] != static_cast<float>(encoderWidth)
        || table[2] != static_cast<float>(embeddingWidth))
        return false;
    const int w = static_cast<int>(h);
    if (table.size() < tableLength(w))
        return false;

    // Cells beyond H stay 0, so a narrower network adds nothing there.
    globalWeights.fill(0.0f);
    globalBiases.fill(0.0f);
    inputWeights.fill(0.0f);
    recurrentWeights.fill(0.0f);
    inputBiases.fill(0.0f);
    recurrentBiases.fill(0.0f);
    outputWeights.fill(0.0f);

    width = w;
    const float* in = table.data() + 3;
    in = readDense(in, encoderWidth, peerFeatureCount, encoderWeights.data(), encoderWidth, encoderBiases.data());
    in = readDense(in, embeddingWidth, encoderWidth, embeddingWeights.data(), embeddingWidth, embeddingBiases.data());
    in = readDense(in, w, globalInputCount, globalWeights.data(), maxWidth, globalBiases.data());
    in = readGates(in, w, inputWeights.data());
    in = readGates(in, w, recurrentWeights.data());
    in = readGateBiases(in, w, inputBiases.data());
    in = readGateBiases(in, w, recurrentBiases.data());
    std::copy_n(in, w, outputWeights.data());
    outputBias = table[tableLength(w) - 1];
    return true;
}

void AutomixNetwork::reset() noexcept
{
    hidden.fill(0.0f);
    poolMax.fill(0.0f);
    poolSum.fill(0.0f);
    poolCount = 0;
    score = -9.0f;
    networkPhase = 0;
    openHold = openHoldMs / 1000.0f;
    shareFactor = 1.0f;
    gateDb = 0.0f;
    micOpen = 1;
}
} // namespace quillane
