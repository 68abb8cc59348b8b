#pragma once

#include "feedback/TriggerNetwork.h"

#include <cmath>
#include <vector>

namespace quillane::test
{
// Trigger networks of the right shape with chosen answers, for tests of what
// the reducer does with a probability: a constant one, or one that follows the
// candidate's prominence, p = sigmoid(slope x prominence + bias).
class FixedTriggerNetwork
{
public:
    static FixedTriggerNetwork constant(float logit) { return FixedTriggerNetwork(0.0f, logit); }
    static FixedTriggerNetwork overProminence(float slope, float bias) { return FixedTriggerNetwork(slope, bias); }

    // The logit whose single-precision sigmoid is exactly `p` (or the nearest).
    static float logitFor(float p)
    {
        float logit = std::log(p / (1.0f - p));
        for (int i = 0; i < 64 && logisticSigmoid(logit) != p; ++i)
            logit = std::nextafter(logit, logisticSigmoid(logit) < p ? 100.0f : -100.0f);
        return logit;
    }

    TriggerNetwork network() const
    {
        return TriggerNetwork({ means, scales, weights1, biases1, weights2, biases2, outputWeights, outputBias });
    }

private:
    FixedTriggerNetwork(float slope, float bias)
        : means(32, 0.0f), scales(32, 1.0f), weights1(48 * 28, 0.0f), biases1(48, 0.0f), weights2(32 * 48, 0.0f),
          biases2(32, 0.0f), outputWeights(32, 0.0f), outputBias(16, 0.0f)
    {
        weights1[1] = 1.0f;  // unit 0 = prominence (feature 1), positive for candidates
        weights2[0] = 1.0f;  // unit 0 of the second layer passes it on
        outputWeights[0] = slope;
        outputBias[0] = bias;
    }

    std::vector<float> means, scales, weights1, biases1, weights2, biases2, outputWeights, outputBias;
};
} // namespace quillane::test
