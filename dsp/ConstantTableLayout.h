#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The shape of the seven constant tables: how many floats each holds, how the
// first two are cut into views, and the keystream their stored form is
// scrambled with. The build's table generator (tools/tables) and the loader in
// the engine both read this header, so the embedded data and the code that
// unpacks it cannot disagree.

namespace quillane
{
inline constexpr int constantTableCount = 7;

// Floats used by T1 .. T7, in load order.
inline constexpr std::array<std::size_t, constantTableCount> constantTableFloats {
    3072,   // T1: feedback reducer trigger network
    6048,   // T2: feedback reducer embedding network, then the scene classifier
    318841, // T3: Riz Ivazov network
    12469,  // T4: band-history network, single microphone
    12469,  // T5: band-history network, ensemble
    12469,  // T6: band-history network, linked microphones
    31388,  // T7: Automix network, with its three-value header
};

inline constexpr std::size_t constantTableAlignment = 64;
inline constexpr std::size_t floatsPerAlignment = constantTableAlignment / sizeof(float);

// Every table buffer is rounded up to whole 64-byte lines, so that vector loads
// over a table's tail stay inside it. The padding holds zeros.
constexpr std::size_t paddedTableFloats(std::size_t floats) noexcept
{
    return (floats + floatsPerAlignment - 1) / floatsPerAlignment * floatsPerAlignment;
}

// The twenty fixed views into T1 and T2, in storage order.
enum class ConstantView : int
{
    // T1: trigger network (28 inputs, 48 and 32 ReLU units, one sigmoid output).
    triggerMeans,
    triggerScales,
    triggerWeights1,
    triggerBiases1,
    triggerWeights2,
    triggerBiases2,
    triggerOutputWeights,
    triggerOutputBias,
    // T2, first part: embedding network (36 inputs, 32 ReLU units, 16 sigmoid outputs).
    embeddingMeans,
    embeddingScales,
    embeddingWeights1,
    embeddingBiases1,
    embeddingWeights2,
    embeddingBiases2,
    // T2, second part: scene classifier (32 inputs, recurrent layer of 24 cells, one output).
    sceneInputWeights,
    sceneRecurrentWeights,
    sceneInputBiases,
    sceneRecurrentBiases,
    sceneOutputWeights,
    sceneOutputBias,
};

inline constexpr int constantViewCount = 20;

struct ConstantViewShape
{
    int table;          // 0 for T1, 1 for T2
    std::size_t floats; // stored length (some views carry a few unused floats)
};

inline constexpr std::array<ConstantViewShape, constantViewCount> constantViewShapes { {
    { 0, 32 },   // triggerMeans: 28 used
    { 0, 32 },   // triggerScales: 28 used
    { 0, 1344 }, // triggerWeights1: 48 rows x 28
    { 0, 48 },   // triggerBiases1
    { 0, 1536 }, // triggerWeights2: 32 rows x 48
    { 0, 32 },   // triggerBiases2
    { 0, 32 },   // triggerOutputWeights
    { 0, 16 },   // triggerOutputBias: 1 used
    { 1, 48 },   // embeddingMeans: 36 used
    { 1, 48 },   // embeddingScales: 36 used
    { 1, 1152 }, // embeddingWeights1: 32 rows x 36
    { 1, 32 },   // embeddingBiases1
    { 1, 512 },  // embeddingWeights2: 16 rows x 32
    { 1, 16 },   // embeddingBiases2
    { 1, 2304 }, // sceneInputWeights: 72 rows x 32, gates reset, update, candidate
    { 1, 1728 }, // sceneRecurrentWeights: 72 rows x 24
    { 1, 80 },   // sceneInputBiases: 72 used
    { 1, 80 },   // sceneRecurrentBiases: 72 used
    { 1, 32 },   // sceneOutputWeights: 24 used
    { 1, 16 },   // sceneOutputBias: 1 used
} };

constexpr std::size_t viewFloatsOfTable(int table) noexcept
{
    std::size_t sum = 0;
    for (const auto& shape : constantViewShapes)
        if (shape.table == table)
            sum += shape.floats;
    return sum;
}

static_assert(viewFloatsOfTable(0) == constantTableFloats[0], "T1's views must fill it exactly");
static_assert(viewFloatsOfTable(1) == constantTableFloats[1], "T2's views must fill it exactly");

// The Automix network table starts with three sizes stored as floats: the
// network width (at most automixMaxWidth), then the peer encoder's two widths.
inline constexpr int automixMaxWidth = 64;
inline constexpr int automixEncoderWidth = 32;
inline constexpr int automixEmbeddingWidth = 24;

// The stored form of each table is its padded float words combined by
// exclusive-or with a keystream, one per table, so the trained parameters do
// not sit in the module as plain floats.
constexpr std::uint32_t constantTableSeed(int table) noexcept
{
    return (0x9E3779B9u * static_cast<std::uint32_t>(table + 1)) ^ 0x51A7C0DEu;
}

// xorshift32: cheap, and never reaches zero from a non-zero seed.
class ConstantTableKeystream
{
public:
    explicit constexpr ConstantTableKeystream(std::uint32_t seed) noexcept
        : state(seed != 0 ? seed : 0x2545F491u)
    {
    }

    constexpr std::uint32_t next() noexcept
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }

private:
    std::uint32_t state;
};

// Bytes of the embedded data: the seven padded tables one after the other.
constexpr std::size_t constantTableBlobBytes() noexcept
{
    std::size_t floats = 0;
    for (auto count : constantTableFloats)
        floats += paddedTableFloats(count);
    return floats * sizeof(float);
}
} // namespace quillane
