#pragma once

#include <vector>

namespace quillane
{
// The plain values of the Riz Ivazov network's constant table (see
// RustleTable.cpp for how the detector is built).
std::vector<float> rustleTable();
} // namespace quillane
