#pragma once

#include <array>
#include <span>

namespace quillane
{
struct ConstantTables;

// The feedback reducer's embedding network: 36 inputs (the trigger network's
// 28 features and eight scene values of the bin), standardised with
// (x - mean) / scale and clipped to -6..6, a dense layer of 32 units with ReLU
// and 16 logistic outputs. Its weights are the first six views of constant
// table T2, read in place; the scene classifier owns the rest of that table.
// Single precision; no allocation.
class EmbeddingNetwork
{
public:
    static constexpr int inputCount = 36;
    static constexpr int hiddenCount = 32;
    static constexpr int outputCount = 16;
    static constexpr float inputClip = 6.0f;

    using Inputs = std::array<float, inputCount>;
    using Outputs = std::array<float, outputCount>;

    struct Weights
    {
        std::span<const float> means;    // >= 36
        std::span<const float> scales;   // >= 36
        std::span<const float> weights1; // 32 rows x 36
        std::span<const float> biases1;  // 32
        std::span<const float> weights2; // 16 rows x 32
        std::span<const float> biases2;  // 16
    };

    EmbeddingNetwork() = default;
    explicit EmbeddingNetwork(const Weights& weights) noexcept;

    static EmbeddingNetwork fromTables(const ConstantTables& tables) noexcept;

    bool hasWeights() const noexcept { return valid; }

    // Audio thread. Writes the 16 outputs (all 0 without weights).
    void evaluate(const Inputs& inputs, Outputs& outputs) const noexcept;

private:
    Weights w {};
    bool valid = false;
};
} // namespace quillane
