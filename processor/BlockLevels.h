#pragma once

#include <algorithm>
#include <cmath>

namespace quillane
{
// Peak magnitude and mean square of the first channels of a block, the
// larger of the channels each. The sum of squares is kept in double. An empty
// block, or a buffer the framework marked clear, measures 0.
struct BlockLevels
{
    float peak = 0.0f;
    double meanSquare = 0.0;
};

inline BlockLevels measureBlock(const float* const* channels, int channelCount, int samples, bool markedClear) noexcept
{
    BlockLevels levels;
    if (markedClear || samples <= 0)
        return levels;
    for (int c = 0; c < channelCount; ++c)
    {
        const float* x = channels[c];
        float peak = 0.0f;
        double sum = 0.0;
        for (int i = 0; i < samples; ++i)
        {
            peak = std::max(peak, std::fabs(x[i]));
            sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
        }
        levels.peak = std::max(levels.peak, peak);
        levels.meanSquare = std::max(levels.meanSquare, sum / samples);
    }
    return levels;
}

// A linear level as meter decibels: 20 log10 x, never below -100; 0 gives -100.
inline float meterDb(double level) noexcept
{
    if (! (level > 0.0))
        return -100.0f;
    return static_cast<float>(std::max(20.0 * std::log10(level), -100.0));
}
} // namespace quillane
