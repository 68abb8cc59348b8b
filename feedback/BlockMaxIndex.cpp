/*
 * Answers range-maximum queries by joining the stored maxima of whole blocks with direct scans of
 * the loose bins at either end. build fills the table and keeps the caller's pointer, so the
 * spectrum must stay alive, as well as unchanged, until the last query. Each scan passes its
 * running maximum to the next, which lets empty pieces drop out without a special case.
 */
#include "feedback/BlockMaxIndex.h"

#include <algorithm>

namespace quillane {

namespace {

// A NaN candidate compares false and so never replaces the running maximum,
// whatever order the lanes see the values in.
inline float laneMax (float running, float candidate) noexcept
{
    return candidate > running ? candidate : running;
}

// Four-lane maximum of values[first..last], starting from `start`.
inline float scanMax (const float* values, int32_t first, int32_t last, float start) noexcept
{
    float lane[4] = { start, start, start, start };
    int32_t i = first;
    for (; i + 3 <= last; i += 4)
        for (int j = 0; j < 4; ++j)
            lane[j] = laneMax (lane[j], values[i + j]);
    for (; i <= last; ++i)
        lane[0] = laneMax (lane[0], values[i]);
    return laneMax (laneMax (lane[0], lane[1]), laneMax (lane[2], lane[3]));
}

} // namespace

void BlockMaxIndex::build (const float* spectrum, int32_t count) noexcept
{
    levels = spectrum;
    binCount = count;
    if (count < blockSize || spectrum == nullptr)
        return;

    const int32_t blocks = std::min (blockCapacity, count / blockSize);
    for (int32_t b = 0; b < blocks; ++b)
    {
        const float* block = spectrum + b * blockSize;
        float lane[4] = { blockFloor, blockFloor, blockFloor, blockFloor };
        for (int32_t i = 0; i < blockSize; i += 4)
            for (int j = 0; j < 4; ++j)
                lane[j] = laneMax (lane[j], block[i + j]);
        blockMax[static_cast<size_t> (b)] = laneMax (laneMax (lane[0], lane[1]), laneMax (lane[2], lane[3]));
    }
}

float BlockMaxIndex::rangeMax (int32_t lo, int32_t hi) const noexcept
{
    if (hi < lo || levels == nullptr)
        return floorDb;

    // First block starting at or after lo, and the block after the last one that ends by hi. For
    // lo = 5, hi = 40 these are 1 and 2: block 1 covers bins 16..31, bins 5..15 and 32..40 are
    // scanned.
    const int32_t firstBlock = (lo + blockSize - 1) / blockSize;
    const int32_t endBlock = (hi + 1) / blockSize;

    // The second test keeps endBlock at 256 or less, the table's size. With fewer than 16 bins
    // endBlock is 0, so old maxima are not read.
    if (endBlock > firstBlock && hi + 1 < (blockCapacity + 1) * blockSize)
    {
        float running = scanMax (blockMax.data(), firstBlock, endBlock - 1, floorDb);
        running = scanMax (levels, lo, firstBlock * blockSize - 1, running);
        return scanMax (levels, endBlock * blockSize, hi, running);
    }
    return scanMax (levels, lo, hi, floorDb);
}

} // namespace quillane
