#include "engine/AnalysisWindows.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillane
{
namespace
{
constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;

float hannTerm(int i, int length) noexcept
{
    const float value = 0.5f - 0.5f * std::cos(twoPi * static_cast<float>(i) / static_cast<float>(length));
    return std::max(0.0f, value);
}
} // namespace

void buildAnalysisWindow(std::vector<float>& window, int n, int h)
{
    window.assign(static_cast<std::size_t>(n), 0.0f);
    const int rise = n - h;
    for (int i = 0; i < rise; ++i)
        window[i] = std::sqrt(hannTerm(i, 2 * rise));
    for (int i = rise; i < n; ++i)
        window[i] = std::sqrt(hannTerm(i - n + 2 * h, 2 * h));
}

void buildSynthesisWindow(std::vector<float>& window, const std::vector<float>& analysisWindow, int n, int h)
{
    window.assign(static_cast<std::size_t>(n), 0.0f);
    const int start = std::max(0, n - 2 * h);
    for (int i = start; i < n; ++i)
        window[i] = hannTerm(i - (n - 2 * h), 2 * h) / std::max(1e-9f, analysisWindow[i]);
}

void buildTailTaper(std::vector<float>& taper, int n)
{
    taper.assign(static_cast<std::size_t>(n), 1.0f);
    const int tail = n / 8;
    if (tail <= 0)
        return;
    for (int i = n - tail; i < n; ++i)
        taper[i] = 0.5f + 0.5f * std::cos(std::numbers::pi_v<float> * static_cast<float>(i - (n - tail))
                                          / static_cast<float>(tail));
}
} // namespace quillane
