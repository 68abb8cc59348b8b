#pragma once

#include <cstddef>
#include <string_view>

namespace quillane
{
// Memory shared by every copy of the module inside this process and by nothing
// else. A block is an anonymous memory file (memfd) of the given name mapped
// shared; a second copy of the module, with static storage of its own, finds
// the block again in the process's own mapping list under that name and uses
// the same address, since it lives in the same address space. The block never
// outlives the process, leaves nothing in the file system, and is not passed
// on to forked children.
//
// Callers serialise find-then-create (see CreationLock); these functions do
// not lock.

enum class SharedMemorySearch
{
    absent,   // no block of that name is mapped in this process
    found,    // address holds the block
    unusable, // a mapping of that name exists but does not fit, or the mapping list cannot be read
};

struct SharedMemoryLookup
{
    SharedMemorySearch result = SharedMemorySearch::absent;
    void* address = nullptr;
};

// Looks for a block of this name created in this process by createProcessSharedMemory.
// A block fits when it is mapped read-write and shared from offset 0 over the
// size rounded up to whole pages.
SharedMemoryLookup findProcessSharedMemory(std::string_view name, std::size_t size);

// Creates a zero-filled block of the given size under the name and maps it for
// the rest of the process's life. Null when any step fails (nothing is left
// behind then).
void* createProcessSharedMemory(std::string_view name, std::size_t size);
} // namespace quillane
