#pragma once

#include <array>
#include <cstdint>

namespace quillane {

// Highest level between two bins of a dB spectrum, answered from 16-bin block
// maxima so the per-peak octave test reads a few blocks instead of every bin.
// Build once per pass after the spectrum is final; the spectrum must not change
// between the build and the queries that rely on it. Audio thread only.
class BlockMaxIndex
{
public:
    static constexpr int32_t blockSize = 16;
    static constexpr int32_t blockCapacity = 256;
    static constexpr float floorDb = -200.0f;
    static constexpr float blockFloor = -1e30f;

    // Stores the pointer and count; recomputes the whole blocks (at most 256).
    // With fewer than 16 bins no block is recomputed and the old maxima stay.
    void build (const float* spectrum, int32_t binCount) noexcept;

    // max(-200, highest level over bins lo..hi inclusive); NaN bins never win,
    // an empty range (hi < lo) yields -200. The caller keeps 0 <= lo and
    // hi <= binCount - 1 of the last build.
    float rangeMax (int32_t lo, int32_t hi) const noexcept;

    const float* levels = nullptr;
    std::array<float, blockCapacity> blockMax {};
    int32_t binCount = 0;
};

} // namespace quillane
