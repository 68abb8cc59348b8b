/*
 * Runs a recurrent mask model one step at a time inside a single aligned block of floats, which
 * bind allocates and the later calls reuse. A step in forward takes the features through
 * normalisation, a dense layer with tanh, two GRU layers and a sigmoid output layer, and the
 * hidden states stay in the block for the next step. precomputeRecurrent may run between two steps
 * to work out the hidden-state products early; the next forward copies them and drops the cache.
 * The GRU and output products go through product, which picks integer or float arithmetic by a
 * precision read once per step.
 */
#include "mask/MaskNetwork.h"

#include "mask/DenseLayer.h"
#include "mask/MaskKernels.h"
#include "mask/QuantisedProduct.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace quillane
{
MaskNetwork::~MaskNetwork()
{
    freeBlock();
}

MaskNetwork::MaskNetwork(MaskNetwork&& other) noexcept
    : boundModel(std::exchange(other.boundModel, nullptr)),
      size(std::exchange(other.size, 0)),
      block(std::exchange(other.block, nullptr)),
      cacheIsValid(std::exchange(other.cacheIsValid, false))
{
}

MaskNetwork& MaskNetwork::operator=(MaskNetwork&& other) noexcept
{
    // Without this test a self-move would free the block and then take back its own null pointer.
    if (this != &other)
    {
        freeBlock();
        boundModel = std::exchange(other.boundModel, nullptr);
        size = std::exchange(other.size, 0);
        block = std::exchange(other.block, nullptr);
        cacheIsValid = std::exchange(other.cacheIsValid, false);
        // Not taken from the other network: outside a running step the pointer is null, and
        // forward sets it again for each layer.
        stepCache = nullptr;
    }
    return *this;
}

void MaskNetwork::freeBlock() noexcept
{
    // Memory from the aligned new in bind has to go back through the aligned delete with the same
    // alignment.
    if (block != nullptr)
        ::operator delete(block, std::align_val_t { maskBufferAlignmentBytes });
    block = nullptr;
    boundModel = nullptr;
    size = 0;
    cacheIsValid = false;
    stepCache = nullptr;
}

std::size_t MaskNetwork::quantisedInputFloats(int hiddenSize) noexcept
{
    // The two runs of sums are counted in floats because a 32-bit sum and a float are both four
    // bytes.
    const auto h = static_cast<std::size_t>(hiddenSize);
    return static_cast<std::size_t>(sumsOffset) * h + 2 * sumsFloats(hiddenSize);
}

std::size_t MaskNetwork::sumsFloats(int hiddenSize) noexcept
{
    const auto h = static_cast<std::size_t>(hiddenSize);
    // The longest output is either the 96 gains or the 3 H gate values: H = 64 needs max(96, 192)
    // = 192 sums before padding, H = 16 needs 96.
    return maskPaddedLength(std::max(static_cast<std::size_t>(maskOutputCount), 3 * h));
}

std::size_t MaskNetwork::blockFloats(int hiddenSize) noexcept
{
    const auto h = static_cast<std::size_t>(hiddenSize);
    // The 296 features are the longer input until H exceeds 148; from then on the two joined
    // hidden states are.
    const std::size_t longestInput = std::max(static_cast<std::size_t>(maskFeatureCount), 2 * h);
    // 16-bit values and two byte planes: four bytes a value.
    const std::size_t inputFloats = quantisedVectorValues(longestInput);
    return quantisedInputFloats(hiddenSize) + inputFloats;
}

bool MaskNetwork::bind(const MaskModel& model) noexcept
{
    // The old block goes first, so a failed bind leaves even a previously bound network unbound.
    // The model is kept by pointer and has to outlive the binding.
    freeBlock();
    if (!model.isLoaded() || model.hiddenSize() <= 0)
        return false;
    const std::size_t floats = blockFloats(model.hiddenSize());
    // The nothrow form reports lack of memory as null; an exception leaving this noexcept function
    // would end the program.
    void* memory = ::operator new(floats * sizeof(float), std::align_val_t { maskBufferAlignmentBytes }, std::nothrow);
    if (memory == nullptr)
        return false;
    block = static_cast<float*>(memory);
    std::memset(block, 0, floats * sizeof(float));
    boundModel = &model;
    size = model.hiddenSize();
    return true;
}

void MaskNetwork::reset() noexcept
{
    if (block != nullptr)
    {
        std::memset(at(hidden1Offset), 0, static_cast<std::size_t>(size) * sizeof(float));
        std::memset(at(hidden2Offset), 0, static_cast<std::size_t>(size) * sizeof(float));
    }
    // Cached products belong to the states just cleared; with the flag left set, the next step
    // would combine old products with zero states.
    cacheIsValid = false;
}

void MaskNetwork::product(const float* weights, const float* transposedWeights, const QuantisedMatrix& quantised,
                          const float* bias, const float* input, int rows, int columns, float* output) noexcept
{
    // The integer route needs both the int8 precision and a converted matrix; in other cases the
    // float tables are used.
    if (stepPrecision == MaskPrecision::int8 && !quantised.empty())
    {
        // A matrix of zeros (the hand-built tables' recurrent weights) reads
        // nothing; a non-finite input still shows in the state checks.
        if (quantised.zero)
        {
            std::memcpy(output, bias, static_cast<std::size_t>(rows) * sizeof(float));
            return;
        }
        const std::size_t length = quantisedVectorValues(static_cast<std::size_t>(columns));
        // The 16-bit values come first, then the low and the high byte plane. With a length of 96
        // they start at bytes 0, 192 and 288 and end at 384, four bytes a value. This scratch and
        // the sums are shared by every product, so one must finish before the next begins.
        auto* bytes = reinterpret_cast<std::uint8_t*>(block + quantisedInputFloats(size));
        const QuantisedVector values { reinterpret_cast<std::int16_t*>(bytes), bytes + 2 * length, bytes + 3 * length };
        auto* sums = reinterpret_cast<std::int32_t*>(at(sumsOffset));
        // The scale is 0 for an all-zero input, which leaves the bias, and NaN for a non-finite
        // one, which carries through to the outputs and is caught by stateIsFinite.
        const float scale = quantiseVector(input, static_cast<std::size_t>(columns), quantised.inputLevels(), values);
        quantisedProduct(quantised, values, sums);
        if (quantised.hasFinePart())
        {
            // The fine part multiplies the same converted input by the weights' remainders, so the
            // input is converted once for both.
            auto* fineSums = sums + sumsFloats(size);
            quantisedProduct(quantised.finePart(), values, fineSums);
            finishQuantisedProduct(sums, quantised, scale, bias, output, fineSums);
        }
        else
            finishQuantisedProduct(sums, quantised, scale, bias, output);
        // These rows are computed again from the float weights and overwrite what the integer
        // product left in output. They read input after output has been written, so the two must
        // not overlap.
        for (std::size_t i = 0; i < quantised.floatRowCount; ++i)
        {
            const auto r = static_cast<std::size_t>(quantised.floatRows[i]);
            denseLayer(weights + r * static_cast<std::size_t>(columns), bias + r, input, 1, columns, output + r,
                       nullptr);
        }
        return;
    }
    denseLayer(weights, bias, input, rows, columns, output, transposedWeights);
}

void MaskNetwork::gruStep(std::span<const float> x, const GruLayerWeights& layer, std::span<float> state) noexcept
{
    if (block == nullptr)
        return;
    const int h = size;
    const int gates = 3 * h;
    float* inputGates = at(inputGatesOffset);
    float* hiddenGates = at(hiddenGatesOffset);

    product(layer.inputWeights.data(), layer.inputWeightsT.data(), layer.inputQuantised, layer.inputBias.data(),
            x.data(), gates, static_cast<int>(x.size()), inputGates);
    // A set stepCache holds the products of this same state, so a copy replaces the matrix
    // product. Either way the hidden gates are complete before the update overwrites state.
    if (stepCache != nullptr)
        std::memcpy(hiddenGates, stepCache, static_cast<std::size_t>(gates) * sizeof(float));
    else
        product(layer.hiddenWeights.data(), layer.hiddenWeightsT.data(), layer.hiddenQuantised,
                layer.hiddenBias.data(), state.data(), gates, h, hiddenGates);

    maskmath::gatedUpdate(inputGates, hiddenGates, state.data(), static_cast<std::size_t>(h));
}

void MaskNetwork::forward(const MaskFeatures& features, MaskGains& gains) noexcept
{
    if (boundModel == nullptr || !boundModel->isLoaded())
    {
        writeNeutralGains(gains);
        return;
    }
    const MaskModel& m = *boundModel;
    const int h = size;
    // Read once, so that a change made while the step runs cannot mix two arithmetics within it.
    stepPrecision = activeMaskPrecision();

    // The divisor is taken as it stands: the models guarantee it is positive.
    alignas(64) float normalised[maskFeatureCount];
    const float* mean = m.inputMean().data();
    const float* deviation = m.inputStd().data();
    for (int i = 0; i < maskFeatureCount; ++i)
        normalised[i] = (features[static_cast<std::size_t>(i)] - mean[i]) / deviation[i];

    // The input layer's input stays in float: normalised features are not
    // bounded (a feature that hardly moved in training stands many
    // deviations out on a new signal), and one large value would take the
    // 16-bit steps of all the others with it. Its weights come in 8 bits when
    // they lie on their grids, which reads a quarter of the bytes.
    float* dense = at(denseOffset);
    if (stepPrecision == MaskPrecision::int8 && m.inputColumnLevels() != nullptr)
        denseLayerEightBitColumns(m.inputColumnLevels(), m.inputRowScales(), m.inputBias().data(), normalised, h,
                                  maskFeatureCount, dense);
    else
        denseLayer(m.inputWeights().data(), m.inputBias().data(), normalised, h, maskFeatureCount, dense,
                   m.inputWeightsT().data());
    maskmath::tanhInPlace(dense, static_cast<std::size_t>(h));

    const auto hidden1 = std::span<float>(at(hidden1Offset), static_cast<std::size_t>(h));
    const auto hidden2 = std::span<float>(at(hidden2Offset), static_cast<std::size_t>(h));
    stepCache = cacheIsValid ? at(cache1Offset) : nullptr;
    gruStep(std::span<const float>(dense, static_cast<std::size_t>(h)), m.gru1(), hidden1);
    // The second layer reads hidden1 as the first layer has just updated it, so the order is
    // fixed. Its cached products depend on hidden2 alone, which the first layer does not touch, so
    // they still hold here.
    stepCache = cacheIsValid ? at(cache2Offset) : nullptr;
    gruStep(hidden1, m.gru2(), hidden2);
    stepCache = nullptr;
    // Both states have moved on, and the cached products no longer match them.
    cacheIsValid = false;

    float* concat = at(concatOffset);
    // hidden1 comes before hidden2 because the columns of the output weights follow that order;
    // with H = 64 the output layer reads 128 values.
    std::memcpy(concat, hidden1.data(), static_cast<std::size_t>(h) * sizeof(float));
    std::memcpy(concat + h, hidden2.data(), static_cast<std::size_t>(h) * sizeof(float));

    product(m.outputWeights().data(), nullptr, m.quantised(MaskTensor::outputWeights), m.outputBias().data(), concat,
            maskOutputCount, 2 * h, gains.data());
    maskmath::sigmoidInPlace(gains.data(), gains.size());

    if (!stateIsFinite(gains))
    {
        reset();
        writeNeutralGains(gains);
    }
}

bool MaskNetwork::stateIsFinite(const MaskGains& gains) const noexcept
{
    // A non-finite hidden value always reaches the gains through the output
    // layer, unless its weights are all zero; check both to be sure.
    bool finite = true;
    for (float g : gains)
        finite = finite && std::isfinite(g);
    // hidden1 and hidden2 are neighbours in the block, so one run of 2 H floats covers both.
    // Changing the offsets would break this.
    const float* state = at(hidden1Offset);
    for (int i = 0; i < 2 * size; ++i)
        finite = finite && std::isfinite(state[i]);
    return finite;
}

void MaskNetwork::precomputeRecurrent() noexcept
{
    if (cacheIsValid || boundModel == nullptr || !boundModel->isLoaded())
        return;
    const MaskModel& m = *boundModel;
    const int gates = 3 * size;
    const GruLayerWeights layer1 = m.gru1();
    const GruLayerWeights layer2 = m.gru2();
    stepPrecision = activeMaskPrecision();
    // These are the calls gruStep would make with the same arguments, so the cached values agree
    // with its own as long as states and precision stay unchanged until the step.
    product(layer1.hiddenWeights.data(), layer1.hiddenWeightsT.data(), layer1.hiddenQuantised,
            layer1.hiddenBias.data(), at(hidden1Offset), gates, size, at(cache1Offset));
    product(layer2.hiddenWeights.data(), layer2.hiddenWeightsT.data(), layer2.hiddenQuantised,
            layer2.hiddenBias.data(), at(hidden2Offset), gates, size, at(cache2Offset));
    // Set last, since the one flag vouches for both layers' products.
    cacheIsValid = true;
}

bool bindMaskNetworks(MaskNetwork& liveNet, MaskNetwork& refineNet, MaskNetwork& lookaheadNet,
                      MaskNetwork& ensembleNet) noexcept
{
    // Stops at the first failure: networks bound before it stay bound and the later ones are not
    // touched.
    const MaskModel* live = liveModel();
    if (live == nullptr || !liveNet.bind(*live))
        return false;
    const MaskModel* refine = refineModel();
    if (refine == nullptr || !refineNet.bind(*refine))
        return false;
    const MaskModel* lookahead = lookaheadModel();
    if (lookahead == nullptr || !lookaheadNet.bind(*lookahead))
        return false;
    const MaskModel* ensemble = ensembleModel();
    return ensemble != nullptr && ensembleNet.bind(*ensemble);
}

void stepMaskNetworksOnSilence(MaskNetwork& liveNet, MaskNetwork& refineNet, MaskNetwork& lookaheadNet,
                               MaskNetwork& ensembleNet) noexcept
{
    // Zero features do not normalise to zero but to -mean / deviation, so this step moves the
    // hidden states; the resets below bring them back to 0.
    const MaskFeatures silence {};
    MaskGains discarded {};
    for (MaskNetwork* network : { &liveNet, &refineNet, &lookaheadNet, &ensembleNet })
        network->forward(silence, discarded);
    for (MaskNetwork* network : { &liveNet, &refineNet, &lookaheadNet, &ensembleNet })
        network->reset();
}
} // namespace quillane
