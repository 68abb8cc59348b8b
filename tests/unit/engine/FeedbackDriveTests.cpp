// The feedback reducer as the per-hop analysis drives it: arming by a line
// that rings through the talker's pauses, no arming on voices, the gate, and
// the Ensemble scene adaptation that follows the arm timer.

#include "engine/VoiceEngine.h"

#include "engine/SettingsBuilder.h"
#include "engine/StageSignals.h"
#include "EngineFixtures.h"
#include "feedback/VoiceSynth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillane
{
namespace
{
using test::builtEngine;

constexpr double rate = 48000.0;
constexpr int lineBin = 46;
constexpr double lineHz = lineBin * rate / 1024.0;

// Talk (noise falling 12 dB an octave above 400 Hz, as a voice's spectrum
// falls) with two pauses, each holding a line at 2.2 kHz that starts in the
// pause, as a loop that rings on when the talker stops.
std::vector<float> talkWithRingingPauses(double secondsBetween)
{
    const auto at = [](double s) { return static_cast<int>(s * rate); };
    const double first = 1.0, pause = 0.15;
    const double second = first + pause + secondsBetween;
    const int total = at(second + pause + 0.5);
    auto x = test::whiteNoise(total, 0.3f, 7u);
    const float a = static_cast<float>(std::exp(-2.0 * 3.141592653589793 * 400.0 / rate));
    float y1 = 0.0f, y2 = 0.0f;
    for (auto& v : x)
    {
        y1 = (1.0f - a) * v + a * y1;
        y2 = (1.0f - a) * y1 + a * y2;
        v = y2;
    }
    const auto line = test::sine(total, lineHz, rate, 0.01f);
    for (const double start : { first, second })
        for (int i = at(start); i < at(start + pause); ++i)
            x[static_cast<std::size_t>(i)] = 1e-3f * x[static_cast<std::size_t>(i)] + line[static_cast<std::size_t>(i)];
    return x;
}

template <typename Check>
void forEachHop(VoiceEngine& engine, std::vector<float>& signal, Check&& check)
{
    const int hop = engine.hopSize;
    for (int start = 0; start + hop <= static_cast<int>(signal.size()); start += hop)
    {
        engine.process(signal.data() + start, hop, nullptr, false);
        check();
    }
}

std::vector<float> render(const std::vector<test::VoiceSegment>& script, unsigned seed, float gain)
{
    test::VoiceSynth voice(static_cast<float>(rate), script, 0.004f, seed);
    std::vector<float> x(static_cast<std::size_t>(voice.totalSeconds() * rate) + 4800);
    voice.render(x.data(), static_cast<int>(x.size()));
    for (auto& v : x)
        v *= gain;
    return x;
}
} // namespace

TEST(FeedbackDrive, ALineRingingThroughTwoPausesArmsTheReducerAndHoldsFeedback)
{
    for (const bool ensemble : { false, true })
    {
        SCOPED_TRACE(ensemble ? "Ensemble" : "Live");
        auto engine = builtEngine(rate, ensemble);
        auto signal = talkWithRingingPauses(1.9);
        float armLevel = 0.0f;
        forEachHop(*engine, signal, [&] { armLevel = engine->feedbackReducer.armLevel; });
        EXPECT_EQ(engine->gapLineDetector.lineHits[lineBin], 2.0f);
        EXPECT_GT(engine->armTimer, 299.0f);
        // The gap-line reason keeps feedback held as long as a repeated proof.
        EXPECT_GT(engine->feedbackHold.timer, 299.0f);
        EXPECT_EQ(armLevel, 1.0f);
    }

    // Half a second apart the second pause is not counted.
    auto engine = builtEngine(rate, false);
    auto signal = talkWithRingingPauses(0.35);
    forEachHop(*engine, signal, [] {});
    EXPECT_EQ(engine->gapLineDetector.lineHits[lineBin], 1.0f);
    EXPECT_EQ(engine->armTimer, 0.0f);
}

TEST(FeedbackDrive, SpeechAndASungVowelNeverArmTheReducer)
{
    auto speech = render(test::makeSpeech(3u, 120.0f, 8.0f), 3u, 0.3f);
    // Long notes with vibrato, a pause between phrases, then the same again.
    auto song = test::makeSinging({ 220.0f, 247.0f, 262.0f, 294.0f }, 1.2f, test::vowelA, 5.5f, 0.4f);
    auto again = song;
    song.insert(song.end(), again.begin(), again.end());
    auto sung = render(song, 5u, 0.3f);
    for (const bool ensemble : { false, true })
        for (auto* signal : { &speech, &sung })
        {
            SCOPED_TRACE(ensemble ? "Ensemble" : "Live");
            SCOPED_TRACE(signal == &speech ? "speech" : "sung vowel");
            auto engine = builtEngine(rate, ensemble);
            float armTimer = 0.0f, armLevel = 0.0f;
            float hits = 0.0f;
            forEachHop(*engine, *signal, [&] {
                armTimer = std::max(armTimer, engine->armTimer);
                armLevel = std::max(armLevel, engine->feedbackReducer.armLevel);
            });
            for (const float h : engine->gapLineDetector.lineHits)
                hits = std::max(hits, h);
            EXPECT_EQ(armTimer, 0.0f);
            EXPECT_LT(armLevel, 0.5f);
            EXPECT_LT(hits, 2.0f);
        }
}

TEST(FeedbackDrive, TheReducersGainAndDuckAreFactorsOfTheTotalGain)
{
    auto engine = builtEngine(rate, false);
    auto signal = talkWithRingingPauses(1.9);
    // After the arming the loop howls on: the line stays.
    const auto howl = test::sine(static_cast<int>(rate), lineHz, rate, 0.05f);
    signal.insert(signal.end(), howl.begin(), howl.end());
    float deepest = 1.0f;
    forEachHop(*engine, signal, [&] {
        const VoiceEngine& e = *engine;
        deepest = std::min(deepest, e.feedbackReducer.gain[lineBin]);
        // The reducer's duck enters through the broadband gain (gated, levelled,
        // limited and floored there).
        for (const int k : { lineBin - 1, lineBin, lineBin + 1, 200 })
        {
            const auto b = static_cast<std::size_t>(k);
            const float voice = e.netGain[b] * (e.bandGateRan ? e.bandGate.curve()[b] : 1.0f);
            ASSERT_NEAR(e.totalGain[b],
                        voice * e.howlGain[b] * e.feedbackReducer.gain[b] * e.duckAgcGain
                            * e.hfEventAnalyser.hfEventGain[b] * e.bandHistoryNetwork.bandHistoryGain[b],
                        1e-5f)
                << "bin " << k;
        }
    });
    EXPECT_LT(deepest, 0.5f);
}

TEST(FeedbackDrive, AGatedReducerPassesUnitGainsAndNoAllowance)
{
    auto engine = builtEngine(rate, false);
    auto signal = talkWithRingingPauses(1.9);
    // The reducer's mix goes to 0 with the engine still active.
    engine->settings.frMix = 0.0f;
    forEachHop(*engine, signal, [] {});
    EXPECT_EQ(engine->reducerStrength, 0.0f);
    EXPECT_EQ(engine->feedbackReducer.armLevel, 0.0f);
    for (const float g : engine->feedbackReducer.gain)
        ASSERT_EQ(g, 1.0f);
    // The gap-line request waits for the next active hop.
    EXPECT_EQ(engine->armTimer, 0.0f);
}

TEST(FeedbackDrive, TheEnsembleSceneBlendFollowsTheArmTimerAndLiveNeverAdapts)
{
    auto live = builtEngine(rate, false);
    auto ensemble = builtEngine(rate, true);
    const EngineSettings liveBuilt = live->settings;
    const EngineSettings ensembleBase = ensemble->settings;
    ASSERT_EQ(ensembleBase.detectorMode, 3);

    for (auto* engine : { live.get(), ensemble.get() })
        engine->armTimer = 300.0f;
    auto quiet = test::whiteNoise(static_cast<int>(1.2 * rate), 1e-3f, 9u);
    int hops = 0, firstSwitched = -1;
    forEachHop(*ensemble, quiet, [&] {
        ++hops;
        if (firstSwitched < 0 && ensemble->settings.detectorMode == 0)
            firstSwitched = hops;
    });
    // Past one half after 0.15 ln 2 = 0.104 s: the scene detector block.
    EXPECT_NEAR(firstSwitched * ensemble->hopSeconds, 0.104f, 2.0f * ensemble->hopSeconds);
    EXPECT_EQ(ensemble->sceneBlend, 1.0f);
    EXPECT_EQ(ensemble->settings.frTrigMaxHz, 5000.0f);
    EXPECT_FLOAT_EQ(ensemble->settings.noiseWeight1, ensembleBase.noiseWeight1 + 0.2f);
    EXPECT_FLOAT_EQ(ensemble->sceneTriggerHold, 60.0f);

    forEachHop(*live, quiet, [] {});
    EXPECT_EQ(live->sceneWarmup, 0.0f);
    EXPECT_EQ(live->sceneBlend, 0.0f);
    EXPECT_EQ(live->feedbackReducer.scene.sceneProbability, 0.0f);
    EXPECT_EQ(live->settings.detectorMode, liveBuilt.detectorMode);
    EXPECT_EQ(live->settings.noiseWeight1, liveBuilt.noiseWeight1);
}
} // namespace quillane
