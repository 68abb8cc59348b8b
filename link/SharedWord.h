#pragma once

#include <atomic>
#include <cstdint>

namespace quillane
{
// The shared tables declare their words as plain 32-bit fields, so that their
// layout is fixed byte for byte and trivially copyable; every access from more
// than one thread goes through an atomic reference to the field.
static_assert(std::atomic_ref<int32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<float>::is_always_lock_free);
static_assert(std::atomic_ref<int32_t>::required_alignment == alignof(int32_t));
static_assert(std::atomic_ref<uint32_t>::required_alignment == alignof(uint32_t));
static_assert(std::atomic_ref<float>::required_alignment == alignof(float));

inline std::atomic_ref<int32_t> word(int32_t& field) noexcept
{
    return std::atomic_ref<int32_t>(field);
}

inline std::atomic_ref<uint32_t> word(uint32_t& field) noexcept
{
    return std::atomic_ref<uint32_t>(field);
}

inline std::atomic_ref<float> word(float& field) noexcept
{
    return std::atomic_ref<float>(field);
}
} // namespace quillane
