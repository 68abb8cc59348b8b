#pragma once

namespace quillane::test
{
// Counts the heap allocations (operator new in every form, malloc, calloc,
// realloc, posix_memalign, aligned_alloc) that the calling thread makes while
// a scope is open. This program replaces the global allocation functions to
// see them.
class AllocationScope
{
public:
    AllocationScope() noexcept;
    ~AllocationScope();

    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    long count() const noexcept;

private:
    long start;
};
} // namespace quillane::test
