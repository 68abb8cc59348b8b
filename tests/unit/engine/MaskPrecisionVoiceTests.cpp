// The mask's 8-bit compute form against its float reference, on the features
// the engine forms from voices, dry, in a room and in noise, for the four
// shipped models (whatever tables the build embedded).

#include "engine/VoiceEngine.h"

#include "bench/CleaningSignals.h"
#include "bench/DryVoices.h"
#include "EngineFixtures.h"
#include "mask/MaskPrecision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace quillane
{
namespace
{
struct VoiceSignal
{
    std::string name;
    std::vector<float> samples;
};

std::vector<VoiceSignal> voiceSignals()
{
    // Long enough for the recurrent states to carry a phrase or two.
    constexpr double seconds = 2.5;
    const auto take = bench::synthesiseVoice(seconds, 11).samples;
    std::vector<VoiceSignal> signals;
    signals.push_back({ "dry take", take });
    auto room = bench::convolve(take, bench::synthesiseRoom(0.9, 3.0, 7));
    room.resize(take.size());
    signals.push_back({ "take in a room", room });
    auto noisy = take;
    const auto noise = bench::synthesisePinkNoise(take.size(), 0.02, 9);
    for (std::size_t i = 0; i < noisy.size(); ++i)
        noisy[i] += noise[i];
    signals.push_back({ "take in noise", noisy });
    auto low = bench::dryVoices()[2].samples;
    low.resize(take.size());
    signals.push_back({ "low speaking voice", low });
    return signals;
}

TEST(MaskPrecisionOnVoices, EightBitGainsStayWithinAHundredthOfTheFloatGains)
{
    const MaskPrecision chosen = setMaskPrecisionForTest(MaskPrecision::float32);
    const MaskModel* models[] = { liveModel(), refineModel(), lookaheadModel(), ensembleModel() };
    for (const MaskModel* model : models)
        ASSERT_NE(model, nullptr);

    for (VoiceSignal& signal : voiceSignals())
    {
        SCOPED_TRACE(signal.name);
        // The engine runs on the float path: its features are the reference
        // input both forms of every model step on.
        auto engine = test::builtEngine(bench::measureRate);
        MaskNetwork reference[4], candidate[4];
        for (int m = 0; m < 4; ++m)
            ASSERT_TRUE(reference[m].bind(*models[m]) && candidate[m].bind(*models[m]));

        double worst[4] = {}, lowest[4] = { 1, 1, 1, 1 }, highest[4] = {};
        MaskFeatures last {};
        int steps = 0;
        const int hop = engine->hopSize;
        for (std::size_t start = 0; start + static_cast<std::size_t>(hop) <= signal.samples.size(); start += static_cast<std::size_t>(hop))
        {
            engine->process(signal.samples.data() + start, hop, nullptr, false);
            const MaskFeatures& features = engine->maskFeatureStage.features;
            if (std::memcmp(features.data(), last.data(), sizeof(MaskFeatures)) == 0)
                continue;
            last = features;
            ++steps;
            for (int m = 0; m < 4; ++m)
            {
                MaskGains a {}, b {};
                reference[m].forward(features, a);
                setMaskPrecisionForTest(MaskPrecision::int8);
                candidate[m].forward(features, b);
                setMaskPrecisionForTest(MaskPrecision::float32);
                for (std::size_t k = 0; k < a.size(); ++k)
                {
                    worst[m] = std::max(worst[m], static_cast<double>(std::abs(a[k] - b[k])));
                    lowest[m] = std::min(lowest[m], static_cast<double>(a[k]));
                    highest[m] = std::max(highest[m], static_cast<double>(a[k]));
                }
            }
        }
        EXPECT_GT(steps, 500);
        for (int m = 0; m < 4; ++m)
        {
            SCOPED_TRACE(std::string(maskModelShape(static_cast<MaskModelKind>(m)).name));
            const double limit = 0.01;
            EXPECT_LT(worst[m], limit);
            // The gains move: the comparison covers the models at work.
            EXPECT_GT(highest[m] - lowest[m], 0.1);
        }
    }
    setMaskPrecisionForTest(chosen);
}
} // namespace
} // namespace quillane
