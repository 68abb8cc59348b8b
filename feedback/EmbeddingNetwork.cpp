/*
 * Runs a small two-layer network over weights that it does not own. The constructor checks the
 * table sizes once and stores the verdict, and evaluate relies on that alone before it indexes the
 * spans. The memory behind the views must therefore outlive the object and its copies.
 */
#include "feedback/EmbeddingNetwork.h"

#include "dsp/ConstantTables.h"
#include "feedback/TriggerNetwork.h"

#include <algorithm>

namespace quillane
{
EmbeddingNetwork::EmbeddingNetwork(const Weights& weights) noexcept : w(weights)
{
    // Longer tables are accepted and their surplus is ignored; one short table disables the whole
    // network.
    valid = w.means.size() >= inputCount && w.scales.size() >= inputCount
            && w.weights1.size() >= std::size_t { hiddenCount * inputCount } && w.biases1.size() >= hiddenCount
            && w.weights2.size() >= std::size_t { outputCount * hiddenCount } && w.biases2.size() >= outputCount;
}

EmbeddingNetwork EmbeddingNetwork::fromTables(const ConstantTables& tables) noexcept
{
    return EmbeddingNetwork(Weights {
        tables.view(ConstantView::embeddingMeans),
        tables.view(ConstantView::embeddingScales),
        tables.view(ConstantView::embeddingWeights1),
        tables.view(ConstantView::embeddingBiases1),
        tables.view(ConstantView::embeddingWeights2),
        tables.view(ConstantView::embeddingBiases2),
    });
}

void EmbeddingNetwork::evaluate(const Inputs& inputs, Outputs& outputs) const noexcept
{
    if (!valid)
    {
        outputs.fill(0.0f);
        return;
    }

    float x[inputCount];
    for (int i = 0; i < inputCount; ++i)
        x[i] = std::clamp((inputs[i] - w.means[i]) / w.scales[i], -inputClip, inputClip);

    float h[hiddenCount];
    for (int r = 0; r < hiddenCount; ++r)
    {
        // Weights lie row by row, one row per unit, so unit r starts at r x 36.
        const float* row = w.weights1.data() + r * inputCount;
        float sum = w.biases1[r];
        for (int c = 0; c < inputCount; ++c)
            sum += row[c] * x[c];
        // A NaN sum fails the comparison and becomes 0, so it does not spread to the outputs.
        h[r] = sum > 0.0f ? sum : 0.0f;
    }

    for (int r = 0; r < outputCount; ++r)
    {
        const float* row = w.weights2.data() + r * hiddenCount;
        float sum = w.biases2[r];
        for (int c = 0; c < hiddenCount; ++c)
            sum += row[c] * h[c];
        outputs[r] = logisticSigmoid(sum);
    }
}
} // namespace quillane
