/*
 * Loads a small recurrent network from a constant table and runs it one pass at a time. A pass is
 * beginPass, addPeer once for each peer, then finishPass: peers are encoded separately and pooled,
 * so their number may vary, and the pools together with the own features update the hidden cells
 * and the score. The cells carry over between passes until reset, which leaves the weights alone.
 * The weights start at 0, so loadWeights has to succeed before the score depends on the features.
 */
#include "analysis/AutomixNetwork.h"

#include "dsp/ConstantTableLayout.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
static_assert(AutomixNetwork::maxWidth == automixMaxWidth && AutomixNetwork::encoderWidth == automixEncoderWidth
              && AutomixNetwork::embeddingWidth == automixEmbeddingWidth);
// Stops the build when the table's layout and the network drift apart; at H = 64 the length is
// 31388 floats.
static_assert(AutomixNetwork::tableLength(automixMaxWidth) == constantTableFloats[6],
              "the Automix table holds a network of the full width");

namespace
{
// Reads a dense layer stored outputs x inputs, then its biases, into an
// input-major array whose rows are rowStride long.
const float* readDense(const float* in, int outputs, int inputs, float* weights, int rowStride, float* biases) noexcept
{
    // The table lists all inputs of one output in turn, while the array keeps all outputs of one
    // input together. In the encoder, the weight of output 1 and input 2 moves from offset 29 to
    // offset 65.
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
    // The stride stays 192 whatever the width, so the weight of gate 1 from input 2 to output 5
    // sits at 2 x 192 + 64 + 5 = 453.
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
    // Written as a negated range test so that a NaN width is refused too.
    if (! (h >= 0.0f && h <= static_cast<float>(maxWidth)) || table[1] != static_cast<float>(encoderWidth)
        || table[2] != static_cast<float>(embeddingWidth))
        return false;
    const int w = static_cast<int>(h);
    // Has to come before the fills below, so that a refused table leaves the loaded weights
    // untouched.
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

namespace
{
// outputs[o] = biases[o] + sum over i of inputs[i] x weights[i * stride + o].
void denseInputMajor(const float* inputs, int inputCount, const float* weights, int stride, const float* biases,
                     int outputCount, float* outputs) noexcept
{
    std::copy_n(biases, outputCount, outputs);
    for (int i = 0; i < inputCount; ++i)
    {
        const float x = inputs[i];
        // A zero input adds nothing, and relu turns negative values into zeros, so whole rows can
        // be skipped.
        if (x == 0.0f)
            continue;
        const float* row = weights + i * stride;
        for (int o = 0; o < outputCount; ++o)
            outputs[o] += x * row[o];
    }
}

void relu(float* values, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        values[i] = std::max(values[i], 0.0f);
}

float sigmoid(float x) noexcept
{
    return 1.0f / (1.0f + std::exp(-x));
}
} // namespace

void AutomixNetwork::beginPass() noexcept
{
    // Zero is a valid start for the maximum because relu leaves no negative embedding.
    poolMax.fill(0.0f);
    poolSum.fill(0.0f);
    poolCount = 0;
}

void AutomixNetwork::addPeer(const std::array<float, peerFeatureCount>& features) noexcept
{
    std::array<float, encoderWidth> hiddenLayer {};
    std::array<float, embeddingWidth> embedding {};
    denseInputMajor(features.data(), peerFeatureCount, encoderWeights.data(), encoderWidth, encoderBiases.data(),
                    encoderWidth, hiddenLayer.data());
    relu(hiddenLayer.data(), encoderWidth);
    denseInputMajor(hiddenLayer.data(), encoderWidth, embeddingWeights.data(), embeddingWidth,
                    embeddingBiases.data(), embeddingWidth, embedding.data());
    relu(embedding.data(), embeddingWidth);
    for (int i = 0; i < embeddingWidth; ++i)
    {
        poolMax[static_cast<std::size_t>(i)] = std::max(poolMax[static_cast<std::size_t>(i)], embedding[static_cast<std::size_t>(i)]);
        poolSum[static_cast<std::size_t>(i)] += embedding[static_cast<std::size_t>(i)];
    }
    ++poolCount;
}

void AutomixNetwork::finishPass(const std::array<float, ownFeatureCount>& ownFeatures) noexcept
{
    // Holds 24 maxima, 24 means and 24 own features, in the order the global weights expect.
    // Without peers the means stay 0, which avoids a division by 0.
    std::array<float, globalInputCount> x {};
    std::copy(poolMax.begin(), poolMax.end(), x.begin());
    if (poolCount > 0)
        for (int i = 0; i < embeddingWidth; ++i)
            x[static_cast<std::size_t>(embeddingWidth + i)] = poolSum[static_cast<std::size_t>(i)] / static_cast<float>(poolCount);
    std::copy(ownFeatures.begin(), ownFeatures.end(), x.begin() + 2 * embeddingWidth);

    const int h = std::clamp(width, 0, maxWidth);
    std::array<float, maxWidth> u {};
    denseInputMajor(x.data(), globalInputCount, globalWeights.data(), maxWidth, globalBiases.data(), h, u.data());
    relu(u.data(), h);

    constexpr int stride = gateCount * maxWidth;
    // Input and recurrent sums stay apart because the reset gate scales only the recurrent part of
    // the candidate, its bias included.
    std::array<float, stride> a {};
    std::array<float, stride> b {};
    for (int g = 0; g < gateCount; ++g)
    {
        std::copy_n(inputBiases.data() + g * maxWidth, h, a.data() + g * maxWidth);
        std::copy_n(recurrentBiases.data() + g * maxWidth, h, b.data() + g * maxWidth);
    }
    // All sums use the previous pass's cells, so this loop must finish before the next one
    // overwrites them.
    for (int i = 0; i < h; ++i)
    {
        const float ui = u[static_cast<std::size_t>(i)];
        const float hi = hidden[static_cast<std::size_t>(i)];
        const float* inRow = inputWeights.data() + i * stride;
        const float* recRow = recurrentWeights.data() + i * stride;
        for (int k = 0; k < stride; ++k)
        {
            a[static_cast<std::size_t>(k)] += ui * inRow[k];
            b[static_cast<std::size_t>(k)] += hi * recRow[k];
        }
    }

    float out = outputBias;
    for (int q = 0; q < h; ++q)
    {
        const auto at = [&](const std::array<float, stride>& v, int g) { return v[static_cast<std::size_t>(g * maxWidth + q)]; };
        const float r = sigmoid(at(a, 0) + at(b, 0));
        const float z = sigmoid(at(a, 1) + at(b, 1));
        const float n = std::tanh(at(a, 2) + r * at(b, 2));
        auto& cell = hidden[static_cast<std::size_t>(q)];
        // z is the share of the old value that is kept: with z 0.9, a cell of 0.5 and a candidate
        // of -1, the new value is 0.35.
        cell = z * cell + (1.0f - z) * n;
        // A cell that went non-finite (weights from a bad table) starts over
        // rather than poisoning every later score.
        if (! std::isfinite(cell))
            cell = 0.0f;
        out += outputWeights[static_cast<std::size_t>(q)] * cell;
    }
    // -9 lies below all score thresholds in decideAutomixGain, so a non-finite result lets the
    // microphone close.
    score = std::isfinite(out) ? out : -9.0f;
}

void AutomixNetwork::reset() noexcept
{
    hidden.fill(0.0f);
    poolMax.fill(0.0f);
    poolSum.fill(0.0f);
    poolCount = 0;
    // The score starts low but the gate starts open at 0 dB with a hold, so the microphone is not
    // cut before the first pass has scored it.
    score = -9.0f;
    networkPhase = 0;
    openHold = openHoldMs / 1000.0f;
    shareFactor = 1.0f;
    gateDb = 0.0f;
    micOpen = 1;
}
} // namespace quillane
