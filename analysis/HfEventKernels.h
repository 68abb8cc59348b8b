#pragma once

#include <cstddef>

// The high-band event analyser's per-bin power law, on the vector target
// chosen at load. Audio thread: no allocation, no state.
namespace quillane::hfevent
{
// t[i] = std::pow(t[i], e[i]) where t[i] < 1 and e[i] < 1, t[i] unchanged
// elsewhere (a not-a-number in either leaves it as it is). Positive normal
// t[i] through the vector exp and log (within about 1e-6 of std::pow); zero,
// subnormal and negative ones through std::pow itself.
void powerLawBelowOne(float* t, const float* e, std::size_t n) noexcept;
} // namespace quillane::hfevent
