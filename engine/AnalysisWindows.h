#pragma once

#include <vector>

namespace quillane
{
// The windows and the taper an engine computes for its frame (n = fftSize,
// h = hopSize, single precision). Each call rewrites every element and keeps
// the vector's storage when it is large enough.

// The asymmetric low-delay analysis window: the rising half of a square-root
// Hann window of length 2 (n - h), then the falling half of one of length 2h.
void buildAnalysisWindow(std::vector<float>& window, int n, int h);

// The overlap-add synthesis window: a Hann window of length 2h over the last
// 2h samples divided by the analysis window, 0 before.
void buildSynthesisWindow(std::vector<float>& window, const std::vector<float>& analysisWindow, int n, int h);

// The tail taper of a designed filter of n taps: 1.0, falling as a half
// cosine over the last n / 8 taps.
void buildTailTaper(std::vector<float>& taper, int n);
} // namespace quillane
