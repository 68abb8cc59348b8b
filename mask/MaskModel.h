#pragma once

// One read-only weight set of the voice mask: feature normalisation, a dense
// input layer with tanh, two GRU layers and a dense output layer of 96 units
// with a sigmoid (the arithmetic is in MaskNetwork). The four models exist
// once per process, are loaded on first use and are shared by every engine.

#include "mask/MaskLayout.h"
#include "mask/QuantisedMatrix.h"
#include "mask/SparseMatrix.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace quillane
{
// Where a model's two buffers come from. allocate returns storage aligned to
// 64 bytes, or null; release takes back what allocate gave.
struct MaskModelAllocator
{
    void* (*allocate)(std::size_t bytes) noexcept;
    void (*release)(void* block) noexcept;
};

MaskModelAllocator defaultMaskModelAllocator() noexcept;

// The tensors one GRU layer step reads.
struct GruLayerWeights
{
    std::span<const float> inputWeights;    // 3H x m
    std::span<const float> hiddenWeights;   // 3H x H
    std::span<const float> inputBias;       // 3H
    std::span<const float> hiddenBias;      // 3H
    std::span<const float> inputWeightsT;   // m x 3H
    std::span<const float> hiddenWeightsT;  // H x 3H
    QuantisedMatrix inputQuantised;         // inputWeights in 8 bits
    QuantisedMatrix hiddenQuantised;        // hiddenWeights in 8 bits
    SparseMatrix inputSparse;               // inputWeights' nonzeros, when nearly all are zero
    SparseMatrix hiddenSparse;              // hiddenWeights' nonzeros, the same
};

class MaskModel
{
public:
    // storedTable is the scrambled form: the 14 tensors back to back,
    // maskStoredWords(hiddenSize) little-endian words, XORed with the keystream
    // of scrambleSeed. The table must outlive the model. Nothing is loaded yet.
    MaskModel(int hiddenSize, std::span<const std::byte> storedTable, std::uint64_t scrambleSeed,
              MaskModelAllocator allocator = defaultMaskModelAllocator()) noexcept;
    ~MaskModel();

    MaskModel(const MaskModel&) = delete;
    MaskModel& operator=(const MaskModel&) = delete;

    // The model's one-time initialisation. The first call loads: unscrambles
    // the table into a 64-byte-aligned buffer (every tensor on a 64-byte
    // boundary), writes the five transposed copies and the 8-bit compute form
    // of the six matrices (QuantisedMatrix.h). Later calls return at
    // once. A thread that arrives while another loads waits for that load.
    // When a buffer cannot be had, or the table has the wrong size, the load
    // gives back what it took and the model stays not loaded; the next call
    // tries again. Returns whether the model is loaded. Allocates: never call
    // it on the audio thread.
    bool ensureLoaded() noexcept;
    bool isLoaded() const noexcept { return loaded.load(std::memory_order_acquire); }

    // Frees both buffers; the model counts as not loaded. Runs when the
    // module unloads, and must not race a reader.
    void release() noexcept;

    // Successful loads so far (at most one per process for the shared models).
    int loadCount() const noexcept { return loads.load(std::memory_order_relaxed); }

    int hiddenSize() const noexcept { return size; }

    // Views into the weight buffer; empty while not loaded.
    std::span<const float> tensor(MaskTensor which) const noexcept { return tensors[static_cast<std::size_t>(which)]; }
    std::span<const float> transposed(MaskTransposed which) const noexcept
    {
        return transposedCopies[static_cast<std::size_t>(which)];
    }

    std::span<const float> inputMean() const noexcept { return tensor(MaskTensor::inputMean); }
    std::span<const float> inputStd() const noexcept { return tensor(MaskTensor::inputStd); }
    std::span<const float> inputWeights() const noexcept { return tensor(MaskTensor::inputWeights); }
    std::span<const float> inputBias() const noexcept { return tensor(MaskTensor::inputBias); }
    std::span<const float> outputWeights() const noexcept { return tensor(MaskTensor::outputWeights); }
    std::span<const float> outputBias() const noexcept { return tensor(MaskTensor::outputBias); }
    std::span<const float> inputWeightsT() const noexcept { return transposed(MaskTransposed::inputWeightsT); }
    // The 8-bit form of a matrix tensor: empty for a vector, while not loaded,
    // or when more than half its rows do not hold in 8 bits
    // (quantisedRowErrorLimit; fewer are listed and computed in float).
    const QuantisedMatrix& quantised(MaskTensor which) const noexcept
    {
        return quantisedMatrices[static_cast<std::size_t>(which)];
    }
    // The input layer in 8 bits when its weights lie on their rows' 8-bit
    // grids (trained tables are put there): levels column by column and the
    // row scales (columnLevelsOnGrid); null otherwise, or while not loaded.
    const std::int8_t* inputColumnLevels() const noexcept { return inputLevels; }
    // The nonzero weights of a matrix tensor when nearly all of its weights
    // are zero (sparseFormPays); empty otherwise, or while not loaded. The
    // compute form reads it in place of the 8-bit one.
    const SparseMatrix& sparse(MaskTensor which) const noexcept
    {
        return sparseMatrices[static_cast<std::size_t>(which)];
    }
    const float* inputRowScales() const noexcept { return inputScales; }
    GruLayerWeights gru1() const noexcept;
    GruLayerWeights gru2() const noexcept;

    // The two owned buffers as a whole (the weight buffer with its padding).
    std::span<const float> weightBuffer() const noexcept { return { weights, weights == nullptr ? 0 : weightFloats }; }
    std::span<const float> transposedStorage() const noexcept
    {
        return { transposedData, transposedData == nullptr ? 0 : transposedFloats };
    }

    std::span<const std::byte> quantisedStorage() const noexcept
    {
        return { quantisedData, quantisedData == nullptr ? 0 : quantisedBytes };
    }

private:
    bool load() noexcept;
    void quantise() noexcept;
    void buildSparseForms() noexcept;
    void clearViews() noexcept;

    int size;
    std::span<const std::byte> stored;
    std::uint64_t seed;
    MaskModelAllocator allocator;
    std::size_t weightFloats;
    std::size_t transposedFloats;
    std::size_t quantisedBytes;

    float* weights = nullptr;
    float* transposedData = nullptr;
    std::byte* quantisedData = nullptr;
    std::span<const float> tensors[maskTensorCount] {};
    std::span<const float> transposedCopies[maskTransposedCount] {};
    QuantisedMatrix quantisedMatrices[maskTensorCount] {};
    SparseMatrix sparseMatrices[maskTensorCount] {};
    std::byte* sparseData = nullptr;
    const std::int8_t* inputLevels = nullptr;
    const float* inputScales = nullptr;

    std::mutex loadMutex;
    std::atomic<bool> loaded { false };
    std::atomic<int> loads { 0 };
};

// The process-wide models, in the order an engine passes them: each call runs
// the model's one-time initialisation and returns the loaded model, or null
// when the load failed (it is tried again on the next call). An engine whose
// model is null must not be created. They are released when the module
// unloads, in the reverse order.
const MaskModel* liveModel() noexcept;      // H 384, Live
const MaskModel* refineModel() noexcept;    // H 256, second opinion
const MaskModel* lookaheadModel() noexcept; // H 512, lookahead child only
const MaskModel* ensembleModel() noexcept;  // H 512, Ensemble
const MaskModel* maskModel(MaskModelKind kind) noexcept;

// The stored tables the build embedded into the module.
std::span<const std::byte> embeddedMaskTable(MaskModelKind kind) noexcept;
} // namespace quillane
