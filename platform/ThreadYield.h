#pragma once

#include <sched.h>

namespace quillane
{
// Gives the rest of this thread's time slice to another runnable thread; used
// between the tries of a spin lock so a waiting thread does not starve the holder.
inline void yieldThread() noexcept
{
    ::sched_yield();
}
} // namespace quillane
