/*
 * Supplies both sides of a mask test: a model loaded from the scrambled copy of a random tensor
 * set, and a plain double-precision run of the same network on the unscrambled tensors. Both can
 * be built from one set and fed the same feature frames, so that their gains can be compared. The
 * reference carries its recurrent state from call to call, so a comparison over several frames
 * needs the same frames in the same order on both sides. Tensors and features come from seeded
 * generators, which makes the order of the draws part of the result.
 */
#pragma once

// Small models for the mask tests: random tensor sets, their stored (scrambled)
// form loaded into a model of their own, and a double-precision reference of
// the network step.

#include "mask/MaskModel.h"
#include "mask/MaskNetwork.h"
#include "mask/MaskPrecision.h"
#include "tools/maskgen/MaskTensorSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace quillane::masktest
{
inline constexpr std::uint64_t testSeed = 0x0123456789abcdefull;

// Weights and biases uniform in +-scale / sqrt(fan-in) (biases +-0.5), means in
// -1..1, divisors in 0.5..2: every unit works in its nonlinear range.
inline maskgen::MaskTensorSet randomTensors(int hiddenSize, std::uint32_t seed, float scale = 1.5f)
{
    maskgen::MaskTensorSet tensors(hiddenSize);
    std::mt19937 random(seed);
    // All tensors draw from the one generator, so reordering, adding or dropping a fill call
    // changes every tensor filled after it.
    auto fill = [&](MaskTensor which, float low, float high) {
        std::uniform_real_distribution<float> value(low, high);
        for (float& v : tensors.tensor(which))
            v = value(random);
    };
    const float h = static_cast<float>(hiddenSize);
    const float inputScale = scale / std::sqrt(static_cast<float>(maskFeatureCount));
    const float hiddenScale = scale / std::sqrt(h);
    // The output layer reads both hidden states, hence a fan-in of 2h.
    const float outputScale = scale / std::sqrt(2.0f * h);
    fill(MaskTensor::inputMean, -1.0f, 1.0f);
    fill(MaskTensor::inputStd, 0.5f, 2.0f);
    fill(MaskTensor::inputWeights, -inputScale, inputScale);
    fill(MaskTensor::inputBias, -0.5f, 0.5f);
    for (auto which : { MaskTensor::gru1InputWeights, MaskTensor::gru1HiddenWeights, MaskTensor::gru2InputWeights,
                        MaskTensor::gru2HiddenWeights })
        fill(which, -hiddenScale, hiddenScale);
    for (auto which : { MaskTensor::gru1InputBias, MaskTensor::gru1HiddenBias, MaskTensor::gru2InputBias,
                        MaskTensor::gru2HiddenBias, MaskTensor::outputBias })
        fill(which, -0.5f, 0.5f);
    fill(MaskTensor::outputWeights, -outputScale, outputScale);
    return tensors;
}

// Advances the caller's generator, so successive calls give different frames. With the default
// spread and randomTensors' ranges, a normalised feature stays within (2 + 1) / 0.5 = 6 of zero.
inline MaskFeatures randomFeatures(std::mt19937& random, float spread = 2.0f)
{
    std::uniform_real_distribution<float> value(-spread, spread);
    MaskFeatures features {};
    for (float& f : features)
        f = value(random);
    return features;
}

// Runs body once in each mask precision, then returns to the one active before.
template <class Body>
void forEachMaskPrecision(Body&& body)
{
    // A fatal assertion inside a lambda body returns from that lambda alone, so the loop goes on
    // and the precision is still put back.
    const MaskPrecision chosen = activeMaskPrecision();
    for (MaskPrecision precision : { MaskPrecision::float32, MaskPrecision::int8 })
    {
        setMaskPrecisionForTest(precision);
        SCOPED_TRACE(maskPrecisionName(precision));
        body(precision);
    }
    setMaskPrecisionForTest(chosen);
}

// A model with its own stored table (which it must outlive).
struct LocalModel
{
    LocalModel(const maskgen::MaskTensorSet& tensors, MaskModelAllocator allocator = defaultMaskModelAllocator())
        : stored(maskgen::scrambleTable(tensors, testSeed)),
          model(tensors.hiddenSize(), stored, testSeed, allocator)
    {
    }

    // Declared before model because members are initialised in this order and the model's
    // constructor is given this table.
    std::vector<std::byte> stored;
    MaskModel model;
};

// The network step in double precision, on the unscrambled tensors.
class ReferenceNetwork
{
public:
    // Keeps a reference to the tensor set, which must outlive this object. Both hidden states
    // start at zero.
    explicit ReferenceNetwork(const maskgen::MaskTensorSet& tensorSet)
        : tensors(tensorSet), h(static_cast<std::size_t>(tensorSet.hiddenSize())), hidden1(h, 0.0), hidden2(h, 0.0)
    {
    }

    // Advances the state by one frame; an unrelated sequence needs a new object or zeroed hidden
    // states. The second GRU reads hidden1 after the first has updated it, so the two calls can't
    // be swapped.
    std::vector<double> forward(const MaskFeatures& features)
    {
        std::vector<double> x(maskFeatureCount);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = (double(features[i]) - tensors.at(MaskTensor::inputMean, i)) / tensors.at(MaskTensor::inputStd, i);
        std::vector<double> dense = affine(MaskTensor::inputWeights, MaskTensor::inputBias, x);
        for (double& d : dense)
            d = std::tanh(d);
        gru(dense, MaskTensor::gru1InputWeights, MaskTensor::gru1HiddenWeights, MaskTensor::gru1InputBias,
            MaskTensor::gru1HiddenBias, hidden1);
        gru(hidden1, MaskTensor::gru2InputWeights, MaskTensor::gru2HiddenWeights, MaskTensor::gru2InputBias,
            MaskTensor::gru2HiddenBias, hidden2);
        std::vector<double> both(hidden1);
        both.insert(both.end(), hidden2.begin(), hidden2.end());
        std::vector<double> gains = affine(MaskTensor::outputWeights, MaskTensor::outputBias, both);
        for (double& g : gains)
            g = 1.0 / (1.0 + std::exp(-g));
        return gains;
    }

    const maskgen::MaskTensorSet& tensors;
    std::size_t h;
    std::vector<double> hidden1;
    std::vector<double> hidden2;

private:
    // Takes the row count from the tensor's shape but the column count from x, so x must be as
    // long as a row of the weights.
    std::vector<double> affine(MaskTensor weights, MaskTensor bias, const std::vector<double>& x) const
    {
        const auto rows = maskTensorShape(int(h), weights).rows;
        std::vector<double> y(rows);
        for (std::size_t r = 0; r < rows; ++r)
        {
            double sum = tensors.at(bias, r);
            for (std::size_t c = 0; c < x.size(); ++c)
                sum += double(tensors.at(weights, r, c)) * x[c];
            y[r] = sum;
        }
        return y;
    }

    // Each product has 3h rows: reset gate in 0..h-1, update gate in h..2h-1, candidate in
    // 2h..3h-1. The reset gate scales the finished hidden product, bias included, not the state
    // going into it.
    void gru(const std::vector<double>& x, MaskTensor wi, MaskTensor wh, MaskTensor bi, MaskTensor bh,
             std::vector<double>& state) const
    {
        const auto gi = affine(wi, bi, x);
        // Taken in full before the loop overwrites state, since every row depends on the whole
        // previous state.
        const auto gh = affine(wh, bh, state);
        for (std::size_t i = 0; i < h; ++i)
        {
            const double r = 1.0 / (1.0 + std::exp(-(gi[i] + gh[i])));
            const double z = 1.0 / (1.0 + std::exp(-(gi[h + i] + gh[h + i])));
            const double n = std::tanh(gi[2 * h + i] + r * gh[2 * h + i]);
            // z is the share of the old state kept: z = 0.75, n = 0.4 and a state of -0.2 give 0.1
            // - 0.15 = -0.05.
            state[i] = (1.0 - z) * n + z * state[i];
        }
    }
};
} // namespace quillane::masktest
