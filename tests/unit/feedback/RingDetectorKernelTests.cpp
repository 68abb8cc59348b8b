/*
 * Compares the ring detector's vector kernels with plain scalar loops written out in the tests,
 * once for each target that forEveryVectorTarget runs. The random generators have fixed seeds but
 * live outside the callback, so later targets draw new data; each reference result is therefore
 * recomputed from the same input the kernel gets. Usability verdicts, scaled levels and candidate
 * marks must match exactly, while gains may differ from std::pow by a small relative error.
 */
#include "feedback/RingDetectorKernels.h"
#include "VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
} // namespace

TEST(RingDetectorKernels, HopGuardFollowsThePlainLoopOnEveryVectorTarget)
{
    constexpr float maxPower = 1e30f;
    // Zero times a finite number is zero, but zero times NaN or infinity is NaN, which then stays
    // in the sum. The probe has to catch a NaN power, because std::max(loudest, p) keeps loudest
    // when p is NaN.
    auto plain = [&](const std::vector<float>& spectrum, const std::vector<float>& power) {
        float probe = 0.0f, loudest = 0.0f;
        for (float x : spectrum)
            probe += x * 0.0f;
        for (float p : power)
        {
            probe += p * 0.0f;
            loudest = std::max(loudest, p);
        }
        return probe == 0.0f && loudest <= maxPower;
    };
    std::mt19937 generator(37u);
    std::uniform_real_distribution<float> value(-5.0f, 5.0f);
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        // The odd sizes leave a remainder for any even vector width; with 1 all three bad
        // positions fall on bin 0.
        for (int count : { 1, 7, 37, 513 })
        {
            std::vector<float> spectrum(static_cast<size_t>(2 * count)), power(static_cast<size_t>(count));
            for (auto& x : spectrum)
                x = value(generator);
            for (int k = 0; k < count; ++k)
                power[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
            // Each bad value at the start, in the middle and in the last bin.
            struct Case
            {
                bool inSpectrum;
                float value;
            };
            // Signed zeros, subnormals and a power of exactly 1e30 must pass; 2e30 is finite, so
            // only the maxPower comparison refuses it.
            const Case cases[] = { { true, 0.0f }, { true, -0.0f }, { true, 1e-40f }, { true, nan }, { true, inf },
                                   { true, -inf }, { false, nan }, { false, inf }, { false, 2e30f }, { false, 1e30f },
                                   { false, -1e-40f } };
            for (const Case& c : cases)
                for (int at : { 0, count / 2, count - 1 })
                {
                    // Fresh copies keep one altered value per check. In the spectrum it goes into
                    // the second float of the bin's pair, so the last bin hits the very last
                    // element.
                    auto s = spectrum;
                    auto p = power;
                    (c.inSpectrum ? s[static_cast<size_t>(2 * at + 1)] : p[static_cast<size_t>(at)]) = c.value;
                    ASSERT_EQ(ringHopIsUsable(s.data(), p.data(), count, maxPower), plain(s, p))
                        << count << " " << c.value << " at " << at;
                }
        }
    });
}

TEST(RingDetectorKernels, LevelsCandidatesAndGainsFollowThePlainLoopsOnEveryVectorTarget)
{
    std::mt19937 generator(41u);
    std::uniform_real_distribution<float> levelValue(-11.0f, -1.0f); // tenths of the dB level
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        for (int count : { 1, 20, 29, 513 })
        {
            SCOPED_TRACE(count);
            std::vector<float> level(static_cast<size_t>(count));
            for (auto& l : level)
                l = levelValue(generator);
            if (count > 3)
            {
                level[1] = nan;
                level[2] = 3.0f; // the largest, behind a NaN
                level[3] = -0.0f;
            }
            auto expectedLevel = level;
            // The running maximum must stay the first argument of std::max: a NaN level then
            // compares false and is passed over, so 3.0 at index 2 still gives 30.
            float expectedMax = -200.0f;
            for (auto& l : expectedLevel)
            {
                l *= 10.0f;
                expectedMax = std::max(expectedMax, l);
            }
            const float largest = scaleLevelsAndFindLargest(level.data(), count, -200.0f);
            for (int k = 0; k < count; ++k)
                ASSERT_TRUE(level[k] == expectedLevel[k] || (std::isnan(level[k]) && std::isnan(expectedLevel[k]))) << k;
            ASSERT_EQ(largest, expectedMax);
        }

        for (int count : { 30, 41, 513 })
        {
            // dB levels with plateaus, lines 16 dB over their surroundings and non-finite values.
            std::vector<float> level(static_cast<size_t>(count));
            std::uniform_real_distribution<float> floorValue(-90.0f, -70.0f);
            // Multiples of 6 are tested first, so k = 0 never reads level[-1]. With a floor near
            // -80 dB, two of the twelve surrounding bins are also -60 lines, so the mean is about
            // -76.7 and the margin about 16.7, close to the 16 dB limit.
            for (int k = 0; k < count; ++k)
                level[k] = k % 6 == 0 ? -60.0f : k % 4 == 0 ? level[k - 1] : floorValue(generator);
            level[20] = nan;
            level[25] = inf;
            // The surround reaches 8 bins each way, so this range keeps the reads inside the
            // array.
            const int first = 9, end = count - 9;
            for (bool forced : { false, true })
            {
                // The filler 7 shows writes outside first to end, as whole arrays are compared.
                std::vector<int32_t> candidate(static_cast<size_t>(count), 7), expected = candidate;
                for (int k = first; k < end; ++k)
                {
                    // Negated comparisons let plateaus and NaN count as local maxima. Unless
                    // forced, a NaN in the bin or its surround then fails the 16 dB comparison;
                    // bin 25 is infinite but has the NaN of bin 20 in its surround, so it is
                    // marked only when forced.
                    const bool localMax = !(level[k] < level[k - 1]) && !(level[k] < level[k + 1]);
                    bool isCandidate = localMax;
                    if (localMax && !forced)
                    {
                        float sum = 0.0f;
                        for (int d = 3; d <= 8; ++d)
                            sum += level[k - d] + level[k + d];
                        isCandidate = level[k] - sum / 12.0f > 16.0f;
                    }
                    expected[k] = isCandidate ? 1 : 0;
                }
                markRingCandidates(level.data(), candidate.data(), first, end, forced);
                ASSERT_EQ(candidate, expected) << count << " forced " << forced;
            }
        }

        // Cut depths in dB to gains: 0 (either sign) exactly 1, the rest as std::pow.
        std::vector<float> cut = { 0.0f, -0.0f, 1e-40f, 0.01f, 0.5f, 3.0f, 6.0f, 11.5f, 24.0f, 30.0f, 40.0f, 60.0f, 100.0f,
                                   nan, 0.0f, 2.0f, 24.0f };
        for (int i = 0; i < 20; ++i)
            cut.push_back(static_cast<float>(i) * 1.7f);
        auto gains = cut;
        cutDepthsToGains(gains.data(), static_cast<int32_t>(gains.size()));
        for (size_t k = 0; k < cut.size(); ++k)
        {
            // The kernel overwrote its input, so the expected gain comes from the untouched cut: 6
            // dB gives about 0.501. The tolerance scales with it, so a 100 dB cut is held to
            // 4e-12.
            const float expected = std::pow(10.0f, -cut[k] / 20.0f);
            if (std::isnan(expected))
                ASSERT_TRUE(std::isnan(gains[k])) << k;
            else if (cut[k] == 0.0f)
                ASSERT_EQ(gains[k], 1.0f) << k;
            else
                ASSERT_NEAR(gains[k], expected, 4e-7f * expected) << k << " " << cut[k];
        }
    });
}
} // namespace quillane
