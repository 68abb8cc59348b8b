/*
 * Checks how mask models are loaded, shared and released. The first group works on the four
 * process-wide models reached through modelAccessors: networks of several engines bind to them,
 * and load counts and buffer addresses show that they share one copy. The second group builds
 * small models from random tensors, so that the scrambled form, a table of the wrong size, failing
 * allocations and concurrent first use can be tried in isolation. Both rely on ensureLoaded being
 * repeatable: it loads at the first success, and a failed attempt leaves the model empty and ready
 * for another.
 */
#include "mask/MaskModel.h"
#include "mask/MaskNetwork.h"
#include "mask/MaskScramble.h"

#include "mask/MaskTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace quillane
{
namespace
{
using masktest::LocalModel;
using masktest::randomTensors;

// Turns a pointer into an integer so that alignment can be tested with a remainder.
std::uintptr_t address(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer);
}

// The order matters: the tests use the same index for maskModelShapes, so entry k here has to be
// the model that shape k describes. Loops up to maskModelKindCount also need an entry for each
// kind.
const MaskModel* (*const modelAccessors[])() noexcept = { liveModel, refineModel, lookaheadModel, ensembleModel };

// ---------------------------------------------------------------------------
// The process-wide models

// Runs first in the file, so that under ctest (one process per test) the
// threads really race the first load.
TEST(ProcessMaskModels, EightEnginesConstructedAtOnceLoadEachModelExactlyOnce)
{
    constexpr int engines = 8;
    struct EngineNetworks
    {
        MaskNetwork live, refine, lookahead, ensemble;
        bool bound = false;
    };
    // Sized before the threads start and not resized afterwards. Each thread writes just its own
    // element, so the vector needs no lock.
    std::vector<EngineNetworks> networks(engines);
    std::atomic<int> waiting { engines };
    std::vector<std::thread> threads;
    for (int e = 0; e < engines; ++e)
        threads.emplace_back([&, e] {
            // A start gate: each thread counts itself in and spins until all eight have arrived,
            // which brings the bind calls close together.
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            auto& n = networks[static_cast<std::size_t>(e)];
            n.bound = bindMaskNetworks(n.live, n.refine, n.lookahead, n.ensemble);
        });
    for (auto& t : threads)
        t.join();

    for (int k = 0; k < maskModelKindCount; ++k)
    {
        const MaskModel* model = modelAccessors[k]();
        ASSERT_NE(model, nullptr);
        // Eight engines asked for the model, yet it may have been loaded once; a second load by a
        // racing thread would give 2.
        EXPECT_EQ(model->loadCount(), 1) << maskModelShapes[static_cast<std::size_t>(k)].name;
    }
    for (const auto& n : networks)
    {
        ASSERT_TRUE(n.bound);
        // Equal pointers show that the networks share the process-wide model instead of holding
        // copies.
        EXPECT_EQ(n.live.model(), liveModel());
        EXPECT_EQ(n.refine.model(), refineModel());
        EXPECT_EQ(n.lookahead.model(), lookaheadModel());
        EXPECT_EQ(n.ensemble.model(), ensembleModel());
        EXPECT_EQ(n.live.hiddenSize(), 384);
        EXPECT_EQ(n.refine.hiddenSize(), 256);
        EXPECT_EQ(n.lookahead.hiddenSize(), 512);
        EXPECT_EQ(n.ensemble.hiddenSize(), 512);
    }
}

TEST(ProcessMaskModels, AnotherEngineLeavesEveryModelUntouched)
{
    MaskNetwork a, b, c, d;
    ASSERT_TRUE(bindMaskNetworks(a, b, c, d));
    std::array<const float*, 4> buffers {};
    std::array<const float*, 4> transposed {};
    for (int k = 0; k < 4; ++k)
    {
        // Keeps raw addresses, to be compared after a second set of networks has been bound.
        buffers[static_cast<std::size_t>(k)] = modelAccessors[k]()->weightBuffer().data();
        transposed[static_cast<std::size_t>(k)] = modelAccessors[k]()->transposedStorage().data();
    }

    MaskNetwork e, f, g, h;
    ASSERT_TRUE(bindMaskNetworks(e, f, g, h));
    for (int k = 0; k < 4; ++k)
    {
        const MaskModel* model = modelAccessors[k]();
        // Count and addresses are both checked, because a reload could happen to get the same
        // memory back and leave the addresses equal.
        EXPECT_EQ(model->loadCount(), 1);
        EXPECT_EQ(model->weightBuffer().data(), buffers[static_cast<std::size_t>(k)]);
        EXPECT_EQ(model->transposedStorage().data(), transposed[static_cast<std::size_t>(k)]);
    }
}

TEST(ProcessMaskModels, SizesAndAlignmentMatchTheModelTable)
{
    struct Row
    {
        const MaskModel* (*model)() noexcept;
        int hiddenSize;
        std::size_t weightBytes;
        std::size_t transposedFloats;
    };
    // The literals are independent of the size functions checked further down. In each row the
    // transposed count equals 12 * H * H + 296 * H; for 256 that is 786,432 + 75,776 = 862,208.
    // Each weight size is a whole multiple of 64 bytes.
    const Row rows[] = {
        { liveModel, 384, 7'850'240, 1'883'136 },
        { refineModel, 256, 3'661'568, 862'208 },
        { lookaheadModel, 512, 13'611'776, 3'297'280 },
        { ensembleModel, 512, 13'611'776, 3'297'280 },
    };
    for (const Row& row : rows)
    {
        const MaskModel* model = row.model();
        ASSERT_NE(model, nullptr);
        SCOPED_TRACE(row.hiddenSize);
        EXPECT_EQ(model->hiddenSize(), row.hiddenSize);
        EXPECT_EQ(model->weightBuffer().size_bytes(), row.weightBytes);
        EXPECT_EQ(model->transposedStorage().size(), row.transposedFloats);

        const auto start = address(model->weightBuffer().data());
        EXPECT_EQ(start % 64, 0u);
        for (int t = 0; t < maskTensorCount; ++t)
        {
            const auto tensor = model->tensor(static_cast<MaskTensor>(t));
            // Measured from the start of the buffer, which was just shown to be 64-byte aligned;
            // together the two checks align the tensor's own address.
            EXPECT_EQ((address(tensor.data()) - start) % 64, 0u) << "tensor " << t;
            EXPECT_EQ(tensor.size(), maskTensorLength(row.hiddenSize, static_cast<MaskTensor>(t)));
        }
        const auto transposedStart = model->transposedStorage().data();
        // Subtracting float pointers gives a distance in floats, the unit in which
        // maskTransposedOffset has to answer.
        for (int c = 0; c < maskTransposedCount; ++c)
            EXPECT_EQ(model->transposed(static_cast<MaskTransposed>(c)).data() - transposedStart,
                      static_cast<std::ptrdiff_t>(maskTransposedOffset(row.hiddenSize, static_cast<MaskTransposed>(c))));
    }
}

TEST(ProcessMaskModels, EveryTransposedCopyHoldsItsMatrixTransposed)
{
    for (auto accessor : modelAccessors)
    {
        const MaskModel* model = accessor();
        ASSERT_NE(model, nullptr);
        for (int c = 0; c < maskTransposedCount; ++c)
        {
            const auto copy = static_cast<MaskTransposed>(c);
            const auto source = maskTransposedSource(copy);
            const auto shape = maskTensorShape(model->hiddenSize(), source);
            const auto matrix = model->tensor(source);
            const auto transposed = model->transposed(copy);
            std::size_t mismatches = 0;
            for (std::size_t i = 0; i < shape.columns; ++i)
                for (std::size_t j = 0; j < shape.rows; ++j)
                    mismatches += transposed[i * shape.rows + j] != matrix[j * shape.columns + i];
            // Counting first and checking once keeps a broken copy from printing a failure for
            // each of its elements.
            EXPECT_EQ(mismatches, 0u) << "H " << model->hiddenSize() << " copy " << c;
        }
    }
}

// ---------------------------------------------------------------------------
// Loading a model of its own

TEST(MaskModelLoad, UnscramblesEveryTensorToItsOriginalValues)
{
    const auto tensors = randomTensors(16, 7);
    LocalModel local(tensors);

    // The stored form really is scrambled, word w by keystream word w.
    std::uint32_t stored0 = 0;
    std::memcpy(&stored0, local.stored.data(), sizeof stored0);
    // XOR undoes itself, so applying the keystream word to the stored word must give back the bits
    // of the first original float.
    EXPECT_EQ(stored0 ^ maskKeystreamWord(masktest::testSeed, 0), std::bit_cast<std::uint32_t>(tensors.words()[0]));

    // Construction alone does not load; the first ensureLoaded does the work.
    EXPECT_FALSE(local.model.isLoaded());
    ASSERT_TRUE(local.model.ensureLoaded());
    for (int t = 0; t < maskTensorCount; ++t)
    {
        const auto which = static_cast<MaskTensor>(t);
        const auto loaded = local.model.tensor(which);
        const auto original = tensors.tensor(which);
        ASSERT_EQ(loaded.size(), original.size());
        // Compared as bytes, because unscrambling must restore the exact bit patterns, not merely
        // equal numbers.
        EXPECT_EQ(std::memcmp(loaded.data(), original.data(), original.size_bytes()), 0) << "tensor " << t;
    }
}

TEST(MaskModelLoad, RefusesATableOfTheWrongSize)
{
    const auto tensors = randomTensors(16, 8);
    auto stored = maskgen::scrambleTable(tensors, masktest::testSeed);
    // One element short is enough for the load to be refused.
    stored.pop_back();
    MaskModel model(16, stored, masktest::testSeed);
    EXPECT_FALSE(model.ensureLoaded());
    EXPECT_FALSE(model.isLoaded());
    EXPECT_TRUE(model.weightBuffer().empty());

    MaskNetwork network;
    // Binding to a model that cannot load has to fail and leave the network unbound, not attached
    // to empty buffers.
    EXPECT_FALSE(network.bind(model));
    EXPECT_FALSE(network.isBound());
}

// An allocator that fails its n-th call and counts what is outstanding.
struct CountingAllocator
{
    // The state is static because the model is handed two plain functions, which carry no object.
    // Tests therefore share it and call arm before they use the allocator.
    static inline std::atomic<int> calls { 0 };
    static inline std::atomic<int> failOnCall { -1 };
    static inline std::atomic<int> outstanding { 0 };

    static void* allocate(std::size_t bytes) noexcept
    {
        // fetch_add returns the count before the increment, so calls are numbered from 0 and a
        // failOnCall of -1 matches none of them. A failing call returns before it is counted as
        // outstanding.
        if (calls.fetch_add(1) == failOnCall.load())
            return nullptr;
        outstanding.fetch_add(1);
        return defaultMaskModelAllocator().allocate(bytes);
    }
    static void release(void* block) noexcept
    {
        outstanding.fetch_sub(1);
        defaultMaskModelAllocator().release(block);
    }
    // Leaves outstanding alone: it must return to 0 through releases, and resetting it here would
    // hide a leak from an earlier round.
    static void arm(int failingCall)
    {
        calls = 0;
        failOnCall = failingCall;
    }
};

TEST(MaskModelLoad, AFailedAllocationLeavesTheModelUnloadedAndIsRetried)
{
    // Call 0 is the weight buffer, call 1 the transposed store, call 2 the
    // 8-bit store.
    for (int failing : { 0, 1, 2 })
    {
        SCOPED_TRACE(failing);
        CountingAllocator::arm(failing);
        {
            LocalModel local(randomTensors(16, 9), { CountingAllocator::allocate, CountingAllocator::release });
            EXPECT_FALSE(local.model.ensureLoaded());
            EXPECT_FALSE(local.model.isLoaded());
            // Blocks obtained before the failing call must have been handed back; when call 2
            // fails, that is the two from calls 0 and 1.
            EXPECT_EQ(CountingAllocator::outstanding.load(), 0);
            EXPECT_TRUE(local.model.weightBuffer().empty());
            EXPECT_TRUE(local.model.inputWeights().empty());
            EXPECT_EQ(local.model.loadCount(), 0);

            // The call counter keeps rising, so the failing number does not come up again. After a
            // failure at call 1 the retry begins at call 2 and gets its three blocks.
            EXPECT_TRUE(local.model.ensureLoaded());
            EXPECT_EQ(local.model.loadCount(), 1);
            EXPECT_EQ(CountingAllocator::outstanding.load(), 3);
        }
        EXPECT_EQ(CountingAllocator::outstanding.load(), 0);
    }
}

TEST(MaskModelLoad, ConcurrentFirstUsesLoadOnce)
{
    LocalModel local(randomTensors(32, 10));
    std::atomic<int> waiting { 8 };
    std::atomic<int> successes { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            successes.fetch_add(local.model.ensureLoaded() ? 1 : 0);
        });
    for (auto& t : threads)
        t.join();
    // Threads that lost the race must also report success, although the load count stays at 1.
    EXPECT_EQ(successes.load(), 8);
    EXPECT_EQ(local.model.loadCount(), 1);
}

TEST(MaskModelLoad, ReleaseFreesEveryBuffer)
{
    CountingAllocator::arm(-1);
    LocalModel local(randomTensors(16, 11), { CountingAllocator::allocate, CountingAllocator::release });
    ASSERT_TRUE(local.model.ensureLoaded());
    EXPECT_EQ(CountingAllocator::outstanding.load(), 3);
    // An explicit release while the object is still alive, so the checks below can show that its
    // views are empty instead of pointing at freed memory.
    local.model.release();
    EXPECT_EQ(CountingAllocator::outstanding.load(), 0);
    EXPECT_FALSE(local.model.isLoaded());
    EXPECT_TRUE(local.model.transposedStorage().empty());
    EXPECT_TRUE(local.model.quantisedStorage().empty());
    EXPECT_TRUE(local.model.quantised(MaskTensor::outputWeights).empty());
}
} // namespace
} // namespace quillane
