#pragma once

#include "dsp/ConstantTableLayout.h"

#include <array>
#include <cstddef>
#include <span>

namespace quillane
{
// The trained parameters of the engine's small networks: seven read-only
// tables, unpacked once per process into 64-byte-aligned heap buffers and
// shared by every engine without locks. Consumers keep the spans (never
// copies, except the Automix table, which each engine copies at preparation).
struct ConstantTables
{
    // T1 .. T7 with their used lengths; all empty when the load failed.
    std::array<std::span<const float>, constantTableCount> tables {};
    // The same buffers with their padding (a multiple of 16 floats, padding 0).
    std::array<std::span<const float>, constantTableCount> paddedTables {};
    // The twenty views into T1 and T2, in storage order.
    std::array<std::span<const float>, constantViewCount> views {};

    std::span<const float> view(ConstantView which) const noexcept
    {
        return views[static_cast<std::size_t>(which)];
    }

    std::span<const float> rustleWeights() const noexcept { return tables[2]; }
    std::span<const float> singleMicWeights() const noexcept { return tables[3]; }
    std::span<const float> ensembleWeights() const noexcept { return tables[4]; }
    std::span<const float> linkedMicWeights() const noexcept { return tables[5]; }
    std::span<const float> automixWeights() const noexcept { return tables[6]; }
};

// Where the table buffers come from. allocate returns storage aligned to
// constantTableAlignment, or null; release takes back what allocate gave.
struct ConstantTableAllocator
{
    void* (*allocate)(std::size_t bytes) noexcept;
    void (*release)(void* block) noexcept;
};

ConstantTableAllocator defaultConstantTableAllocator() noexcept;

// The bytes the build embedded into the module (the stored form of the tables).
std::span<const std::byte> embeddedConstantTableData() noexcept;

// One loaded set of tables. The constructor allocates and unpacks T1 .. T7 in
// order; when any buffer cannot be had, or the stored data has the wrong size,
// it gives back what it already took and stays not ready. The destructor
// releases T7 first and T1 last.
class ConstantTableStore
{
public:
    explicit ConstantTableStore(ConstantTableAllocator allocator = defaultConstantTableAllocator(),
                                std::span<const std::byte> storedData = embeddedConstantTableData()) noexcept;
    ~ConstantTableStore();

    ConstantTableStore(const ConstantTableStore&) = delete;
    ConstantTableStore& operator=(const ConstantTableStore&) = delete;

    bool isReady() const noexcept { return ready; }
    const ConstantTables& getTables() const noexcept { return tables; }

private:
    void releaseAll() noexcept;

    ConstantTableAllocator allocator;
    std::array<float*, constantTableCount> buffers {};
    ConstantTables tables;
    bool ready = false;
};

// The process-wide tables. The first call loads them under thread-safe one-time
// initialisation; they stay until the module is unloaded. Call
// constantTablesReady() before creating a processor: when it is false the
// instance must be refused, since no engine can run without its tables.
const ConstantTables& constantTables() noexcept;
bool constantTablesReady() noexcept;

// Test hook: the allocator the process-wide load will use. Effective only when
// called before the first use of constantTables() or constantTablesReady().
void setConstantTableAllocatorForTesting(ConstantTableAllocator allocator) noexcept;
} // namespace quillane
