#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quillane
{
// The Automix exchange's small network: a peer encoder (27 -> 32 -> 24, ReLU),
// a global layer (72 -> H, ReLU), a gated recurrent layer of H cells (gates
// reset, update, candidate) and a linear output, H at most 64; with its run
// and gate state. Each engine holds its own copy of the weights, taken from
// the Automix constant table at preparation.
//
// The table holds each dense layer as weights (outputs x inputs) then biases,
// after a header of three sizes (H, 32, 24) stored as floats. Here every
// weight matrix is input-major: row i holds the weights of input i for every
// output, so that each input scales one contiguous row; the arrays are sized
// for H = 64 whatever H is.
class AutomixNetwork
{
public:
    static constexpr int maxWidth = 64;
    static constexpr int peerFeatureCount = 27;
    static constexpr int encoderWidth = 32;
    static constexpr int embeddingWidth = 24;
    static constexpr int ownFeatureCount = 24;
    static constexpr int globalInputCount = 2 * embeddingWidth + ownFeatureCount; // 72
    static constexpr int gateCount = 3;

    // Preparation: checks the header (H <= 64, then 32 and 24) and the table's
    // length, and only then copies every block into the arrays, keeping the
    // table's last value as the output bias. Returns whether it copied; when
    // not, the arrays keep what they held. No allocation.
    bool loadWeights(std::span<const float> table) noexcept;

    // The run and gate state of preparation and of a group change: pools,
    // hidden state and their count 0, score -9 with the network's phase clear,
    // the open hold at its configured time, share 1, gate 0 dB, open.
    void reset() noexcept;

    // One pass of the network, on the hops where its phase says so: clear the
    // pools, encode and pool each peer's features, then the global layer, the
    // recurrent step and the score from the own features. Allocates nothing.
    void beginPass() noexcept;
    void addPeer(const std::array<float, peerFeatureCount>& features) noexcept;
    void finishPass(const std::array<float, ownFeatureCount>& ownFeatures) noexcept;

    // The length of a table whose header reads width H.
    static constexpr std::size_t tableLength(int width) noexcept
    {
        const auto h = static_cast<std::size_t>(width);
        return 3 + (peerFeatureCount + 1) * encoderWidth + (encoderWidth + 1) * embeddingWidth
               + (globalInputCount + 1) * h + 2 * (gateCount * h * h) + 2 * gateCount * h + h + 1;
    }

    // Configuration (construction values).
    float openHoldMs = 300.0f;

    // Weights, input-major. The recurrent layer's rows hold the three gates
    // one after the other, gate g of cell q at g x maxWidth + q.
    int width = 0;
    std::array<float, peerFeatureCount * encoderWidth> encoderWeights {};
    std::array<float, encoderWidth> encoderBiases {};
    std::array<float, encoderWidth * embeddingWidth> embeddingWeights {};
    std::array<float, embeddingWidth> embeddingBiases {};
    std::array<float, globalInputCount * maxWidth> globalWeights {};
    std::array<float, maxWidth> globalBiases {};
    std::array<float, maxWidth * gateCount * maxWidth> inputWeights {};
    std::array<float, maxWidth * gateCount * maxWidth> recurrentWeights {};
    std::array<float, gateCount * maxWidth> inputBiases {};
    std::array<float, gateCount * maxWidth> recurrentBiases {};
    std::array<float, maxWidth> outputWeights {};
    float outputBias = 0.0f;

    // Timing.
    float hopSeconds = 64.0f / 48000.0f;

    // Run state.
    std::array<float, maxWidth> hidden {};
    std::array<float, embeddingWidth> poolMax {};
    std::array<float, embeddingWidth> poolSum {};
    int32_t poolCount = 0;
    float score = -9.0f;
    uint8_t networkPhase = 0;

    // Gate state.
    float openHold = 0.3f;
    float shareFactor = 1.0f;
    float gateDb = 0.0f;
    uint8_t micOpen = 1;
};
} // namespace quillane
