#include "engine/VoiceEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
std::vector<float> noise(std::size_t n, unsigned seed, float amplitude = 0.8f)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-amplitude, amplitude);
    std::vector<float> v(n);
    for (auto& x : v)
        x = distribution(generator);
    return v;
}

// Chunk lengths that repeat a pattern: 1, 37, 64, 600 or a mixed run.
std::vector<int> chunking(int total, const std::vector<int>& pattern)
{
    std::vector<int> sizes;
    for (std::size_t i = 0; total > 0; ++i)
    {
        const int n = std::min(total, pattern[i % pattern.size()]);
        sizes.push_back(n);
        total -= n;
    }
    return sizes;
}

const std::vector<std::vector<int>> chunkPatterns = { { 1 }, { 37 }, { 64 }, { 600 }, { 5, 130, 1, 63, 900, 2 } };

// A decaying random filter, stored reversed as the engine keeps it.
std::vector<float> reversedFilter(int length, unsigned seed)
{
    auto h = noise(static_cast<std::size_t>(length), seed, 1.0f);
    for (int i = 0; i < length; ++i)
        h[static_cast<std::size_t>(i)] *= std::exp(-static_cast<float>(i) / 40.0f);
    std::reverse(h.begin(), h.end());
    return h;
}

// An engine whose analysis rests: the voice term is left out of the total gain
// and the feedback stages are off, so every hop designs the identity filter
// (up to the design's rounding) and these tests see the scheduler alone.
std::unique_ptr<VoiceEngine> preparedEngine(double rate)
{
    auto engine = std::make_unique<VoiceEngine>();
    engine->settings.finalGainMix = 0.0f;
    engine->settings.engineActive = 0.0f;
    engine->prepare(rate);
    return engine;
}

// The designed identity is exact only up to the rounding of its transforms.
constexpr float designRounding = 1e-5f;

float largestDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    float largest = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i)
        largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}
} // namespace

TEST(HopScheduler, AnalysesOnceForEveryFullHopWhateverTheChunking)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (const auto& pattern : chunkPatterns)
        {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, first chunk " << pattern.front());
            auto engine = preparedEngine(rate);
            const int hop = engine->hopSize;
            const int total = 23 * hop + 5;
            auto left = noise(static_cast<std::size_t>(total), 11u);
            auto right = noise(static_cast<std::size_t>(total), 12u);
            const auto dryLeft = left;
            const auto dryRight = right;
            int done = 0;
            for (int n : chunking(total, pattern))
            {
                engine->process(left.data() + done, n, right.data() + done, false);
                done += n;
                ASSERT_EQ(engine->hopsAnalysed, static_cast<uint64_t>(done / hop));
                ASSERT_EQ(engine->hopFill, done % hop);
            }
            // At rest the distinct channels come out as they went in.
            EXPECT_LE(largestDifference(left, dryLeft), designRounding);
            EXPECT_LE(largestDifference(right, dryRight), designRounding);
        }
}

TEST(HopScheduler, CrossfadesFromTheOldFilterToTheNewOverTheNextHop)
{
    std::vector<float> reference;
    for (const auto& pattern : chunkPatterns)
    {
        SCOPED_TRACE(pattern.front());
        auto engine = preparedEngine(48000.0);
        // A filter of gain 0.5 is in force; the next design (identity) follows
        // the first full hop.
        std::fill(engine->firTaps.begin(), engine->firTaps.end(), 0.0f);
        engine->firTaps.back() = 0.5f;
        engine->previousFirTaps = engine->firTaps;
        std::vector<float> signal(3 * 64, 0.8f);
        int done = 0;
        for (int n : chunking(static_cast<int>(signal.size()), pattern))
        {
            engine->scheduleHops(signal.data() + done, n, nullptr, false);
            done += n;
        }
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(signal[static_cast<std::size_t>(i)], 0.4f) << i;
        for (int i = 0; i < 64; ++i)
        {
            const double s = (i + 1) / 64.0;
            ASSERT_NEAR(signal[static_cast<std::size_t>(64 + i)], s * 0.8 + (1.0 - s) * 0.4, designRounding) << i;
        }
        EXPECT_NEAR(signal[127], 0.8f, designRounding);
        for (int i = 128; i < 192; ++i)
            ASSERT_NEAR(signal[static_cast<std::size_t>(i)], 0.8f, designRounding) << i;
        EXPECT_EQ(engine->hopsAnalysed, 3u);

        if (reference.empty())
            reference = signal;
        EXPECT_EQ(signal, reference);
    }
}

TEST(HopScheduler, AnyFilterIsAppliedWithoutDelayAndIndependentOfThePieces)
{
    // Pieces never cross a hop boundary here, so the test can put its filter
    // back after each analysed hop and hold it for the whole run.
    constexpr int length = 1024;
    constexpr int hop = 64;
    constexpr int total = 80 * hop;
    const auto taps = reversedFilter(length, 21u);
    const auto input0 = noise(total, 22u);
    const auto input1 = noise(total, 23u);

    std::vector<double> expected0(total), expected1(total);
    for (int n = 0; n < total; ++n)
    {
        double s0 = 0.0, s1 = 0.0;
        for (int d = 0; d <= std::min(n, length - 1); ++d)
        {
            s0 += static_cast<double>(taps[static_cast<std::size_t>(length - 1 - d)]) * input0[static_cast<std::size_t>(n - d)];
            s1 += static_cast<double>(taps[static_cast<std::size_t>(length - 1 - d)]) * input1[static_cast<std::size_t>(n - d)];
        }
        expected0[static_cast<std::size_t>(n)] = s0;
        expected1[static_cast<std::size_t>(n)] = s1;
    }

    std::vector<float> first0;
    for (const std::vector<int>& pattern : { std::vector<int> { 1 }, std::vector<int> { 7, 3, 64, 19 }, std::vector<int> { 64 } })
    {
        SCOPED_TRACE(pattern.front());
        auto engine = preparedEngine(48000.0);
        engine->firTaps = taps;
        engine->previousFirTaps = taps;
        auto out0 = input0;
        auto out1 = input1;
        int done = 0;
        for (std::size_t i = 0; done < total; ++i)
        {
            const int n = std::min(pattern[i % pattern.size()], hop - engine->hopFill);
            engine->scheduleHops(out0.data() + done, n, out1.data() + done, false);
            done += n;
            engine->firTaps = taps;
            engine->previousFirTaps = taps;
            engine->firCrossfadePos = hop;
        }
        for (int n = 0; n < total; ++n)
        {
            ASSERT_NEAR(out0[static_cast<std::size_t>(n)], expected0[static_cast<std::size_t>(n)], 2e-5) << n;
            ASSERT_NEAR(out1[static_cast<std::size_t>(n)], expected1[static_cast<std::size_t>(n)], 2e-5) << n;
        }
        if (first0.empty())
            first0 = out0;
        EXPECT_EQ(out0, first0);
    }
}

TEST(HopScheduler, ChannelCases)
{
    auto engine = preparedEngine(48000.0);
    std::fill(engine->firTaps.begin(), engine->firTaps.end(), 0.0f);
    engine->firTaps.back() = 0.5f;
    engine->firTaps[engine->firTaps.size() - 2] = 0.25f;
    engine->previousFirTaps = engine->firTaps;

    // Identical channels: filtered once, the second made a copy of the first.
    auto left = noise(40, 31u);
    auto right = left;
    right[5] = 123.0f; // never read: the caller said the channels are equal
    engine->scheduleHops(left.data(), 40, right.data(), true);
    EXPECT_EQ(right, left);

    // Distinct channels: the hop collects their mean.
    auto a = noise(20, 32u);
    auto b = noise(20, 33u);
    const auto dryA = a;
    const auto dryB = b;
    engine->scheduleHops(a.data(), 20, b.data(), false);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(engine->hopBuffer[static_cast<std::size_t>(40 + i)], (dryA[static_cast<std::size_t>(i)] + dryB[static_cast<std::size_t>(i)]) * 0.5f);
    for (std::size_t i = 1; i < 20; ++i)
    {
        ASSERT_NEAR(a[i], 0.5f * dryA[i] + 0.25f * dryA[i - 1], 1e-6f) << i;
        ASSERT_NEAR(b[i], 0.5f * dryB[i] + 0.25f * dryB[i - 1], 1e-6f) << i;
    }

    // Mono never touches a second buffer.
    auto mono = noise(4, 34u);
    engine->scheduleHops(mono.data(), 4, nullptr, false);
    EXPECT_EQ(engine->hopFill, 0);
    EXPECT_EQ(engine->hopsAnalysed, 1u);
}

TEST(HopScheduler, RustleFilterCrossfadesOverItsOwnLengthAndRecordsWhileBypassed)
{
    auto engine = preparedEngine(48000.0);
    engine->settings.rustleAmount = 0.5f;
    auto& rustle = engine->rustleRemover;
    ASSERT_EQ(rustle.rustleCrossfadeLength, 14);
    ASSERT_EQ(rustle.rustleFirBypassed, 1);

    // Bypassed: untouched, but the history holds the samples.
    auto signal = noise(64, 41u);
    const auto dry = signal;
    engine->scheduleHops(signal.data(), 64, nullptr, false);
    EXPECT_EQ(signal, dry);
    const auto& history = rustle.rustleHistory[0];
    const int length = rustle.rustleFirLength;
    for (int i = 0; i < length - 1; ++i)
        ASSERT_EQ(history[static_cast<std::size_t>(i)], i >= length - 65 ? dry[static_cast<std::size_t>(i - (length - 65))] : 0.0f) << i;

    // A new design fades in from the old one over 14 samples.
    rustle.rustleFirBypassed = 0;
    std::fill(rustle.rustleFirTaps.begin(), rustle.rustleFirTaps.end(), 0.0f);
    rustle.previousRustleFirTaps = rustle.rustleFirTaps;
    rustle.rustleFirTaps.back() = 1.0f;
    rustle.previousRustleFirTaps.back() = 0.5f;
    rustle.rustleCrossfadePos = 0;
    std::vector<float> constant(64, 0.8f);
    for (int start = 0; start < 64; start += 5)
        engine->scheduleHops(constant.data() + start, std::min(5, 64 - start), nullptr, false);
    for (int i = 0; i < 14; ++i)
    {
        const double s = (i + 1) / 14.0;
        ASSERT_NEAR(constant[static_cast<std::size_t>(i)], 0.8 * (s + (1.0 - s) * 0.5), designRounding) << i;
    }
    for (int i = 13; i < 64; ++i)
        ASSERT_NEAR(constant[static_cast<std::size_t>(i)], 0.8f, designRounding) << i;

    // The position saturates instead of growing without bound.
    rustle.rustleCrossfadePos = RustleRemover::idleCrossfadePos - 10;
    engine->scheduleHops(constant.data(), 64, nullptr, false);
    EXPECT_EQ(rustle.rustleCrossfadePos, RustleRemover::idleCrossfadePos);
}
} // namespace quillane
