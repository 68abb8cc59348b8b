/*
 * Holds the reducer's vectorised kernels to plain scalar loops written out in the tests. Each test
 * draws inputs from a seeded generator or a fixed table, works out the expected result with the
 * loop, runs the kernel on the same data and compares. All but the power sum run inside
 * forEveryVectorTarget, and the generator is not reseeded between targets, so each target gets
 * fresh data. Float arrays are compared bit for bit, while the power sum has a tolerance because
 * its order of addition may differ. Kernels that update in place need their expected copies taken
 * before the call.
 */
#include "feedback/FeedbackReducerKernels.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
// Below the smallest normal float, about 1.18e-38, yet still greater than 0. A target that flushed
// it to zero would take the other branch of a "> 0" test.
constexpr float denormal = 1e-40f;

// Values around every threshold the loops test, with the awkward ones.
const float awkward[] = { 0.0f, -0.0f, denormal, -denormal, nan, inf, -inf, 0.5f, 0.25f, 1e-3f, -1e-3f, 4.0f, -2.0f };

std::vector<float> mixedValues(std::mt19937& generator, int count, float spread)
{
    std::uniform_real_distribution<float> value(-spread, spread);
    // The range includes both ends, 0 to 26 for the 13 awkward values, so 13 draws in 27 pick one
    // of them and the rest are uniform. Awkward values can lie outside the spread.
    std::uniform_int_distribution<int> pick(0, 2 * static_cast<int>(std::size(awkward)));
    std::vector<float> values(static_cast<size_t>(count));
    for (auto& v : values)
    {
        const int i = pick(generator);
        v = i < static_cast<int>(std::size(awkward)) ? awkward[i] : value(generator);
    }
    return values;
}

// Equal to the bit, NaN included.
void expectSameBits(const std::vector<float>& actual, const std::vector<float>& expected, const char* what)
{
    // Checked first because the loop indexes both vectors by the length of actual. A failed ASSERT
    // leaves only this helper, and the calling test carries on.
    ASSERT_EQ(actual.size(), expected.size());
    // Comparing bytes tells -0 from 0 and accepts a NaN with the same bits, neither of which ==
    // would do.
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_EQ(std::memcmp(&actual[i], &expected[i], sizeof(float)), 0)
            << what << " at " << i << ": " << actual[i] << " vs " << expected[i];
}
} // namespace

TEST(FeedbackReducerKernels, ReleaseAndTestTimersFollowThePlainLoopsOnEveryVectorTarget)
{
    std::mt19937 generator(29u);
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        for (int count : { 0, 1, 5, 37, 513 }) // partial vectors on every target
        {
            SCOPED_TRACE(count);
            auto cut = mixedValues(generator, count, 30.0f);
            auto hold = mixedValues(generator, count, 0.05f);
            auto released = mixedValues(generator, count, 1.0f);
            auto block = mixedValues(generator, count, 2.0f);
            auto backoff = mixedValues(generator, count, 4.0f);
            // One hop is 1.333 ms, so a released cut falls 0.4 dB per hop and a normal one about
            // 0.027 dB.
            const float hs = 64.0f / 48000.0f, releasedStep = 300.0f * hs, normalStep = 20.0f * hs;
            const float backoffStep = 0.25f * hs;

            auto expectedCut = cut, expectedHold = hold, expectedReleased = released;
            float expectedMax = 0.0f;
            for (int k = 0; k < count; ++k)
            {
                // A bin either ages its hold or lowers its cut in one hop, not both. The hold is
                // not clamped: 0.001 - 0.00133 leaves about -0.00033, and the release begins on
                // the next hop. A NaN hold fails the test and counts as expired.
                if (expectedHold[k] > 0.0f)
                    expectedHold[k] -= hs;
                else if (expectedCut[k] > 0.0f)
                    expectedCut[k] = std::max(0.0f, expectedCut[k] - (expectedReleased[k] > 0.5f ? releasedStep : normalStep));
                // The released mark goes in the same hop that the cut reaches 0: a released cut of
                // 0.3 dB less 0.4 clamps to 0 and clears it. A NaN cut fails the comparison and
                // keeps its mark.
                if (expectedCut[k] <= 0.0f)
                    expectedReleased[k] = 0.0f;
                // With the running maximum as first argument, std::max ignores a NaN cut. Swapping
                // the arguments would let it through.
                expectedMax = std::max(expectedMax, expectedCut[k]);
            }
            const float largest = releaseTriggerCuts({ cut.data(), hold.data(), released.data() }, hs, releasedStep,
                                                     normalStep, count);
            expectSameBits(cut, expectedCut, "cut");
            expectSameBits(hold, expectedHold, "hold");
            expectSameBits(released, expectedReleased, "released");
            ASSERT_EQ(largest, expectedMax);

            // The test timers over an inner range, as the reducer runs them.
            const int first = std::min(1, count), end = std::max(first, count - 1);
            auto expectedBlock = block, expectedBackoff = backoff;
            // The range is empty for counts 0 and 1, and 1 to 3 for count 5. The end bins must
            // stay as they were, which the comparison of whole vectors checks.
            for (int k = first; k < end; ++k)
            {
                if (expectedBlock[k] > 0.0f)
                    expectedBlock[k] = std::max(0.0f, expectedBlock[k] - hs);
                // A NaN backoff becomes 0.5 because std::max keeps its first argument, whereas a
                // NaN block time fails its "> 0" test and stays NaN.
                expectedBackoff[k] = std::max(0.5f, expectedBackoff[k] - backoffStep);
            }
            ageBinTestTimers({ block.data(), backoff.data() }, hs, backoffStep, first, end);
            expectSameBits(block, expectedBlock, "block");
            expectSameBits(backoff, expectedBackoff, "backoff");
        }
    });
}

TEST(FeedbackReducerKernels, PeakAndBusyMarksFollowThePlainLoopsOnEveryVectorTarget)
{
    std::mt19937 generator(31u);
    std::uniform_real_distribution<float> levelValue(-120.0f, -20.0f);
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        // The marked range runs from 9 to count - 11, so count 20 leaves a single bin and 23
        // leaves four.
        for (int count : { 20, 23, 61, 513 })
        {
            SCOPED_TRACE(count);
            // Levels with plateaus (equal neighbours), NaN and infinities among them.
            std::vector<float> level(static_cast<size_t>(count));
            // Every fifth level copies its left neighbour. Bin 0 has none and keeps its initial 0.
            for (int k = 0; k < count; ++k)
                level[k] = k % 5 == 0 ? level[std::max(0, k - 1)] : levelValue(generator);
            // The places 7, 18, 29 and so on step through the awkward values, with every second
            // one lowered by 40 dB. As 13 is odd, the second round swaps which values are lowered,
            // so with 513 bins each value appears both ways.
            for (int k = 7; k < count; k += 11)
                level[k] = awkward[(k / 11) % std::size(awkward)] - 40.0f * ((k / 11) % 2);
            level[count / 2] = -100.0f; // the level test's own threshold

            // The prominence test reads eight bins to either side, so these margins keep it inside
            // the levels.
            const int first = 9, end = count - 10;
            // A limit of -inf passes any prominence except NaN, which leaves the level and
            // neighbour tests to decide.
            for (float minProminence : { 8.0f, 5.0f, -inf })
            {
                // The 7s outside the range must survive, and the eight spare elements catch a
                // vector store that runs past the last bin.
                std::vector<int32_t> peaks(static_cast<size_t>(count + 8), 7), expected = peaks;
                for (int k = first; k < end; ++k)
                {
                    // The surroundings are the 12 bins at distances 3 to 8, leaving out the line's
                    // own skirt. With those at -60 dB and the bin at -50, the prominence is 10 and
                    // passes both 8 and 5.
                    float sum = 0.0f;
                    for (int j = 3; j <= 8; ++j)
                        sum += level[k - j] + level[k + j];
                    const float l = level[k];
                    // Equality with a neighbour is allowed, so both bins of a plateau can be
                    // peaks. A level of exactly -100 is not one.
                    expected[k] = (l > -100.0f && l >= level[k - 1] && l >= level[k + 1] && l - sum / 12.0f >= minProminence) ? 1 : 0;
                }
                markReducerPeaks(level.data(), peaks.data(), first, end, minProminence);
                ASSERT_EQ(peaks, expected) << minProminence;
            }

            std::vector<int32_t> isPeak(static_cast<size_t>(count + 8));
            for (auto& p : isPeak)
                p = static_cast<int32_t>(generator() % 9 == 0);
            std::vector<std::vector<float>> values;
            ReducerBinState state { isPeak.data(), {} };
            for (int i = 0; i < ReducerBinState::count; ++i)
            {
                // Mostly idle, as in a quiet spectrum, with the awkward values.
                auto v = mixedValues(generator, count, 1.0f);
                // About three values in four become a zero of either sign; neither may mark a bin
                // busy.
                for (auto& x : v)
                    if (generator() % 4 != 0)
                        x = generator() % 2 ? 0.0f : -0.0f;
                values.push_back(std::move(v));
            }
            // The state holds only pointers, so values must stay alive and unresized until
            // markBusyBins has run.
            for (int i = 0; i < ReducerBinState::count; ++i)
                state.values[i] = values[i].data();
            std::vector<int32_t> busy(static_cast<size_t>(count + 8), 7), expected = busy;
            for (int k = first; k < end; ++k)
            {
                // Any nonzero peak mark or any value above 0 makes a bin busy. Denormals and +inf
                // count, while NaN, negatives and -0 do not.
                bool any = isPeak[k] != 0;
                for (const auto& v : values)
                    any = any || v[k] > 0.0f;
                expected[k] = any ? 1 : 0;
            }
            markBusyBins(state, busy.data(), first, end);
            ASSERT_EQ(busy, expected);
        }
    });
}

TEST(FeedbackReducerKernels, SpreadDepthsFollowThePlainLoopOnEveryVectorTarget)
{
    std::mt19937 generator(53u);
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        // The spreads include ones wider than the whole array. Slope 0 gives a plain sliding
        // maximum, a negative slope makes distant neighbours count for more, and a NaN slope
        // leaves each bin with its own depth.
        for (int count : { 1, 6, 37, 513 })
            for (int spread : { 0, 1, 3, 8 })
                for (float slope : { 3.0f, 0.0f, -2.0f, nan })
                {
                    SCOPED_TRACE(testing::Message() << count << " spread " << spread << " slope " << slope);
                    auto cut = mixedValues(generator, count, 20.0f);
                    std::vector<bool> counts(static_cast<size_t>(count));
                    for (int k = 0; k < count; ++k)
                        counts[k] = generator() % 3 != 0;
                    for (bool all : { true, false })
                    {
                        // The reducer's loop: neighbours outside the bins or not counted are skipped.
                        auto counted = [&](int j) { return all || counts[j]; };
                        std::vector<float> expected(static_cast<size_t>(count));
                        for (int k = 0; k < count; ++k)
                        {
                            // At slope 3 a neighbour two bins away with a 10 dB cut gives 10 - 6 =
                            // 4 dB here. A counted NaN stays, since std::max keeps a NaN first
                            // argument.
                            float d = counted(k) ? cut[k] : 0.0f;
                            for (int j = 1; j <= spread; ++j)
                            {
                                const float fall = static_cast<float>(j) * slope;
                                if (k - j >= 0 && counted(k - j))
                                    d = std::max(d, cut[k - j] - fall);
                                if (k + j < count && counted(k + j))
                                    d = std::max(d, cut[k + j] - fall);
                            }
                            expected[k] = d;
                        }
                        // The kernel has no bounds or counted tests: -inf stands for a skipped
                        // neighbour, as it can never raise the maximum. The padding of one spread
                        // at each end makes reads from -spread to count + spread - 1 valid.
                        std::vector<float> padded(static_cast<size_t>(count + 2 * spread), -inf), centre(cut);
                        for (int k = 0; k < count; ++k)
                        {
                            padded[static_cast<size_t>(spread + k)] = counted(k) ? cut[k] : -inf;
                            // The centre needs its own array because an uncounted bin starts at 0
                            // for itself but must be -inf to its neighbours.
                            centre[k] = counted(k) ? cut[k] : 0.0f;
                        }
                        std::vector<float> out(static_cast<size_t>(count));
                        spreadCutDepths(padded.data() + spread, centre.data(), out.data(), count, spread, slope);
                        expectSameBits(out, expected, all ? "all" : "counted");
                    }
                }
    });
}

TEST(FeedbackReducerKernels, AnyAboveFollowsTheLargestElementOnEveryVectorTarget)
{
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        for (int count : { 1, 5, 37, 513 })
            for (int at : { 0, count / 2, count - 1 })
                for (float v : awkward)
                    for (float firstBin : { 0.01f, nan }) // the threshold itself is not above it
                    {
                        std::vector<float> cut(static_cast<size_t>(count), 0.0f);
                        // Skipped when the tested value itself goes into bin 0.
                        if (at > 0)
                            cut[0] = firstBin;
                        cut[static_cast<size_t>(at)] = v;
                        // The caller's rule: a NaN in the first bin hides the rest.
                        const bool fast = !std::isnan(cut[0]) && anyAbove(cut.data(), count, 0.01f);
                        // std::max_element keeps a NaN found first, as nothing compares greater,
                        // so the result is not above 0.01. A NaN further on is passed over. The
                        // shortcut must agree in both cases.
                        ASSERT_EQ(fast, *std::max_element(cut.begin(), cut.end()) > 0.01f)
                            << count << " " << at << " " << v << " " << firstBin;
                    }
    });
}

TEST(FeedbackReducerKernels, PowerSumFollowsTheSumInBinOrder)
{
    std::mt19937 generator(43u);
    // Powers span 28 decades, from 1e-20 to 1e8, so small terms can be lost if the sum is kept too
    // coarsely.
    std::uniform_real_distribution<float> exponent(-20.0f, 8.0f);
    for (int count : { 0, 1, 7, 8, 9, 257, 513 })
    {
        std::vector<float> power(static_cast<size_t>(count));
        for (auto& p : power)
            p = std::pow(10.0f, exponent(generator));
        if (count > 3)
            power[2] = denormal;
        double expected = 0.0;
        for (float p : power)
            expected += p;
        // The tolerance is relative and leaves room for adding in groups, which rounds
        // differently. For count 0 it is 0, so the sum must be exactly 0.
        ASSERT_NEAR(sumOfPowers(power.data(), count), expected, 1e-14 * expected) << count;
    }
    // A non-finite power leaves the sum non-finite, as the reducer's test of the hop needs.
    for (float bad : { nan, inf })
    {
        std::vector<float> power(61, 1.0f);
        power[37] = bad;
        ASSERT_FALSE(std::isfinite(sumOfPowers(power.data(), 61))) << bad;
    }
}
} // namespace quillane
