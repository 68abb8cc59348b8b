#pragma once

namespace quillane
{
// Counts the heap allocations this thread makes while a probe is alive (the
// test program replaces the global allocation functions). Per-hop calls of the
// analysis must leave the count at 0.
class AllocationProbe
{
public:
    AllocationProbe() noexcept;
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    long allocations() const noexcept;
};
} // namespace quillane
