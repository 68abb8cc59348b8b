#pragma once

#include "feedback/FeedbackReducer.h"

#include <span>

namespace quillane
{
struct ConstantTables;
struct EngineSettings;

// The Ensemble scene classifier: every 32 reducer hops it reads the means of
// the reducer's embedding outputs since its last step (plain and weighted by
// each candidate's level), takes one gated recurrent step of 24 cells and
// leaves the probability that the bus is in a feedback-prone scene in the
// reducer's scene block, where its recurrent state lives too. Its weights are
// the last six views of constant table T2, read in place.
class SceneClassifier
{
public:
    static constexpr int inputCount = 2 * FeedbackReducer::sceneStatCount;
    static constexpr int cellCount = FeedbackReducer::sceneStateCount;
    static constexpr int hopsPerStep = 32;

    struct Weights
    {
        std::span<const float> inputWeights;     // 72 rows x 32: reset, update, candidate gates
        std::span<const float> recurrentWeights; // 72 rows x 24
        std::span<const float> inputBiases;      // 72
        std::span<const float> recurrentBiases;  // 72
        std::span<const float> outputWeights;    // 24
        std::span<const float> outputBias;       // 1
    };

    SceneClassifier() = default;
    explicit SceneClassifier(const Weights& weights) noexcept;
    static SceneClassifier fromTables(const ConstantTables& tables) noexcept;

    bool hasWeights() const noexcept { return valid; }

    // Audio thread. The classifier step: inputs from the embedding sums,
    // which are cleared, then the recurrent step and the probability. An
    // output that is not a finite number clears the state and gives 0.
    void step(FeedbackReducer::SceneBlock& scene) const noexcept;

private:
    Weights w {};
    bool valid = false;
};

// Audio thread, on every hop in which the reducer drive runs its
// configuration steps with the embedding network on: counts the hop (the
// classifier steps on every 32nd), then updates the per-bin scene statistics
// the embedding network reads, from the band-history ratio (null when that
// network does not run) and the reducer's levels and peaks of its last hop.
void runSceneStatistics(FeedbackReducer& reducer, const SceneClassifier& classifier,
                        const float* bandHistoryRatio) noexcept;
} // namespace quillane
