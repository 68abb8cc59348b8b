/*
 * Turns statistics gathered over several hops into a scene probability with a small gated
 * recurrent network. runSceneStatistics counts the hops; when enough have passed, step averages
 * and clears the sums, updates the recurrent state and writes the probability. The classifier
 * itself holds just views of the weights, while the changing state lives in the reducer's scene
 * block.
 */
#include "feedback/SceneClassifier.h"

#include "dsp/ConstantTables.h"
#include "feedback/FeedbackReducerSceneInputs.h"

#include <algorithm>
#include <cmath>

namespace quillane
{
namespace
{
float sigmoid(float x) noexcept
{
    return 1.0f / (1.0f + std::exp(-x));
}

float dot(const float* row, const float* x, int count) noexcept
{
    float sum = 0.0f;
    for (int i = 0; i < count; ++i)
        sum += row[i] * x[i];
    return sum;
}
} // namespace

SceneClassifier::SceneClassifier(const Weights& weights) noexcept : w(weights)
{
    constexpr std::size_t rows = 3 * cellCount;
    // The sizes are checked once here, so step can index the tables without further tests. The
    // three row blocks belong to the reset gate, the update gate and the candidate, in that order.
    valid = w.inputWeights.size() >= rows * inputCount && w.recurrentWeights.size() >= rows * cellCount
            && w.inputBiases.size() >= rows && w.recurrentBiases.size() >= rows
            && w.outputWeights.size() >= std::size_t { cellCount } && ! w.outputBias.empty();
}

SceneClassifier SceneClassifier::fromTables(const ConstantTables& tables) noexcept
{
    return SceneClassifier(Weights {
        tables.view(ConstantView::sceneInputWeights),
        tables.view(ConstantView::sceneRecurrentWeights),
        tables.view(ConstantView::sceneInputBiases),
        tables.view(ConstantView::sceneRecurrentBiases),
        tables.view(ConstantView::sceneOutputWeights),
        tables.view(ConstantView::sceneOutputBias),
    });
}

void SceneClassifier::step(FeedbackReducer::SceneBlock& s) const noexcept
{
    constexpr int stats = FeedbackReducer::sceneStatCount;
    // The lower bounds keep the divisions defined when nothing was gathered; sums of 0 then give
    // inputs of 0.
    const float count = std::max(static_cast<float>(s.embedCount), 1.0f);
    const float weight = std::max(s.embedLevelWeight, 0.001f);
    float x[inputCount];
    for (int i = 0; i < stats; ++i)
    {
        x[i] = s.embedSum[i] / count;
        x[stats + i] = s.embedLevelSum[i] / weight;
    }
    // Cleared before the validity check, so the sums do not pile up when the weights are unusable.
    s.embedSum.fill(0.0f);
    s.embedLevelSum.fill(0.0f);
    s.embedCount = 0;
    s.embedLevelWeight = 0.0f;

    if (! valid)
    {
        s.sceneProbability = 0.0f;
        return;
    }

    auto& h = s.recurrentState;
    const float* wi = w.inputWeights.data();
    const float* wh = w.recurrentWeights.data();
    const float* bi = w.inputBiases.data();
    const float* bh = w.recurrentBiases.data();
    // The new state is built apart, because the later cells still need the old state of the
    // earlier ones.
    float next[cellCount];
    for (int c = 0; c < cellCount; ++c)
    {
        const int r = c, z = cellCount + c, n = 2 * cellCount + c;
        const float reset = sigmoid(dot(wi + r * inputCount, x, inputCount) + bi[r]
                                    + dot(wh + r * cellCount, h.data(), cellCount) + bh[r]);
        const float update = sigmoid(dot(wi + z * inputCount, x, inputCount) + bi[z]
                                     + dot(wh + z * cellCount, h.data(), cellCount) + bh[z]);
        // The reset gate scales the finished recurrent product together with its bias, not the
        // state before the product; weights are tied to this form.
        const float candidate = std::tanh(dot(wi + n * inputCount, x, inputCount) + bi[n]
                                          + reset * (dot(wh + n * cellCount, h.data(), cellCount) + bh[n]));
        // An update gate near 1 keeps the old state, one near 0 takes the candidate: 0.75 with an
        // old 0.4 and a candidate of 0 gives 0.3.
        next[c] = update * h[c] + (1.0f - update) * candidate;
    }
    std::copy(next, next + cellCount, h.begin());

    const float o = dot(w.outputWeights.data(), h.data(), cellCount) + w.outputBias[0];
    if (std::isfinite(o))
    {
        s.sceneProbability = sigmoid(o);
    }
    else
    {
        // A NaN in the state would feed itself back at the next step, so the state starts again
        // from 0.
        h.fill(0.0f);
        s.sceneProbability = 0.0f;
    }
}

void runSceneStatistics(FeedbackReducer& reducer, const SceneClassifier& classifier,
                        const float* bandHistoryRatio) noexcept
{
    auto& s = reducer.scene;
    // The step runs before this hop's statistics are updated, so it works on the sums the earlier
    // hops left.
    if (++s.classifierHopCounter >= SceneClassifier::hopsPerStep)
    {
        s.classifierHopCounter = 0;
        classifier.step(s);
    }
    updateFeedbackReducerSceneInputs(reducer, bandHistoryRatio);
}
} // namespace quillane
