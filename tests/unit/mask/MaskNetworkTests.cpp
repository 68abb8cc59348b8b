/*
 * Checks the dense products and the recurrent mask network built on them, mostly against
 * double-precision arithmetic and for each vector target. A network keeps two hidden states from
 * step to step; precomputeRecurrent may do part of the next step early and store it in a cache,
 * which forward uses up and reset discards. Several tests run two networks side by side on the
 * same features and compare bytes, to show that this shortcut does not alter results. The global
 * allocation operators are replaced with counting ones, so one test can prove that stepping,
 * precomputing and resetting allocate nothing.
 */
#include "mask/DenseLayer.h"
#include "mask/MaskNetwork.h"

#include "mask/MaskTestSupport.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <vector>

// Every allocation of the test program is counted, so that a test can show
// that the audio-thread operations allocate nothing.
namespace
{
std::atomic<long> allocationCount { 0 };

// Serves both forms of operator new. It must return a usable block or throw, so a null result
// becomes bad_alloc.
void* countedAllocate(std::size_t bytes, std::size_t alignment)
{
    // Relaxed order is enough: the counter guards no other data, only its total matters.
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be mistaken for a lack of memory below.
    if (bytes == 0)
        bytes = 1;
    // The size is rounded up for aligned_alloc, which expects a multiple of the alignment: 100
    // bytes at alignment 64 become 163 / 64 * 64 = 128.
    void* block = alignment <= alignof(std::max_align_t)
                    ? std::malloc(bytes)
                    : std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}
} // namespace

// Replacements have to stand in the global namespace to take effect. The array forms forward to
// these by default, so they are counted as well.
void* operator new(std::size_t bytes) { return countedAllocate(bytes, alignof(std::max_align_t)); }
void* operator new(std::size_t bytes, std::align_val_t alignment)
{
    return countedAllocate(bytes, static_cast<std::size_t>(alignment));
}
// Every form of delete must be replaced along with new, because the blocks come from malloc or
// aligned_alloc. free accepts both kinds, so size and alignment are not needed.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }

namespace quillane
{
namespace
{
using masktest::LocalModel;
using masktest::randomFeatures;
using masktest::randomTensors;
using masktest::ReferenceNetwork;

// Stricter than comparing floats: 0.0 and -0.0 differ here, while two NaNs with the same bits are
// equal. The size check comes first so that memcmp stays within both ranges.
bool sameBytes(std::span<const float> a, std::span<const float> b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

bool sameBytes(const MaskGains& a, const MaskGains& b)
{
    return std::memcmp(a.data(), b.data(), sizeof a) == 0;
}

// A random model of the given size, loaded, with one network bound to it.
struct SmallModel
{
    explicit SmallModel(int hiddenSize, std::uint32_t seed = 21)
        : tensors(randomTensors(hiddenSize, seed)), local(tensors)
    {
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_TRUE(local.model.ensureLoaded());
    }

    // Gives a new network with its own states on each call, bound to the shared model. The
    // SmallModel must outlive the networks it hands out.
    MaskNetwork network() const
    {
        MaskNetwork n;
        EXPECT_TRUE(n.bind(local.model));
        return n;
    }

    // Declared before local, because members are initialised in this order and local is built from
    // tensors.
    maskgen::MaskTensorSet tensors;
    LocalModel local;
};

// ---------------------------------------------------------------------------
// The dense product

TEST(DenseLayer, MatchesADoublePrecisionProductWithAndWithoutTheTransposedCopy)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
    // Seeded inside the sweep, so every target gets the same weights and inputs.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    // Sizes off the vector width as well as on it, and an empty input.
    const int shapes[][2] = { { 1, 1 }, { 7, 3 }, { 8, 4 }, { 13, 9 }, { 48, 16 }, { 96, 768 }, { 1152, 384 }, { 16, 0 } };
    for (const auto& shape : shapes)
    {
        const int rows = shape[0];
        const int columns = shape[1];
        SCOPED_TRACE(testing::Message() << rows << " x " << columns);
        // x has one element more than needed, so that it is not empty in the case with no columns;
        // the result there must be the bias alone.
        std::vector<float> w(static_cast<std::size_t>(rows * columns)), wt(w.size()), b(static_cast<std::size_t>(rows)),
            x(static_cast<std::size_t>(columns) + 1);
        for (float& v : w)
            v = value(random);
        for (float& v : b)
            v = value(random);
        for (float& v : x)
            v = value(random);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                wt[static_cast<std::size_t>(c * rows + r)] = w[static_cast<std::size_t>(r * columns + c)];

        std::vector<float> byColumns(static_cast<std::size_t>(rows)), byRows(static_cast<std::size_t>(rows));
        // The same product twice: with the transposed copy, and with null in its place, where only
        // the row-major weights are available.
        denseLayer(w.data(), b.data(), x.data(), rows, columns, byColumns.data(), wt.data());
        denseLayer(w.data(), b.data(), x.data(), rows, columns, byRows.data(), nullptr);
        for (int r = 0; r < rows; ++r)
        {
            double expected = b[static_cast<std::size_t>(r)];
            for (int c = 0; c < columns; ++c)
                expected += double(w[static_cast<std::size_t>(r * columns + c)]) * x[static_cast<std::size_t>(c)];
            // Rounding errors of a sum grow roughly with the root of its length, and so does the
            // tolerance: about 2.9e-5 for 768 columns, 1e-6 for none.
            const double tolerance = 1e-6 * (1.0 + std::sqrt(double(columns)));
            EXPECT_NEAR(byColumns[static_cast<std::size_t>(r)], expected, tolerance) << "row " << r;
            EXPECT_NEAR(byRows[static_cast<std::size_t>(r)], expected, tolerance) << "row " << r;
        }
    }
    });
}

// The input layer's 8-bit form: weights put on their rows' grids convert
// level for level, and the product with a float input (features far out of
// the unit range included) follows the double-precision one.
TEST(DenseLayer, WeightsOnTheirGridsConvertAndGiveTheFloatProduct)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    const int shapes[][2] = { { 1, 1 }, { 7, 3 }, { 16, 9 }, { 48, 17 }, { 384, 296 }, { 16, 0 } };
    for (const auto& shape : shapes)
    {
        const auto rows = static_cast<std::size_t>(shape[0]);
        const auto columns = static_cast<std::size_t>(shape[1]);
        SCOPED_TRACE(testing::Message() << rows << " x " << columns);
        std::vector<float> w(rows * columns), b(rows), x(columns + 1);
        for (std::size_t r = 0; r < rows; ++r)
        {
            // Whole levels of a row scale, the largest at +-127.
            const float scale = 0.002f * static_cast<float>(r + 1);
            for (std::size_t c = 0; c < columns; ++c)
                w[r * columns + c] = scale * std::round(127.0f * value(random));
            // Forces one weight per row to level -127, so the row's largest magnitude fixes its
            // scale; a random row might peak at 125 and suggest a different grid. The column
            // varies with the row: with 17 columns, row 20 uses column 3. The guard avoids a
            // remainder by zero when there are no columns.
            if (columns > 0)
                w[r * columns + r % columns] = -127.0f * scale;
            b[r] = value(random);
        }
        for (float& v : x)
            v = 8.0f * value(random);
        std::vector<std::int8_t> levels(rows * columns);
        std::vector<float> scales(rows), out(rows);
        // Must succeed before the product is taken, because it fills both levels and scales.
        ASSERT_TRUE(columnLevelsOnGrid(w.data(), rows, columns, levels.data(), scales.data()));
        denseLayerEightBitColumns(levels.data(), scales.data(), b.data(), x.data(), static_cast<int>(rows),
                                  static_cast<int>(columns), out.data());
        for (std::size_t r = 0; r < rows; ++r)
        {
            double expected = b[r], size = std::abs(b[r]);
            for (std::size_t c = 0; c < columns; ++c)
            {
                expected += double(w[r * columns + c]) * x[c];
                // The sum of magnitudes, not the sum itself, sets the tolerance: large terms can
                // cancel to a small result while their rounding errors remain.
                size += std::abs(double(w[r * columns + c]) * x[c]);
            }
            // Float sums: a few roundings of the terms' size.
            EXPECT_NEAR(out[r], expected, 1e-6 * size + 1e-7) << "row " << r;
        }
    }
    });

    // Off the grid by a tenth of a step, or not finite: no 8-bit form.
    const float step = 0.5f / 127.0f;
    // Levels 64, -127, 32 and -5 of a row whose largest magnitude is 0.5. The first check accepts
    // them, so the refusals that follow come from the changed element alone.
    std::vector<float> w { 64.0f * step, -127.0f * step, 32.0f * step, -5.0f * step };
    std::vector<std::int8_t> levels(4);
    std::vector<float> scales(1);
    EXPECT_TRUE(columnLevelsOnGrid(w.data(), 1, 4, levels.data(), scales.data()));
    // Moves the third weight from level 32 to 32.1, which no whole level represents.
    w[2] += 0.1f * step;
    EXPECT_FALSE(columnLevelsOnGrid(w.data(), 1, 4, levels.data(), scales.data()));
    w[2] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(columnLevelsOnGrid(w.data(), 1, 4, levels.data(), scales.data()));
}

// ---------------------------------------------------------------------------
// The network step

TEST(MaskNetworkStep, SmallModelFollowsTheDoublePrecisionReferenceOverManySteps)
{
    masktest::forEachMaskPrecision([](MaskPrecision precision) {
    vectortest::forEveryVectorTarget([precision](VectorTarget) {
    for (int hiddenSize : { 16, 48 })
    {
        SCOPED_TRACE(hiddenSize);
        SmallModel small(hiddenSize);
        MaskNetwork network = small.network();
        // The reference carries its own hidden states, so both sides must be given the same
        // features in the same order. An error in the states would then build up over the 60
        // steps.
        ReferenceNetwork reference(small.tensors);
        std::mt19937 random(5);
        double worstGain = 0.0;
        double worstHidden = 0.0;
        for (int step = 0; step < 60; ++step)
        {
            const MaskFeatures features = randomFeatures(random);
            MaskGains gains {};
            network.forward(features, gains);
            const auto expected = reference.forward(features);
            for (std::size_t k = 0; k < gains.size(); ++k)
                worstGain = std::max(worstGain, std::abs(gains[k] - expected[k]));
            for (std::size_t i = 0; i < reference.h; ++i)
            {
                worstHidden = std::max(worstHidden, std::abs(network.hidden1()[i] - reference.hidden1[i]));
                worstHidden = std::max(worstHidden, std::abs(network.hidden2()[i] - reference.hidden2[i]));
            }
        }
        // Float rounds; the 8-bit form steps by 1/127 of each row's and each
        // input's largest value.
        EXPECT_LT(worstGain, precision == MaskPrecision::float32 ? 2e-6 : 0.02);
        EXPECT_LT(worstHidden, precision == MaskPrecision::float32 ? 1e-5 : 0.05);

        // The gains are used in full, not saturated: the test means something.
        MaskGains gains {};
        // This extra step is not given to the reference, so the two are out of step from here on;
        // comparisons belong above it.
        network.forward(randomFeatures(random), gains);
        // Gains that were all nearly equal would agree with almost anything, so a spread of more
        // than 0.2 is required.
        EXPECT_GT(*std::max_element(gains.begin(), gains.end()) - *std::min_element(gains.begin(), gains.end()), 0.2f);
    }
    });
    });
}

TEST(MaskNetworkStep, PrecomputeThenStepEqualsAPlainStepByteForByte)
{
    masktest::forEachMaskPrecision([](MaskPrecision) {
    SmallModel small(32, 22);
    // Runs without any precompute and so gives the expected bytes for the split network.
    MaskNetwork plain = small.network();
    MaskNetwork split = small.network();
    std::mt19937 random(6);
    for (int step = 0; step < 300; ++step)
    {
        const MaskFeatures features = randomFeatures(random);
        // The engine skips the precompute on some hops (before its first mask,
        // or with the option off): mix both kinds of step.
        if (step % 7 != 3)
        {
            split.precomputeRecurrent();
            ASSERT_TRUE(split.cacheValid());
            split.precomputeRecurrent(); // a second call changes nothing
        }
        MaskGains a {}, b {};
        plain.forward(features, a);
        split.forward(features, b);
        ASSERT_TRUE(sameBytes(a, b)) << "step " << step;
        ASSERT_TRUE(sameBytes(plain.hidden1(), split.hidden1())) << "step " << step;
        ASSERT_TRUE(sameBytes(plain.hidden2(), split.hidden2())) << "step " << step;
        // The step has changed the hidden states from which the cache was computed, so it must be
        // marked as used up.
        ASSERT_FALSE(split.cacheValid());
    }
    });
}

TEST(MaskNetworkStep, AResetBetweenPrecomputeAndStepDiscardsTheCache)
{
    SmallModel small(32, 23);
    MaskNetwork cached = small.network();
    MaskNetwork fresh = small.network();
    std::mt19937 random(7);
    MaskGains a {}, b {};
    // A few steps move the states away from zero; without them the stale cache would equal that of
    // a reset network.
    for (int step = 0; step < 5; ++step)
        cached.forward(randomFeatures(random), a);

    cached.precomputeRecurrent();
    // Copied out, because the network overwrites this buffer at the next precompute.
    const std::vector<float> staleCache(cached.recurrentCache1().begin(), cached.recurrentCache1().end());
    cached.reset();
    EXPECT_FALSE(cached.cacheValid());
    for (float v : cached.hidden1())
        ASSERT_EQ(v, 0.0f);

    const MaskFeatures features = randomFeatures(random);
    cached.forward(features, a);
    fresh.forward(features, b);
    // After the reset the network must match one that has never run, which it could not do if the
    // step still used the old cache.
    EXPECT_TRUE(sameBytes(a, b));
    EXPECT_TRUE(sameBytes(cached.hidden2(), fresh.hidden2()));

    // The stale cache really differed from the products of zero states.
    cached.reset();
    cached.precomputeRecurrent();
    EXPECT_FALSE(sameBytes(staleCache, std::vector<float>(cached.recurrentCache1().begin(), cached.recurrentCache1().end())));
}

TEST(MaskNetworkStep, ZeroWeightsGiveOneHalfAndLeaveTheStatesAtZero)
{
    const maskgen::MaskTensorSet zero(16); // every value 0, every divisor 1
    LocalModel local(zero);
    ASSERT_TRUE(local.model.ensureLoaded());
    MaskNetwork network;
    ASSERT_TRUE(network.bind(local.model));
    std::mt19937 random(8);
    MaskGains gains {};
    network.forward(randomFeatures(random), gains);
    // Without weights the output layer's sum is 0, and sigmoid(0) is exactly 0.5. The states stay
    // at tanh(0) = 0, so exact comparisons are justified.
    for (float g : gains)
        EXPECT_EQ(g, 0.5f);
    for (float v : network.hidden1())
        EXPECT_EQ(v, 0.0f);
    for (float v : network.hidden2())
        EXPECT_EQ(v, 0.0f);
}

TEST(MaskNetworkStep, ANonFiniteValueResetsTheNetworkInsteadOfStaying)
{
    SmallModel small(16, 24);
    MaskNetwork network = small.network();
    MaskNetwork fresh = small.network();
    std::mt19937 random(9);
    MaskGains gains {};
    for (int step = 0; step < 4; ++step)
        network.forward(randomFeatures(random), gains);

    // A NaN feature, and two infinite features that meet as inf - inf in the
    // input layer (a single infinite one only saturates its tanh units).
    const float inf = std::numeric_limits<float>::infinity();
    const float badPairs[][2] = { { std::numeric_limits<float>::quiet_NaN(), 0.0f }, { inf, -inf } };
    for (const auto& bad : badPairs)
    {
        SCOPED_TRACE(bad[0]);
        MaskFeatures features = randomFeatures(random);
        features[17] = bad[0];
        features[18] = bad[1];
        // Makes the cache valid first, so the recovery has to discard it along with the states.
        network.precomputeRecurrent();
        network.forward(features, gains);
        for (float g : gains)
            ASSERT_EQ(g, 1.0f); // this step leaves the voice alone
        for (float v : network.hidden1())
            ASSERT_EQ(v, 0.0f);
        for (float v : network.hidden2())
            ASSERT_EQ(v, 0.0f);
        EXPECT_FALSE(network.cacheValid());

        // The next step starts from zero states, like a fresh network.
        const MaskFeatures next = randomFeatures(random);
        MaskGains expected {};
        // In the second round this network has already taken a step, so it must return to zero
        // states to serve as the expectation again.
        fresh.reset();
        fresh.forward(next, expected);
        network.forward(next, gains);
        EXPECT_TRUE(sameBytes(gains, expected));
    }
}

TEST(MaskNetworkStep, StepPrecomputeAndResetAllocateNothing)
{
    SmallModel small(64, 25);
    MaskNetwork network = small.network();
    std::mt19937 random(10);
    // Built before the count is read, since growing the vector allocates.
    std::vector<MaskFeatures> inputs;
    for (int i = 0; i < 20; ++i)
        inputs.push_back(randomFeatures(random));
    inputs[13][5] = std::numeric_limits<float>::quiet_NaN(); // the recovery path too

    MaskGains gains {};
    // Nothing between this read and the last one may allocate, on any thread, because the counter
    // covers the whole program. Assertions and traces therefore stay outside the loop.
    const long before = allocationCount.load();
    for (const auto& features : inputs)
    {
        network.precomputeRecurrent();
        network.forward(features, gains);
    }
    network.reset();
    EXPECT_EQ(allocationCount.load(), before);
}

TEST(MaskNetworkStep, AnUnboundNetworkLeavesTheVoiceAlone)
{
    MaskNetwork network;
    EXPECT_FALSE(network.isBound());
    MaskGains gains {};
    // A value other than 1, so the check shows that forward writes the gains even without a model.
    gains.fill(0.25f);
    network.forward(MaskFeatures {}, gains);
    for (float g : gains)
        EXPECT_EQ(g, 1.0f);
    // Both calls must be harmless without a model, and the precompute must not claim a valid
    // cache.
    network.precomputeRecurrent();
    network.reset();
    EXPECT_FALSE(network.cacheValid());
}

// ---------------------------------------------------------------------------
// Priming at engine preparation

TEST(MaskNetworkPriming, LeavesEveryNetworkResetAndDesignsTheFilterFromAFlatGain)
{
    MaskNetwork live, refine, lookahead, ensemble;
    ASSERT_TRUE(bindMaskNetworks(live, refine, lookahead, ensemble));
    std::mt19937 random(11);
    MaskGains gains {};
    // Gives each network non-zero states and a filled cache, so the checks at the end show that
    // priming cleared them.
    for (MaskNetwork* n : { &live, &refine, &lookahead, &ensemble })
    {
        n->forward(randomFeatures(random, 30.0f), gains);
        n->precomputeRecurrent();
    }

    // Starts away from 1, so a flat curve in the callback must have been written by the priming.
    std::vector<float> netGain(513, 0.3f);
    int designs = 0;
    bool designedFromFlat = false;
    primeMaskNetworks(live, refine, lookahead, ensemble, netGain, [&](std::span<const float> curve) {
        ++designs;
        // Judged inside the callback, at the moment the filter would be designed. The pointer
        // comparison shows that the curve passed is netGain's own storage, not a separate buffer.
        designedFromFlat = curve.data() == netGain.data() && curve.size() == netGain.size()
                        && std::all_of(curve.begin(), curve.end(), [](float g) { return g == 1.0f; });
    });

    // One flat curve serves all four networks, so the design must run once and not once per
    // network.
    EXPECT_EQ(designs, 1);
    EXPECT_TRUE(designedFromFlat);
    for (const MaskNetwork* n : { &live, &refine, &lookahead, &ensemble })
    {
        EXPECT_FALSE(n->cacheValid());
        EXPECT_TRUE(std::all_of(n->hidden1().begin(), n->hidden1().end(), [](float v) { return v == 0.0f; }));
        EXPECT_TRUE(std::all_of(n->hidden2().begin(), n->hidden2().end(), [](float v) { return v == 0.0f; }));
    }
}
} // namespace
} // namespace quillane
