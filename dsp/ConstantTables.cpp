/*
 * Unpacks the embedded tables into aligned heap buffers and hands out spans over them. One
 * function-local store serves the whole process: the first call to constantTables() or
 * constantTablesReady() triggers the load, and later calls see the same outcome, even a failed
 * one. The constructor decodes table by table, then cuts the views and sets ready last.
 */
#include "dsp/ConstantTables.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

namespace quillane
{
namespace
{
void* allocateAligned(std::size_t bytes) noexcept
{
    return ::operator new(bytes, std::align_val_t { constantTableAlignment }, std::nothrow);
}

void releaseAligned(void* block) noexcept
{
    ::operator delete(block, std::align_val_t { constantTableAlignment });
}

std::atomic<void* (*)(std::size_t) noexcept> testAllocate { nullptr };
std::atomic<void (*)(void*) noexcept> testRelease { nullptr };

ConstantTableAllocator allocatorForProcessTables() noexcept
{
    auto allocate = testAllocate.load();
    auto release = testRelease.load();
    // Both hooks must be set, since a block has to go back to the release that matches its
    // allocate; otherwise the default pair is used.
    if (allocate != nullptr && release != nullptr)
        return { allocate, release };
    return defaultConstantTableAllocator();
}

const ConstantTableStore& processTables() noexcept
{
    // Function-local, so the load is one-time and thread-safe and happens before
    // the first engine asks; its destructor runs when the module is unloaded.
    static const ConstantTableStore store(allocatorForProcessTables());
    return store;
}
} // namespace

ConstantTableAllocator defaultConstantTableAllocator() noexcept
{
    return { allocateAligned, releaseAligned };
}

ConstantTableStore::ConstantTableStore(ConstantTableAllocator allocatorToUse,
                                       std::span<const std::byte> storedData) noexcept
    : allocator(allocatorToUse)
{
    if (storedData.size() != constantTableBlobBytes())
        return;

    std::size_t storedOffset = 0;
    for (int t = 0; t < constantTableCount; ++t)
    {
        const std::size_t padded = paddedTableFloats(constantTableFloats[t]);
        void* block = allocator.allocate(padded * sizeof(float));
        // A misaligned block is not in buffers yet, so releaseAll() would miss it; it goes back
        // here and then counts as a failed allocation.
        if (block != nullptr && reinterpret_cast<std::uintptr_t>(block) % constantTableAlignment != 0)
        {
            allocator.release(block);
            block = nullptr;
        }
        if (block == nullptr)
        {
            releaseAll();
            return;
        }

        auto* buffer = static_cast<float*>(block);
        buffers[t] = buffer;

        ConstantTableKeystream keystream(constantTableSeed(t));
        // The keystream restarts for each table and runs over the padding too: T3's 318841 floats
        // are stored as 318848 words, so the last 7 are decoded as well.
        for (std::size_t i = 0; i < padded; ++i)
        {
            std::uint32_t word;
            std::memcpy(&word, storedData.data() + storedOffset + i * sizeof(word), sizeof(word));
            buffer[i] = std::bit_cast<float>(word ^ keystream.next());
        }
        storedOffset += padded * sizeof(float);

        tables.tables[t] = { buffer, constantTableFloats[t] };
        tables.paddedTables[t] = { buffer, padded };
    }

    // T1 and T2 each keep a running offset: triggerWeights1 starts at 32 + 32 = 64 in T1, while
    // embeddingMeans starts at 0 in T2.
    std::array<std::size_t, 2> viewOffset {};
    for (int v = 0; v < constantViewCount; ++v)
    {
        const auto& shape = constantViewShapes[v];
        auto& offset = viewOffset[shape.table];
        tables.views[v] = tables.tables[shape.table].subspan(offset, shape.floats);
        offset += shape.floats;
    }

    ready = true;
}

ConstantTableStore::~ConstantTableStore()
{
    releaseAll();
}

void ConstantTableStore::releaseAll() noexcept
{
    // The spans go before the memory they point into. Nulling each buffer below keeps the
    // destructor from releasing it again after a failed load.
    tables = {};
    ready = false;
    for (int t = constantTableCount - 1; t >= 0; --t)
    {
        if (buffers[t] != nullptr)
            allocator.release(buffers[t]);
        buffers[t] = nullptr;
    }
}

const ConstantTables& constantTables() noexcept
{
    return processTables().getTables();
}

bool constantTablesReady() noexcept
{
    return processTables().isReady();
}

void setConstantTableAllocatorForTesting(ConstantTableAllocator allocator) noexcept
{
    testAllocate.store(allocator.allocate);
    testRelease.store(allocator.release);
}
} // namespace quillane
