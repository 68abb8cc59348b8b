#pragma once

#include <vector>

namespace quillane::tables
{
// The plain values of the Automix network's table (T7), in storage order.
std::vector<float> automixTable();
} // namespace quillane::tables
