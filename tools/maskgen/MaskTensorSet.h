#pragma once

// The unscrambled tensors of one mask model, back to back in storage order,
// and their scrambled stored form as the module embeds it.

#include "mask/MaskLayout.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillane::maskgen
{
class MaskTensorSet
{
public:
    // Every value 0 except the feature divisors, which start at 1.
    explicit MaskTensorSet(int hiddenSize);

    int hiddenSize() const noexcept { return size; }
    std::span<float> tensor(MaskTensor which) noexcept;
    std::span<const float> tensor(MaskTensor which) const noexcept;
    // Element (row, column) of a matrix (column 0 for a vector).
    float& at(MaskTensor which, std::size_t row, std::size_t column = 0) noexcept;
    float at(MaskTensor which, std::size_t row, std::size_t column = 0) const noexcept;

    // All maskStoredWords(hiddenSize) values in storage order.
    std::span<const float> words() const noexcept { return values; }
    std::span<float> words() noexcept { return values; }

private:
    int size;
    std::vector<float> values;
};

// The stored table: each value's IEEE bits, little-endian, XORed word by word
// with the keystream of seed.
std::vector<std::byte> scrambleTable(const MaskTensorSet& tensors, std::uint64_t seed);
} // namespace quillane::maskgen
