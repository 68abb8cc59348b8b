/*
 * Keeps one model's tensors in a single flat vector and cuts spans out of it with the offsets and
 * lengths of the mask layout. Element access goes through those spans, so edits land directly in
 * the storage. scrambleTable takes the same vector in the same order and turns a copy of it into
 * the stored bytes.
 */
#include "tools/maskgen/MaskTensorSet.h"

#include "mask/MaskScramble.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quillane::maskgen
{
static_assert(std::endian::native == std::endian::little, "the stored tables are little-endian");

MaskTensorSet::MaskTensorSet(int hiddenSize)
    : size(hiddenSize), values(maskStoredWords(hiddenSize), 0.0f)
{
    // The generator's check refuses divisors that are not positive, so the zero fill alone would
    // not do.
    auto divisors = tensor(MaskTensor::inputStd);
    std::fill(divisors.begin(), divisors.end(), 1.0f);
}

std::span<float> MaskTensorSet::tensor(MaskTensor which) noexcept
{
    return std::span<float>(values).subspan(maskStoredOffset(size, which), maskTensorLength(size, which));
}

std::span<const float> MaskTensorSet::tensor(MaskTensor which) const noexcept
{
    return std::span<const float>(values).subspan(maskStoredOffset(size, which), maskTensorLength(size, which));
}

float& MaskTensorSet::at(MaskTensor which, std::size_t row, std::size_t column) noexcept
{
    // Rows are contiguous: with 10 columns, row 2, column 3 is element 23.
    return tensor(which)[row * maskTensorShape(size, which).columns + column];
}

float MaskTensorSet::at(MaskTensor which, std::size_t row, std::size_t column) const noexcept
{
    return tensor(which)[row * maskTensorShape(size, which).columns + column];
}

std::vector<std::byte> scrambleTable(const MaskTensorSet& tensors, std::uint64_t seed)
{
    const auto words = tensors.words();
    std::vector<std::uint32_t> bits(words.size());
    for (std::size_t w = 0; w < words.size(); ++w)
        bits[w] = std::bit_cast<std::uint32_t>(words[w]);
    maskScrambleWords(bits.data(), bits.size(), seed);
    std::vector<std::byte> stored(bits.size() * sizeof(std::uint32_t));
    // Copies the words in native byte order, which is why the file asserts a little-endian build.
    std::memcpy(stored.data(), bits.data(), stored.size());
    return stored;
}
} // namespace quillane::maskgen
