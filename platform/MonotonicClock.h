#pragma once

#include <cstdint>

namespace quillane
{
// Milliseconds of the monotonic clock, truncated to 32 bits. Every time stamp in
// the shared tables uses it; ages are unsigned 32-bit differences, so the wrap
// after about 49 days does not disturb them. Safe on the audio thread.
uint32_t monotonicMillis() noexcept;
} // namespace quillane
