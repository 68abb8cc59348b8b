/*
 * Replaces the program's global operator new and delete with versions built on malloc and
 * aligned_alloc, so that a test can count what its own thread allocates. The throwing and
 * non-throwing forms of new defined here end in one helper, which adds to a tally while the
 * thread's switch is on. A probe resets the tally and turns the switch on, then off when it ends;
 * freeing is not counted.
 */
#include "AllocationCounter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace
{
// Per thread, so other threads neither disturb the count nor call for atomics.
thread_local bool counting = false;
thread_local long counted = 0;

void* allocate(std::size_t bytes, std::size_t alignment)
{
    // Counted before the request is made, so one that fails counts too.
    if (counting)
        ++counted;
    // malloc(0) may return null, which the throwing forms would take for exhaustion.
    if (bytes == 0)
        bytes = 1;
    void* block = nullptr;
    // aligned_alloc gets a whole multiple of the alignment: 100 bytes at 64 become 128.
    if (alignment <= alignof(std::max_align_t))
        block = std::malloc(bytes);
    else
        block = std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
    return block;
}
} // namespace

namespace quillane
{
AllocationProbe::AllocationProbe() noexcept
{
    // A further probe on the same thread restarts the count at 0.
    counted = 0;
    counting = true;
}

AllocationProbe::~AllocationProbe()
{
    counting = false;
}

long AllocationProbe::allocations() const noexcept
{
    return counted;
}
} // namespace quillane

void* operator new(std::size_t bytes)
{
    if (void* block = allocate(bytes, alignof(std::max_align_t)))
        return block;
    throw std::bad_alloc();
}

void* operator new[](std::size_t bytes)
{
    return ::operator new(bytes);
}

void* operator new(std::size_t bytes, std::align_val_t alignment)
{
    if (void* block = allocate(bytes, static_cast<std::size_t>(alignment)))
        return block;
    throw std::bad_alloc();
}

void* operator new[](std::size_t bytes, std::align_val_t alignment)
{
    return ::operator new(bytes, alignment);
}

void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept
{
    return allocate(bytes, alignof(std::max_align_t));
}

void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocate(bytes, static_cast<std::size_t>(alignment));
}

// free takes blocks from both malloc and aligned_alloc, so size and alignment can be ignored
// throughout.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
