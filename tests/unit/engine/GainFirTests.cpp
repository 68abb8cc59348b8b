/*
 * Checks firBlock and firBlockPair, which slide a filter over a run of history samples, against a
 * plain double-precision sum. One test compares values over many lengths and counts, one compares
 * a whole run with the same run cut into pieces, and one uses a filter whose result is known
 * exactly. Taps are stored in reverse, so the last tap weighs the newest sample and the history
 * must hold length - 1 samples more than the outputs asked for.
 */
#include "engine/GainFir.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
std::vector<float> randomVector(std::size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v)
        x = distribution(generator);
    return v;
}

// Output i reads history[i] up to history[i + taps.size() - 1]. Summing in double keeps the
// reference's own rounding far below the tolerance.
double referenceOutput(const std::vector<float>& taps, const std::vector<float>& history, int i)
{
    double sum = 0.0;
    for (std::size_t j = 0; j < taps.size(); ++j)
        sum += static_cast<double>(taps[j]) * history[static_cast<std::size_t>(i) + j];
    return sum;
}
} // namespace

TEST(GainFir, MatchesTheDirectConvolutionForEveryLengthAndCount)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
    for (int length : { 8, 256, 1024, 1032, 2048, 4096 })
        for (int count : { 1, 3, 4, 7, 8, 13, 64, 256 })
        {
            SCOPED_TRACE(::testing::Message() << length << " taps, " << count << " outputs");
            const auto taps = randomVector(static_cast<std::size_t>(length), 1u);
            // A seed of its own makes the two filters differ, so results written to the wrong
            // output buffer would fail.
            const auto previousTaps = randomVector(static_cast<std::size_t>(length), 2u);
            // The last output reads up to index count + length - 2: 3 outputs of 8 taps need 10
            // samples.
            const auto history = randomVector(static_cast<std::size_t>(count + length - 1), 3u);
            std::vector<float> single(static_cast<std::size_t>(count)), current(single), previous(single);
            firBlock(taps.data(), history.data(), length, single.data(), count);
            firBlockPair(taps.data(), previousTaps.data(), history.data(), length, current.data(), previous.data(),
                         count);
            // Float rounding grows with the number of terms, so the bound does too: 8e-6 for 8
            // taps, about 0.004 for 4096.
            const double tolerance = 1e-6 * length;
            for (int i = 0; i < count; ++i)
            {
                ASSERT_NEAR(single[i], referenceOutput(taps, history, i), tolerance) << i;
                ASSERT_NEAR(previous[i], referenceOutput(previousTaps, history, i), tolerance) << i;
                // Equality is exact here: computing a second filter alongside must not change the
                // first one's rounding.
                ASSERT_EQ(current[i], single[i]) << i;
            }
        }
    });
}

TEST(GainFir, AnOutputDoesNotDependOnHowTheRunIsCut)
{
    vectortest::forEveryVectorTarget([](VectorTarget) {
    // 1032 taps: on sixteen lanes the sums end with a tail of eight.
    constexpr int length = 1032;
    // Pieces above 1 never divide 61, so each of those runs ends on a shorter call; 17 leaves 10.
    constexpr int count = 61;
    const auto taps = randomVector(length, 4u);
    const auto previousTaps = randomVector(length, 5u);
    const auto history = randomVector(count + length - 1, 6u);
    std::vector<float> whole(count), wholePrevious(count);
    firBlockPair(taps.data(), previousTaps.data(), history.data(), length, whole.data(), wholePrevious.data(), count);

    for (int piece : { 1, 2, 3, 5, 9, 17 })
    {
        SCOPED_TRACE(piece);
        std::vector<float> cut(count), cutPrevious(count), cutSingle(count);
        for (int start = 0; start < count; start += piece)
        {
            const int n = std::min(piece, count - start);
            // History and outputs advance together, so output 0 of the call at start 17 reads the
            // same samples as output 17 of the whole run.
            firBlockPair(taps.data(), previousTaps.data(), history.data() + start, length, cut.data() + start,
                         cutPrevious.data() + start, n);
            firBlock(taps.data(), history.data() + start, length, cutSingle.data() + start, n);
        }
        EXPECT_EQ(cut, whole);
        EXPECT_EQ(cutPrevious, wholePrevious);
        EXPECT_EQ(cutSingle, whole);
    }
    });
}

TEST(GainFir, AUnitImpulseAtDelayZeroPassesTheInputExactly)
{
    constexpr int length = 2048;
    std::vector<float> taps(length, 0.0f);
    taps.back() = 1.0f;
    const auto history = randomVector(100 + length - 1, 7u);
    std::vector<float> out(100), previous(100);
    firBlockPair(taps.data(), taps.data(), history.data(), length, out.data(), previous.data(), 100);
    for (int i = 0; i < 100; ++i)
    {
        // The zero taps add nothing and the last tap is 1, so even rounding leaves no difference:
        // output 0 is history[2047].
        ASSERT_EQ(out[i], history[static_cast<std::size_t>(i + length - 1)]);
        ASSERT_EQ(previous[i], out[i]);
    }
}
} // namespace quillane
