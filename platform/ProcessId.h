#pragma once

#include <cstdint>
#include <unistd.h>

namespace quillane
{
// The id of the calling process, as it appears in the shared segments' names.
inline uint32_t currentProcessId() noexcept
{
    return static_cast<uint32_t>(::getpid());
}
} // namespace quillane
