/*
 * Replaces the C and C++ allocation functions of the whole program with versions that count, then
 * forward to glibc. The count is kept per thread and rises only while that thread has a scope
 * open, so other threads do not disturb a measurement. A scope remembers the running total at its
 * start and reports the difference. Releasing memory is not counted.
 */
#include "AllocationCounter.h"

#include <cerrno>
#include <cstddef>
#include <new>

// glibc's own allocator entry points, so the replacements below can forward
// to the allocator they stand in front of.
extern "C"
{
// The replacements must call these names: calling plain malloc from inside malloc would recurse
// without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace
{
// Both start from constants, so no initialiser has to run when the first allocation of a thread
// reaches them.
thread_local int openScopes = 0;
thread_local long allocations = 0;

inline void noteAllocation() noexcept
{
    // Each entry point calls this once, before it tries to allocate, so a request that fails
    // counts too.
    if (openScopes > 0)
        ++allocations;
}

void* allocateOrThrow(std::size_t size)
{
    noteAllocation();
    // operator new must return a non-null pointer even for size 0, so at least one byte is asked
    // for.
    if (void* block = __libc_malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment)
{
    noteAllocation();
    if (void* block = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}
} // namespace

namespace quillane::test
{
// The total is never reset, which lets scopes nest: if an outer scope sees two allocations and an
// inner one then sees a third, the inner counts 1 and the outer 3. A scope must be closed on the
// thread that opened it, since both counters belong to the thread.
AllocationScope::AllocationScope() noexcept : start(allocations)
{
    ++openScopes;
}

AllocationScope::~AllocationScope()
{
    --openScopes;
}

long AllocationScope::count() const noexcept
{
    return allocations - start;
}
} // namespace quillane::test

extern "C"
{
void* malloc(std::size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    noteAllocation();
    return __libc_calloc(count, size);
}

// Counts as one allocation even when the block is resized in place.
void* realloc(void* block, std::size_t size)
{
    noteAllocation();
    return __libc_realloc(block, size);
}

void free(void* block)
{
    __libc_free(block);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size)
{
    noteAllocation();
    // A power of two no smaller than a pointer is also a multiple of its size, as POSIX asks. With
    // 8-byte pointers 16 passes, while 4 and 24 are refused.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* block = __libc_memalign(alignment, size);
    // Failure is told by the return value, and the caller's pointer is left unwritten.
    if (block == nullptr)
        return ENOMEM;
    *result = block;
    return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    noteAllocation();
    return __libc_memalign(alignment, size);
}
}

// The operators go straight to glibc's entry points, not through the malloc above, so one new
// counts once.
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

// Aligned blocks come from the same glibc heap, so every form of delete can hand its block to the
// one free function.
void operator delete(void* block) noexcept { __libc_free(block); }
void operator delete[](void* block) noexcept { __libc_free(block); }
void operator delete(void* block, std::size_t) noexcept { __libc_free(block); }
void operator delete[](void* block, std::size_t) noexcept { __libc_free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { __libc_free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { __libc_free(block); }
void operator delete(void* block, std::align_val_t) noexcept { __libc_free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { __libc_free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { __libc_free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { __libc_free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(block); }
