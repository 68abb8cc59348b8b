// The dormant stages as the engine wires them in, switched on by hand: the
// builder never selects them, so only a settings record written here reaches
// them.

#include "engine/VoiceEngine.h"

#include "engine/SettingsBuilder.h"
#include "engine/StageSignals.h"
#include "EngineFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace quillane
{
namespace
{
using test::builtEngine;
using test::restingEngine;
} // namespace

TEST(DormantPaths, LookaheadDelaysTheMainSignalBehindTheChildsAnalysis)
{
    auto engine = restingEngine(48000.0);
    engine->settings.lookaheadHops = 1; // two hops: 128 samples
    const int delay = 128;
    const auto left = test::whiteNoise(3000, 0.5f, 21u);
    const auto right = test::whiteNoise(3000, 0.5f, 22u);
    auto a = left;
    auto b = right;
    for (int start = 0; start < 3000; start += 300)
        engine->process(a.data() + start, 300, b.data() + start, false);

    EXPECT_EQ(engine->lookaheadDelay.length(), delay);
    // The child analysed every hop of the undelayed input, the main engine the
    // hops of the delayed one.
    EXPECT_EQ(engine->lookaheadEngine->hopsAnalysed, 3000u / 64u);
    EXPECT_EQ(engine->hopsAnalysed, 3000u / 64u);
    for (int n = 0; n < 3000; ++n)
    {
        ASSERT_NEAR(a[n], n < delay ? 0.0f : left[n - delay], 1e-5f) << n;
        ASSERT_NEAR(b[n], n < delay ? 0.0f : right[n - delay], 1e-5f) << n;
    }
}

TEST(DormantPaths, InlineCancellerSubtractsItsPredictionAroundTheChunkPath)
{
    auto engine = builtEngine(48000.0);
    auto plain = builtEngine(48000.0);
    engine->settings.afcAmount = 1.0f;
    engine->settings.afcKind = 0;
    // The per-bin step weights of the per-hop analysis rest at 0: every bin
    // adapts with the low step.
    engine->settings.afcStepLow = 0.2f;
    // The test voice is white noise, which the voice mask would take out:
    // with Clean at 0 both engines pass it, and the canceller is seen alone.
    engine->settings.cleanAmount = 0.0f;
    plain->settings.cleanAmount = 0.0f;
    // A microphone that hears the engine's own output 10 ms later, 1 dB down.
    const auto voice = test::whiteNoise(48000, 0.2f, 23u);
    std::vector<float> mic(voice.size());
    std::vector<float> out(voice.size(), 0.0f);
    const int block = 240;
    for (int start = 0; start < static_cast<int>(voice.size()); start += block)
    {
        for (int i = start; i < start + block; ++i)
            mic[i] = voice[i] + (i >= 480 ? 0.9f * out[i - 480] : 0.0f);
        std::copy_n(mic.begin() + start, block, out.begin() + start);
        engine->process(out.data() + start, block, nullptr, false);
    }
    EXPECT_TRUE(engine->feedbackSubtractionActive);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); }));

    // Before the canceller has predicted anything its pieces pass the chunk
    // path unchanged: the first block equals the plain engine's output.
    auto first = std::vector<float>(mic.begin(), mic.begin() + engine->nlmsCanceller.blockSize());
    plain->process(first.data(), static_cast<int>(first.size()), nullptr, false);
    for (std::size_t i = 0; i < first.size(); ++i)
        ASSERT_EQ(out[i], first[i]) << i;
    // Afterwards it learns the path from the processed output and takes its
    // prediction off: the error falls below the microphone (without a
    // reference, or without adaptation, the figure stays at 0 dB).
    EXPECT_LT(engine->nlmsCanceller.convergenceDb(), -0.1f);

    // Switched off again, the canceller is cleared.
    engine->settings.afcAmount = 0.0f;
    engine->process(out.data(), block, nullptr, false);
    EXPECT_FALSE(engine->feedbackSubtractionActive);
    EXPECT_EQ(engine->nlmsCanceller.convergenceDb(), 0.0f);
}

TEST(DormantPaths, FeedbackCancellerTakesTheLoopOffTheMicrophoneInEachChannelCase)
{
    // A microphone that hears the output again 12 ms later, 1 dB down, through
    // an engine that otherwise passes the signal unchanged. Before the
    // canceller has predicted anything the output is the microphone; then its
    // prediction takes part of the fed-back signal off (slowly: the talker is
    // as loud as the loop), so what is left of it in the last second lies
    // below it. A prediction added instead of subtracted, or read at the wrong
    // place, leaves more. Distinct channels run the second canceller for the
    // second microphone.
    constexpr int delay = 576;
    const int total = 8 * 48000;
    const auto voice0 = test::whiteNoise(total, 0.1f, 31u);
    const auto voice1 = test::whiteNoise(total, 0.1f, 32u);
    for (bool distinct : { false, true })
    {
        SCOPED_TRACE(distinct);
        auto engine = restingEngine(48000.0);
        engine->settings.afcAmount = 1.0f;
        engine->settings.afcKind = 1;
        engine->settings.afcDualCanceller = 1;
        engine->settings.afcWhiteningOn = 0;
        engine->settings.afcBandLowHz = 0.0f;
        engine->settings.afcConfidenceOn = 0;
        std::vector<float> out0(total, 0.0f), out1(total, 0.0f), back0(total, 0.0f), back1(total, 0.0f);
        const int block = 100;
        for (int start = 0; start < total; start += block)
        {
            for (int i = start; i < start + block; ++i)
            {
                back0[i] = i >= delay ? 0.9f * out0[i - delay] : 0.0f;
                back1[i] = i >= delay ? 0.9f * out1[i - delay] : 0.0f;
                out0[i] = voice0[i] + back0[i];
                out1[i] = voice1[i] + back1[i];
            }
            engine->process(out0.data() + start, block, distinct ? out1.data() + start : nullptr, false);
        }
        EXPECT_TRUE(engine->feedbackSubtractionActive);
        EXPECT_EQ(engine->dualCancellerActive, distinct);
        for (int i = 0; i < engine->feedbackCanceller1.blockSize(); ++i)
            ASSERT_EQ(out0[i], voice0[i]) << i;
        const int last = total - 48000;
        std::vector<float> left0(48000), left1(48000);
        for (int i = 0; i < 48000; ++i)
        {
            left0[i] = out0[last + i] - voice0[last + i];
            left1[i] = out1[last + i] - voice1[last + i];
        }
        EXPECT_LT(test::powerDb(left0, 0, 48000) - test::powerDb(back0, last, 48000), -0.1);
        if (distinct)
        {
            EXPECT_LT(test::powerDb(left1, 0, 48000) - test::powerDb(back1, last, 48000), -0.1);
        }
    }
}

TEST(DormantPaths, NotchBankTakesOverTheRingDetectorsResidualCuts)
{
    auto engine = builtEngine(48000.0);
    engine->settings.notchBankMinQ = 2.0f;
    engine->settings.notchBankAlt = 1;
    // A residual cut as the ring detector leaves it at bin 100.
    engine->ringDetector.bins.residualDepth[100] = 12.0f;
    engine->ringDetector.bins.howlHz[100] = 4690.0f;
    // A chunk shorter than a hop: no analysis runs, the planted cut stays.
    auto signal = test::sine(32, 1000.0, 48000.0, 0.3f);
    engine->process(signal.data(), 32, nullptr, false);
    const auto& slot = engine->notchBank.slots()[0];
    EXPECT_EQ(slot.active, 1);
    EXPECT_EQ(slot.frequency, 4690.0f);
    EXPECT_EQ(slot.targetDepth, 12.0f);
    EXPECT_GT(slot.depth, 0.0f);
}
} // namespace quillane
