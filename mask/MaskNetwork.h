#pragma once

// One engine's run state of one mask model: the two GRU hidden states, the
// scratch of a step and a cache of the recurrent products, which the engine
// fills on the hop between two model steps so that no hop carries a whole
// step. Sized once (at engine construction); the audio-thread operations
// never allocate, lock or load.

#include "mask/MaskLayout.h"
#include "mask/MaskModel.h"
#include "mask/MaskPrecision.h"

#include <algorithm>
#include <array>
#include <span>

namespace quillane
{
// The 296 features a model step reads (layout owned by the per-hop analysis).
using MaskFeatures = std::array<float, maskFeatureCount>;
// The 96 gains a model step writes, 0..1 each: output = 32 x group + band.
using MaskGains = std::array<float, maskOutputCount>;

class MaskNetwork
{
public:
    MaskNetwork() noexcept = default;
    ~MaskNetwork();

    MaskNetwork(const MaskNetwork&) = delete;
    MaskNetwork& operator=(const MaskNetwork&) = delete;
    MaskNetwork(MaskNetwork&& other) noexcept;
    MaskNetwork& operator=(MaskNetwork&& other) noexcept;

    // Binds the network to a loaded model for the rest of its life and sizes
    // its vectors (the only allocation): hidden states and scratch 0, no
    // cache. False, leaving the network unbound, when the model is not loaded
    // or the memory cannot be had. Binding again drops the old state.
    bool bind(const MaskModel& model) noexcept;
    bool isBound() const noexcept { return boundModel != nullptr; }
    const MaskModel* model() const noexcept { return boundModel; }
    int hiddenSize() const noexcept { return size; }

    // Audio thread. One model step: normalises the features, runs the dense
    // input layer with tanh, both GRU layers (taking the hidden products from
    // the cache when it is valid) and the output layer with a sigmoid, and
    // writes all 96 gains. Leaves the cache invalid. When a gain or a hidden
    // value turns out non-finite, the network resets itself and writes 1 to
    // every gain (this step leaves the voice untouched), so a bad value never
    // lingers in the state. An unbound network writes 1 to every gain.
    void forward(const MaskFeatures& features, MaskGains& gains) noexcept;

    // Audio thread. When the cache is not valid, computes both layers' hidden
    // products (hidden bias + hidden weights x hidden state) from the present
    // states and marks the cache valid; otherwise does nothing. A step that
    // uses the cache is bit-identical to one that does not.
    void precomputeRecurrent() noexcept;

    // Audio thread. Hidden states to 0, cache invalid; scratch and cache
    // contents stay as they are.
    void reset() noexcept;

    // One GRU layer step on input x (the layer's input length), updating state
    // (H values) in place; gates in the order r, z, n, with
    // n = tanh(x_n + r (W_hn h + b_hn)) and h' = (1 - z) n + z h. The hidden
    // products come from the cache the running step points at, else from the
    // state before this step. Used by forward. The products are in the
    // active mask precision (MaskPrecision.h).
    void gruStep(std::span<const float> x, const GruLayerWeights& layer, std::span<float> state) noexcept;

    bool cacheValid() const noexcept { return cacheIsValid; }
    std::span<const float> dense() const noexcept { return view(denseOffset, 1); }
    std::span<const float> hidden1() const noexcept { return view(hidden1Offset, 1); }
    std::span<const float> hidden2() const noexcept { return view(hidden2Offset, 1); }
    std::span<const float> concat() const noexcept { return view(concatOffset, 2); }
    std::span<const float> recurrentCache1() const noexcept { return view(cache1Offset, 3); }
    std::span<const float> recurrentCache2() const noexcept { return view(cache2Offset, 3); }

private:
    // The vectors live in one 64-byte-aligned block, at these offsets in
    // units of H floats: dense, hidden1, hidden2 (1 each), inputGates,
    // hiddenGates (3 each), concat (2), recurrentCache1, recurrentCache2 (3 each),
    // then the integer sums of an 8-bit product and of its fine part (its
    // longest output each, from sumsOffset) and the 16-bit input of such a
    // product (its longest input, from quantisedInputFloats()).
    static constexpr int denseOffset = 0;
    static constexpr int hidden1Offset = 1;
    static constexpr int hidden2Offset = 2;
    static constexpr int inputGatesOffset = 3;
    static constexpr int hiddenGatesOffset = 6;
    static constexpr int concatOffset = 9;
    static constexpr int cache1Offset = 11;
    static constexpr int cache2Offset = 14;
    static constexpr int sumsOffset = 17;
    static std::size_t quantisedInputFloats(int hiddenSize) noexcept;
    static std::size_t sumsFloats(int hiddenSize) noexcept;
    static std::size_t blockFloats(int hiddenSize) noexcept;

    float* at(int offset) const noexcept
    {
        return block + static_cast<std::size_t>(offset) * static_cast<std::size_t>(size);
    }
    std::span<const float> view(int offset, int units) const noexcept
    {
        if (block == nullptr)
            return {};
        return { at(offset), static_cast<std::size_t>(units) * static_cast<std::size_t>(size) };
    }
    void writeNeutralGains(MaskGains& gains) noexcept { gains.fill(1.0f); }
    bool stateIsFinite(const MaskGains& gains) const noexcept;
    // output (rows) := bias + the matrix x input, in float (from the row-major
    // weights or, when given, their transposed copy) or in the compute form:
    // the nonzero weights of a nearly empty matrix, else 8 bits.
    void product(const float* weights, const float* transposedWeights, const QuantisedMatrix& quantised,
                 const SparseMatrix& sparse, const float* bias, const float* input, int rows, int columns,
                 float* output) noexcept;
    void freeBlock() noexcept;

    const MaskModel* boundModel = nullptr;
    int size = 0;
    float* block = nullptr;
    bool cacheIsValid = false;
    // The cache the layer step now running takes its hidden gates from; set
    // only inside forward.
    const float* stepCache = nullptr;
    // The precision of the step now running; read once per step.
    MaskPrecision stepPrecision = MaskPrecision::float32;
};

// Engine construction: passes the four models' one-time loads in the order
// live, refine, lookahead, ensemble and binds each network right after its
// model. False at the first model or network that fails; the engine must then
// refuse to be created (nothing is thrown).
bool bindMaskNetworks(MaskNetwork& liveNet, MaskNetwork& refineNet, MaskNetwork& lookaheadNet,
                      MaskNetwork& ensembleNet) noexcept;

// Steps the four networks once on zero features (live, refine, lookahead,
// ensemble), discards the gains and resets all four. The first half of the
// priming; see primeMaskNetworks.
void stepMaskNetworksOnSilence(MaskNetwork& liveNet, MaskNetwork& refineNet, MaskNetwork& lookaheadNet,
                               MaskNetwork& ensembleNet) noexcept;

// Engine preparation, once the per-bin vectors are sized: primes the four
// networks on silence, sets every value of netGain to 1 and designs the gain
// filter from that flat curve, through the engine's designGainFir (any
// callable taking std::span<const float>).
template <typename DesignGainFir>
void primeMaskNetworks(MaskNetwork& liveNet, MaskNetwork& refineNet, MaskNetwork& lookaheadNet,
                       MaskNetwork& ensembleNet, std::span<float> netGain, DesignGainFir&& designGainFir)
{
    stepMaskNetworksOnSilence(liveNet, refineNet, lookaheadNet, ensembleNet);
    std::fill(netGain.begin(), netGain.end(), 1.0f);
    designGainFir(std::span<const float>(netGain));
}
} // namespace quillane
