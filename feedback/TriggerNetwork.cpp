/*
 * Turns the 28 features of one candidate into a probability with a small dense network whose
 * weights are read in place. The constructor checks the size of every view once and keeps the
 * answer in a flag. The evaluation tests only that flag and then indexes the views unchecked, and
 * because the views own nothing, the tables must outlive the network.
 */
#include "feedback/TriggerNetwork.h"

#include "dsp/ConstantTables.h"

#include <cmath>

namespace quillane
{
// Gives 0.5 at 0; for a very negative x the exponential overflows to infinity and the result is 0.
float logisticSigmoid(float x) noexcept
{
    return 1.0f / (1.0f + std::exp(-x));
}

TriggerNetwork::TriggerNetwork(const Weights& weights) noexcept : w(weights)
{
    // Sizes are minimums: the two matrices need at least 48 * 28 = 1344 and 32 * 48 = 1536 values.
    valid = w.means.size() >= inputCount && w.scales.size() >= inputCount
            && w.weights1.size() >= std::size_t { hidden1Count * inputCount } && w.biases1.size() >= hidden1Count
            && w.weights2.size() >= std::size_t { hidden2Count * hidden1Count } && w.biases2.size() >= hidden2Count
            && w.outputWeights.size() >= hidden2Count && !w.outputBias.empty();
}

TriggerNetwork TriggerNetwork::fromTables(const ConstantTables& tables) noexcept
{
    return TriggerNetwork(Weights {
        tables.view(ConstantView::triggerMeans),
        tables.view(ConstantView::triggerScales),
        tables.view(ConstantView::triggerWeights1),
        tables.view(ConstantView::triggerBiases1),
        tables.view(ConstantView::triggerWeights2),
        tables.view(ConstantView::triggerBiases2),
        tables.view(ConstantView::triggerOutputWeights),
        tables.view(ConstantView::triggerOutputBias),
    });
}

float TriggerNetwork::probability(const Features& features) const noexcept
{
    if (!valid)
        return 0.0f;

    float x[inputCount];
    for (int i = 0; i < inputCount; ++i)
        x[i] = (features[i] - w.means[i]) / w.scales[i];

    float h1[hidden1Count];
    for (int r = 0; r < hidden1Count; ++r)
    {
        const float* row = w.weights1.data() + r * inputCount;
        float sum = w.biases1[r];
        for (int c = 0; c < inputCount; ++c)
            sum += row[c] * x[c];
        h1[r] = sum > 0.0f ? sum : 0.0f;
    }

    // The second layer needs no array of its own, as each unit goes straight into the output sum.
    float out = w.outputBias[0];
    for (int r = 0; r < hidden2Count; ++r)
    {
        const float* row = w.weights2.data() + r * hidden1Count;
        float sum = w.biases2[r];
        for (int c = 0; c < hidden1Count; ++c)
            sum += row[c] * h1[c];
        out += w.outputWeights[r] * (sum > 0.0f ? sum : 0.0f);
    }
    return logisticSigmoid(out);
}
} // namespace quillane
