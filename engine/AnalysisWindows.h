#pragma once

#include <span>
#include <vector>

namespace quillane
{
// The overlap-add synthesis window of a frame (n = fftSize, h = hopSize): a
// Hann window of length 2h over the last 2h samples divided by the analysis
// window, 0 before, so that the two windows together make a Hann window whose
// hop-shifted copies sum to one. Rewrites every element and keeps the
// vector's storage when it is large enough. Preparation only.
void buildSynthesisWindow(std::vector<float>& window, std::span<const float> analysisWindow, int n, int h);
} // namespace quillane
