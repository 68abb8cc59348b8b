#pragma once

// The keystream that scrambles a stored mask table. Each table has its own
// stream, started from the model's seed; word w of the table is XORed with
// keystream word w, so the tensors of a table share one running stream. The
// generator is SplitMix64, stepped once per word; since its state after w
// steps is seed + w x gamma, any word can be reached directly, which lets the
// loader work on several words at a time.

#include <cstddef>
#include <cstdint>

namespace quillane
{
constexpr std::uint32_t maskKeystreamWord(std::uint64_t seed, std::size_t wordIndex) noexcept
{
    std::uint64_t z = seed + (static_cast<std::uint64_t>(wordIndex) + 1) * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<std::uint32_t>(z >> 32);
}

// Scrambling and unscrambling are the same XOR.
inline void maskScrambleWords(std::uint32_t* words, std::size_t count, std::uint64_t seed,
                              std::size_t firstWordIndex = 0) noexcept
{
    for (std::size_t i = 0; i < count; ++i)
        words[i] ^= maskKeystreamWord(seed, firstWordIndex + i);
}
} // namespace quillane
