#pragma once

#include <atomic>
#include <cstdint>

namespace quillane
{
// The words the audio thread publishes for the editor. Each is one 32-bit atomic,
// so a reader on the message thread always sees a whole value.
struct ProcessorMeters
{
    std::atomic<float> inRms { -100.0f };   // dB
    std::atomic<float> outRms { -100.0f };  // dB
    std::atomic<float> inPk { -100.0f };    // dB
    std::atomic<float> outPk { -100.0f };   // dB
    std::atomic<float> removed { 0.0f };    // dB
    std::atomic<float> t60 { 1.0f };        // seconds
    std::atomic<int32_t> notches { 0 };     // rings held
    std::atomic<float> cpu { 0.0f };        // percent

    static_assert(std::atomic<float>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free);
};
} // namespace quillane
