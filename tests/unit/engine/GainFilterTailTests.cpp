#include "engine/SettingsBuilder.h"
#include "engine/VoiceEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
// Noise whose level and colour move every few hops, so that the gain curve,
// and with it the filter, changes from hop to hop.
std::vector<float> movingNoise(std::size_t n, unsigned seed, double rate)
{
    std::mt19937 generator(seed);
    std::normal_distribution<float> distribution(0.0f, 1.0f);
    std::vector<float> v(n);
    float low = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const auto level = static_cast<float>(0.02 + 0.2 * (0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t)));
        const auto colour = static_cast<float>(0.5 + 0.45 * std::sin(2.0 * M_PI * 0.7 * t));
        low = colour * low + (1.0f - colour) * distribution(generator);
        v[i] = level * (low + 0.3f * distribution(generator));
    }
    return v;
}

std::unique_ptr<VoiceEngine> liveEngine(double rate, bool tail)
{
    auto engine = std::make_unique<VoiceEngine>();
    ParameterValues values;
    EngineSettings built;
    buildEngineSettings(built, values, 0);
    pushEngineSettings(*engine, built);
    engine->allowGainFilterTail = tail;
    engine->prepare(rate);
    return engine;
}

struct Run
{
    std::vector<float> left, right;
    float largestFilterStep = 0.0f; // the largest change of a tap between designs
};

Run run(VoiceEngine& engine, const std::vector<float>& left, const std::vector<float>* right, const std::vector<int>& pattern)
{
    Run r { left, right != nullptr ? *right : std::vector<float> {} };
    const auto total = static_cast<int>(left.size());
    int done = 0;
    for (std::size_t i = 0; done < total; ++i)
    {
        const int n = std::min(pattern[i % pattern.size()], total - done);
        engine.process(r.left.data() + done, n, right != nullptr ? r.right.data() + done : nullptr, false);
        done += n;
        for (std::size_t j = 0; j < engine.firTaps.size(); ++j)
            r.largestFilterStep = std::max(r.largestFilterStep, std::abs(engine.firTaps[j] - engine.previousFirTaps[j]));
    }
    return r;
}

float largestDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    float largest = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i)
        largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

// A random filter whose response decays over the whole length (a designed
// gain filter keeps little beyond its first hop), stored reversed.
std::vector<float> longFilter(int length, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> taps(static_cast<std::size_t>(length));
    for (int d = 0; d < length; ++d)
        taps[static_cast<std::size_t>(length - 1 - d)] = distribution(generator) * std::exp(-static_cast<float>(d) / 1500.0f);
    return taps;
}

float peak(const std::vector<float>& a)
{
    float largest = 0.0f;
    for (float x : a)
        largest = std::max(largest, std::abs(x));
    return largest;
}
} // namespace

TEST(GainFilterTail, UsedFromTheHighRatesOnWithAHeadThatCoversTheHop)
{
    EXPECT_FALSE(liveEngine(96000.0, true)->gainFilterTail.isActive());
    EXPECT_FALSE(liveEngine(192000.0, false)->gainFilterTail.isActive());
    for (auto [rate, head] : { std::pair { 176400.0, 240 }, std::pair { 192000.0, 256 } })
    {
        auto engine = liveEngine(rate, true);
        ASSERT_TRUE(engine->gainFilterTail.isActive()) << rate;
        EXPECT_EQ(engine->gainFilterTail.headLength(), head) << rate;
        EXPECT_GE(engine->gainFilterTail.headLength(), engine->hopSize) << rate;
    }
}

TEST(GainFilterTail, GivesTheDirectFormsOutputWithinRoundingOnAChangingFilterForAnyPieces)
{
    // A new filter every hop and its crossfade with the one before: the tail
    // through the FFT must give what the whole pair in direct form gives, up
    // to float rounding, and the same bits however the signal is cut.
    for (double rate : { 176400.0, 192000.0 })
        for (bool stereo : { false, true })
        {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, " << (stereo ? "distinct stereo" : "mono"));
            const auto n = static_cast<std::size_t>(0.4 * rate);
            const auto left = movingNoise(n, 41u, rate);
            const auto right = movingNoise(n, 42u, rate);
            const auto* second = stereo ? &right : nullptr;

            auto direct = liveEngine(rate, false);
            const auto reference = run(*direct, left, second, { 512 });
            // The analysis really redesigns: taps move between designs.
            EXPECT_GT(reference.largestFilterStep, 1e-3f);

            auto withTail = liveEngine(rate, true);
            const auto inBlocks = run(*withTail, left, second, { 512 });
            const float tolerance = 2e-6f * peak(reference.left) + 1e-7f;
            EXPECT_LE(largestDifference(inBlocks.left, reference.left), tolerance);
            if (stereo)
            {
                EXPECT_LE(largestDifference(inBlocks.right, reference.right), tolerance);
            }

            auto again = liveEngine(rate, true);
            const auto inPieces = run(*again, left, second, { 5, 130, 1, 63, 900, 2, 256 });
            EXPECT_EQ(inPieces.left, inBlocks.left);
            EXPECT_EQ(inPieces.right, inBlocks.right);
        }
}

TEST(GainFilterTail, FollowsAnyFilterPairChangedEveryHop)
{
    // Filters with most of their weight beyond the head, a new one every hop
    // crossfaded from the one before, in pieces that end on hop boundaries
    // (where the test swaps its filters in): the two forms agree within
    // rounding of the output's size in both channels.
    constexpr double rate = 192000.0;
    auto direct = std::make_unique<VoiceEngine>();
    auto withTail = std::make_unique<VoiceEngine>();
    for (auto* engine : { direct.get(), withTail.get() })
    {
        engine->settings.finalGainMix = 0.0f;
        engine->settings.engineActive = 0.0f;
    }
    direct->allowGainFilterTail = false;
    direct->prepare(rate);
    withTail->prepare(rate);
    ASSERT_TRUE(withTail->gainFilterTail.isActive());
    const int hop = withTail->hopSize;
    const int length = withTail->firLength;
    const int total = 24 * hop;
    const std::vector<int> pattern { 1, 100, 37, 118 };
    std::mt19937 generator(51u);
    std::uniform_real_distribution<float> distribution(-0.8f, 0.8f);
    std::vector<float> left(static_cast<std::size_t>(total)), right(left);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        left[i] = distribution(generator);
        right[i] = distribution(generator);
    }
    auto outLeft = left, outRight = right, tailLeft = left, tailRight = right;
    unsigned seed = 60u;
    int done = 0;
    for (std::size_t i = 0; done < total; ++i)
    {
        if (withTail->hopFill == 0)
        {
            auto taps = longFilter(length, ++seed);
            for (auto* engine : { direct.get(), withTail.get() })
            {
                engine->previousFirTaps = engine->firTaps;
                engine->firTaps = taps;
                engine->firCrossfadePos = 0;
            }
            withTail->gainFilterTail.filtersReset(withTail->firTaps.data(), withTail->previousFirTaps.data());
        }
        const int n = std::min(pattern[i % pattern.size()], hop - withTail->hopFill);
        direct->scheduleHops(outLeft.data() + done, n, outRight.data() + done, false);
        withTail->scheduleHops(tailLeft.data() + done, n, tailRight.data() + done, false);
        done += n;
    }
    const float tolerance = 2e-6f * peak(outLeft);
    EXPECT_GT(peak(outLeft), 1.0f);
    EXPECT_LE(largestDifference(tailLeft, outLeft), tolerance);
    EXPECT_LE(largestDifference(tailRight, outRight), 2e-6f * peak(outRight));
}
} // namespace quillane
