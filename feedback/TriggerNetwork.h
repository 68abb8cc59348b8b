#pragma once

#include <array>
#include <span>

namespace quillane
{
struct ConstantTables;

// The feedback reducer's trigger network: 28 features of a candidate peak,
// standardised as (x - mean) / scale without clipping, a dense layer of 48
// units with ReLU, one of 32 with ReLU and one logistic output, the feedback
// probability. The weights are views into constant table T1, read in place.
// Single precision; no allocation.
class TriggerNetwork
{
public:
    static constexpr int inputCount = 28;
    static constexpr int hidden1Count = 48;
    static constexpr int hidden2Count = 32;

    using Features = std::array<float, inputCount>;

    struct Weights
    {
        std::span<const float> means;         // >= 28
        std::span<const float> scales;        // >= 28
        std::span<const float> weights1;      // 48 rows x 28
        std::span<const float> biases1;       // 48
        std::span<const float> weights2;      // 32 rows x 48
        std::span<const float> biases2;       // 32
        std::span<const float> outputWeights; // >= 32
        std::span<const float> outputBias;    // >= 1
    };

    TriggerNetwork() = default;
    explicit TriggerNetwork(const Weights& weights) noexcept;

    // The eight views of T1; a network without weights when the tables failed.
    static TriggerNetwork fromTables(const ConstantTables& tables) noexcept;

    bool hasWeights() const noexcept { return valid; }

    // Audio thread. The feedback probability 0..1; 0 without weights.
    float probability(const Features& features) const noexcept;

private:
    Weights w {};
    bool valid = false;
};

float logisticSigmoid(float x) noexcept;
} // namespace quillane
