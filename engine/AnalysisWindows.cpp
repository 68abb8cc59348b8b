/*
 * Computes a synthesis window to match a given analysis window.
 */
#include "engine/AnalysisWindows.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillane
{
void buildSynthesisWindow(std::vector<float>& window, std::span<const float> analysisWindow, int n, int h)
{
    constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;
    window.assign(static_cast<std::size_t>(n), 0.0f);
    // For n = 8 and h = 2, start is 4 and the Hann values are 0, 0.5, 1, 0.5.
    const int start = std::max(0, n - 2 * h);
    for (int i = start; i < n; ++i)
    {
        const float hann = std::max(0.0f, 0.5f - 0.5f * std::cos(twoPi * static_cast<float>(i - start)
                                                                  / static_cast<float>(2 * h)));
        // The floor avoids division by zero where the analysis window vanishes.
        window[i] = hann / std::max(1e-9f, analysisWindow[i]);
    }
}
} // namespace quillane
