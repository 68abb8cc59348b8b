#include "mask/MaskModel.h"

#include "mask/MaskScramble.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quillane
{
namespace
{
void* allocateAligned(std::size_t bytes) noexcept
{
    return ::operator new(bytes, std::align_val_t { maskBufferAlignmentBytes }, std::nothrow);
}

void releaseAligned(void* block) noexcept
{
    ::operator delete(block, std::align_val_t { maskBufferAlignmentBytes });
}

// Unscrambles count words of the stored table, starting at word firstWord,
// into destination.
void unscramble(const std::byte* storedTable, std::size_t firstWord, std::size_t count, std::uint64_t seed,
                float* destination) noexcept
{
    constexpr std::size_t chunk = 256;
    std::uint32_t words[chunk];
    for (std::size_t done = 0; done < count; done += chunk)
    {
        const std::size_t n = std::min(chunk, count - done);
        std::memcpy(words, storedTable + (firstWord + done) * sizeof(std::uint32_t), n * sizeof(std::uint32_t));
        maskScrambleWords(words, n, seed, firstWord + done);
        std::memcpy(destination + done, words, n * sizeof(std::uint32_t));
    }
}

// destination (columns x rows) := transpose of source (rows x columns), in
// tiles so that both sides stay in cache.
void transpose(const float* source, std::size_t rows, std::size_t columns, float* destination) noexcept
{
    constexpr std::size_t tile = 32;
    for (std::size_t r0 = 0; r0 < rows; r0 += tile)
    {
        const std::size_t r1 = std::min(rows, r0 + tile);
        for (std::size_t c0 = 0; c0 < columns; c0 += tile)
        {
            const std::size_t c1 = std::min(columns, c0 + tile);
            for (std::size_t r = r0; r < r1; ++r)
                for (std::size_t c = c0; c < c1; ++c)
                    destination[c * rows + r] = source[r * columns + c];
        }
    }
}
// The matrices given the 8-bit form of the integer products. The input layer
// is not among them: its normalised features are unbounded and need a float
// input, so it takes 8-bit weights only when they lie on their grids (the
// input form after these matrices).
constexpr bool isMatrix(MaskTensor tensor) noexcept
{
    return tensor == MaskTensor::gru1InputWeights
           || tensor == MaskTensor::gru1HiddenWeights || tensor == MaskTensor::gru2InputWeights
           || tensor == MaskTensor::gru2HiddenWeights || tensor == MaskTensor::outputWeights;
}

constexpr std::size_t roundUp64(std::size_t bytes) noexcept
{
    return (bytes + 63) / 64 * 64;
}

// One matrix's share of the 8-bit store: tiles, then row scales, offset sums
// and the list of float rows, then room for a fine part (tiles, row scales,
// offset sums), each on a 64-byte boundary. A matrix without a fine part
// never touches that room.
constexpr std::size_t quantisedMatrixBytes(int hiddenSize, MaskTensor tensor) noexcept
{
    const auto shape = maskTensorShape(hiddenSize, tensor);
    return 2 * roundUp64(quantisedTileBytes(shape.rows, shape.columns)) + 5 * roundUp64(shape.rows * sizeof(float));
}

// The input layer's 8-bit form, after the matrices: levels column by
// column, then the row scales.
constexpr std::size_t inputLevelBytes(int hiddenSize) noexcept
{
    const auto shape = maskTensorShape(hiddenSize, MaskTensor::inputWeights);
    return roundUp64(shape.rows * shape.columns) + roundUp64(shape.rows * sizeof(float));
}

constexpr std::size_t quantisedStoreBytes(int hiddenSize) noexcept
{
    std::size_t bytes = inputLevelBytes(hiddenSize);
    for (int t = 0; t < maskTensorCount; ++t)
        if (isMatrix(static_cast<MaskTensor>(t)))
            bytes += quantisedMatrixBytes(hiddenSize, static_cast<MaskTensor>(t));
    return bytes;
}
} // namespace

MaskModelAllocator defaultMaskModelAllocator() noexcept
{
    return { allocateAligned, releaseAligned };
}

MaskModel::MaskModel(int hiddenSize, std::span<const std::byte> storedTable, std::uint64_t scrambleSeed,
                     MaskModelAllocator allocatorToUse) noexcept
    : size(hiddenSize),
      stored(storedTable),
      seed(scrambleSeed),
      allocator(allocatorToUse),
      weightFloats(hiddenSize > 0 ? maskWeightBufferFloats(hiddenSize) : 0),
      transposedFloats(hiddenSize > 0 ? maskTransposedFloats(hiddenSize) : 0),
      quantisedBytes(hiddenSize > 0 ? quantisedStoreBytes(hiddenSize) : 0)
{
}

MaskModel::~MaskModel()
{
    release();
}

bool MaskModel::ensureLoaded() noexcept
{
    if (loaded.load(std::memory_order_acquire))
        return true;

    const std::lock_guard<std::mutex> lock(loadMutex);
    if (loaded.load(std::memory_order_relaxed))
        return true;
    if (!load())
        return false;
    loads.fetch_add(1, std::memory_order_relaxed);
    loaded.store(true, std::memory_order_release);
    return true;
}

bool MaskModel::load() noexcept
{
    clearViews();
    // The kernels work in whole 16-float blocks of hidden units.
    if (size <= 0 || size % static_cast<int>(maskTensorAlignmentFloats) != 0)
        return false;
    if (stored.size() != maskStoredWords(size) * sizeof(std::uint32_t))
        return false;

    weights = static_cast<float*>(allocator.allocate(weightFloats * sizeof(float)));
    if (weights == nullptr)
        return false;

    for (int t = 0; t < maskTensorCount; ++t)
    {
        const auto which = static_cast<MaskTensor>(t);
        const std::size_t length = maskTensorLength(size, which);
        float* destination = weights + maskBufferOffset(size, which);
        unscramble(stored.data(), maskStoredOffset(size, which), length, seed, destination);
        // The padding is never read; keep it defined all the same.
        std::fill(destination + length, destination + maskPaddedLength(length), 0.0f);
        tensors[t] = { destination, length };
    }

    transposedData = static_cast<float*>(allocator.allocate(transposedFloats * sizeof(float)));
    if (transposedData == nullptr)
    {
        allocator.release(weights);
        weights = nullptr;
        clearViews();
        return false;
    }

    for (int c = 0; c < maskTransposedCount; ++c)
    {
        const auto which = static_cast<MaskTransposed>(c);
        const auto sourceTensor = maskTransposedSource(which);
        const auto shape = maskTensorShape(size, sourceTensor);
        float* destination = transposedData + maskTransposedOffset(size, which);
        transpose(tensors[static_cast<std::size_t>(sourceTensor)].data(), shape.rows, shape.columns, destination);
        transposedCopies[c] = { destination, shape.rows * shape.columns };
    }

    quantisedData = static_cast<std::byte*>(allocator.allocate(quantisedBytes));
    if (quantisedData == nullptr)
    {
        allocator.release(transposedData);
        allocator.release(weights);
        transposedData = nullptr;
        weights = nullptr;
        clearViews();
        return false;
    }
    quantise();
    buildSparseForms();
    return true;
}

void MaskModel::buildSparseForms() noexcept
{
    // The six matrices (the five of quantise() and the input layer) whose
    // nonzero weights are few enough for the sparse form to pay.
    auto forEachSparseMatrix = [this](auto visit) {
        for (int t = 0; t < maskTensorCount; ++t)
        {
            const auto which = static_cast<MaskTensor>(t);
            if (!isMatrix(which) && which != MaskTensor::inputWeights)
                continue;
            const auto shape = maskTensorShape(size, which);
            const std::size_t nonzeros = countNonzeroWeights(tensors[t].data(), shape.rows, shape.columns);
            if (sparseFormPays(nonzeros, shape.rows, shape.columns))
                visit(t, shape.rows, shape.columns, nonzeros);
        }
    };
    std::size_t bytes = 0;
    forEachSparseMatrix([&](int, std::size_t rows, std::size_t, std::size_t nonzeros) {
        bytes += sparseMatrixBytes(rows, nonzeros);
    });
    // A dense model has none; without the buffer the products read the
    // 8-bit form, which gives the same gains within its rounding.
    if (bytes == 0)
        return;
    sparseData = static_cast<std::byte*>(allocator.allocate(bytes));
    if (sparseData == nullptr)
        return;
    std::byte* at = sparseData;
    forEachSparseMatrix([&](int t, std::size_t rows, std::size_t columns, std::size_t nonzeros) {
        sparseMatrices[t] = buildSparseMatrix(tensors[t].data(), rows, columns, at);
        at += sparseMatrixBytes(rows, nonzeros);
    });
}

void MaskModel::quantise() noexcept
{
    std::byte* at = quantisedData;
    for (int t = 0; t < maskTensorCount; ++t)
    {
        const auto which = static_cast<MaskTensor>(t);
        if (!isMatrix(which))
            continue;
        const auto shape = maskTensorShape(size, which);
        auto* tiles = reinterpret_cast<std::int8_t*>(at);
        auto* scales = reinterpret_cast<float*>(at + roundUp64(quantisedTileBytes(shape.rows, shape.columns)));
        const std::size_t rowBytes = roundUp64(shape.rows * sizeof(float));
        auto* offsets = reinterpret_cast<std::int32_t*>(reinterpret_cast<std::byte*>(scales) + rowBytes);
        auto* floatRows = reinterpret_cast<std::int32_t*>(reinterpret_cast<std::byte*>(scales) + 2 * rowBytes);
        const std::size_t floatRowCount
            = quantiseMatrix(tensors[t].data(), shape.rows, shape.columns, tiles, scales, offsets, floatRows);
        // Rows in float read four bytes a weight, and one at a time: when
        // more than half the rows need it, the whole matrix stays in float
        // (its view stays empty).
        if (2 * floatRowCount <= shape.rows)
        {
            const auto weightsOfMatrix = tensors[t];
            const bool zero = std::all_of(weightsOfMatrix.begin(), weightsOfMatrix.end(), [](float w) { return w == 0.0f; });
            QuantisedMatrix& matrix = quantisedMatrices[t];
            matrix = { tiles, scales, offsets, shape.rows, shape.columns, floatRows, floatRowCount, zero };
            if (!zero && largestQuantisedRowError(weightsOfMatrix.data(), matrix) > quantisedFineLimit)
            {
                auto* fineTiles = reinterpret_cast<std::int8_t*>(reinterpret_cast<std::byte*>(scales) + 3 * rowBytes);
                auto* fineScales = reinterpret_cast<float*>(reinterpret_cast<std::byte*>(fineTiles)
                                                            + roundUp64(quantisedTileBytes(shape.rows, shape.columns)));
                auto* fineOffsets = reinterpret_cast<std::int32_t*>(reinterpret_cast<std::byte*>(fineScales) + rowBytes);
                quantiseRemainder(weightsOfMatrix.data(), matrix, fineTiles, fineScales, fineOffsets);
                matrix.fineTiles = fineTiles;
                matrix.fineScales = fineScales;
                matrix.fineOffsetSums = fineOffsets;
            }
        }
        at += quantisedMatrixBytes(size, which);
    }
    const auto inputShape = maskTensorShape(size, MaskTensor::inputWeights);
    auto* levels = reinterpret_cast<std::int8_t*>(at);
    auto* scales = reinterpret_cast<float*>(at + roundUp64(inputShape.rows * inputShape.columns));
    if (columnLevelsOnGrid(tensors[static_cast<std::size_t>(MaskTensor::inputWeights)].data(), inputShape.rows,
                           inputShape.columns, levels, scales))
    {
        inputLevels = levels;
        inputScales = scales;
    }
}

void MaskModel::release() noexcept
{
    loaded.store(false, std::memory_order_release);
    clearViews();
    if (sparseData != nullptr)
        allocator.release(sparseData);
    if (quantisedData != nullptr)
        allocator.release(quantisedData);
    if (transposedData != nullptr)
        allocator.release(transposedData);
    if (weights != nullptr)
        allocator.release(weights);
    sparseData = nullptr;
    quantisedData = nullptr;
    transposedData = nullptr;
    weights = nullptr;
}

void MaskModel::clearViews() noexcept
{
    for (auto& view : quantisedMatrices)
        view = {};
    for (auto& view : sparseMatrices)
        view = {};
    for (auto& view : tensors)
        view = {};
    for (auto& view : transposedCopies)
        view = {};
    inputLevels = nullptr;
    inputScales = nullptr;
}

GruLayerWeights MaskModel::gru1() const noexcept
{
    return { tensor(MaskTensor::gru1InputWeights), tensor(MaskTensor::gru1HiddenWeights),
             tensor(MaskTensor::gru1InputBias),    tensor(MaskTensor::gru1HiddenBias),
             transposed(MaskTransposed::gru1InputWeightsT), transposed(MaskTransposed::gru1HiddenWeightsT),
             quantised(MaskTensor::gru1InputWeights), quantised(MaskTensor::gru1HiddenWeights),
             sparse(MaskTensor::gru1InputWeights), sparse(MaskTensor::gru1HiddenWeights) };
}

GruLayerWeights MaskModel::gru2() const noexcept
{
    return { tensor(MaskTensor::gru2InputWeights), tensor(MaskTensor::gru2HiddenWeights),
             tensor(MaskTensor::gru2InputBias),    tensor(MaskTensor::gru2HiddenBias),
             transposed(MaskTransposed::gru2InputWeightsT), transposed(MaskTransposed::gru2HiddenWeightsT),
             quantised(MaskTensor::gru2InputWeights), quantised(MaskTensor::gru2HiddenWeights),
             sparse(MaskTensor::gru2InputWeights), sparse(MaskTensor::gru2HiddenWeights) };
}

namespace
{
MaskModel& processModel(MaskModelKind kind) noexcept
{
    // One array, built on first use: its elements are destroyed in reverse
    // order when the module unloads, so ensemble is released first and live
    // last, the reverse of the order engines load them in.
    static MaskModel models[maskModelKindCount] = {
        { maskModelShape(MaskModelKind::live).hiddenSize, embeddedMaskTable(MaskModelKind::live),
          maskModelShape(MaskModelKind::live).scrambleSeed },
        { maskModelShape(MaskModelKind::refine).hiddenSize, embeddedMaskTable(MaskModelKind::refine),
          maskModelShape(MaskModelKind::refine).scrambleSeed },
        { maskModelShape(MaskModelKind::lookahead).hiddenSize, embeddedMaskTable(MaskModelKind::lookahead),
          maskModelShape(MaskModelKind::lookahead).scrambleSeed },
        { maskModelShape(MaskModelKind::ensemble).hiddenSize, embeddedMaskTable(MaskModelKind::ensemble),
          maskModelShape(MaskModelKind::ensemble).scrambleSeed },
    };
    return models[static_cast<std::size_t>(kind)];
}
} // namespace

const MaskModel* maskModel(MaskModelKind kind) noexcept
{
    MaskModel& model = processModel(kind);
    return model.ensureLoaded() ? &model : nullptr;
}

const MaskModel* liveModel() noexcept { return maskModel(MaskModelKind::live); }
const MaskModel* refineModel() noexcept { return maskModel(MaskModelKind::refine); }
const MaskModel* lookaheadModel() noexcept { return maskModel(MaskModelKind::lookahead); }
const MaskModel* ensembleModel() noexcept { return maskModel(MaskModelKind::ensemble); }
} // namespace quillane
