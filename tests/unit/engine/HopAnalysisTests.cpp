// The per-hop analysis as the engine runs it: the stage outputs it combines,
// the filter it designs, and the steps at the end of a hop.

#include "engine/VoiceEngine.h"

#include "analysis/MinimumPhaseDesigner.h"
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

// Noise in bursts with quieter gaps: material the suppression acts on.
std::vector<float> burstyNoise(int count, uint32_t seed)
{
    auto x = test::whiteNoise(count, 0.4f, seed);
    for (int i = 0; i < count; ++i)
        if ((i / 2400) % 2 == 1)
            x[i] *= 0.02f;
    return x;
}

// The final gain of a hop with the reducer, shelf, duck and band-gate slots at
// rest and no roll-off due: the voice gain (through the band gate when it
// ran) times the ring detector's, the reducer's, the broadband, the HF-event
// analyser's and the band-history cut, in the combination's order, then the
// HF bell.
float restingShelfFinalGain(const VoiceEngine& e, int k)
{
    float voice = e.netGain[k];
    if (e.bandGateRan)
        voice = voice * e.bandGate.curve()[static_cast<std::size_t>(k)];
    const auto& reducer = e.feedbackReducer.config.altGainOn != 0 ? e.feedbackReducer.altGain : e.feedbackReducer.gain;
    float g = 1.0f * (0.0f + 1.0f * voice);
    g = g * e.howlGain[k];
    g = g * reducer[static_cast<std::size_t>(k)];
    g = g * e.duckAgcGain;
    g = g * e.hfEventAnalyser.hfEventGain[k];
    if (e.settings.bandHistoryAmount > 0.0f)
        g = g * e.bandHistoryNetwork.bandHistoryGain[k];
    return g * e.shelfGain[static_cast<std::size_t>(k)];
}

// Feeds one hop at a time and calls check after each analysed hop.
template <typename Check>
void forEachHop(VoiceEngine& engine, std::vector<float>& signal, Check&& check)
{
    const int hop = engine.hopSize;
    for (int start = 0; start + hop <= static_cast<int>(signal.size()); start += hop)
    {
        engine.process(signal.data() + start, hop, nullptr, false);
        check(start / hop);
    }
}

::testing::AssertionResult isIdentity(const std::vector<float>& taps)
{
    if (std::abs(taps.back() - 1.0f) > 1e-6f)
        return ::testing::AssertionFailure() << "delay 0 holds " << taps.back();
    for (std::size_t j = 0; j + 1 < taps.size(); ++j)
        if (! (std::abs(taps[j]) < 1e-6f))
            return ::testing::AssertionFailure() << "tap " << j << " holds " << taps[j];
    return ::testing::AssertionSuccess();
}
} // namespace

TEST(HopAnalysis, EveryStageAtRestDesignsTheIdentityFilter)
{
    for (double rate : { 8000.0, 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE(rate);
        auto engine = restingEngine(rate);

        // The design of a flat curve, asked of the engine directly.
        const std::vector<float> flat(static_cast<std::size_t>(engine->numBins), 1.0f);
        engine->designGainFir(flat);
        EXPECT_TRUE(isIdentity(engine->firTaps));
        EXPECT_EQ(engine->firCrossfadePos, 0);

        // Every hop's own design while no stage contributes.
        auto signal = burstyNoise(20 * engine->hopSize, 4u);
        forEachHop(*engine, signal, [&](int hop) {
            ASSERT_TRUE(std::all_of(engine->finalGain.begin(), engine->finalGain.end(), [](float g) { return g == 1.0f; }))
                << "hop " << hop;
            ASSERT_TRUE(isIdentity(engine->firTaps)) << "hop " << hop;
            ASSERT_EQ(engine->firCrossfadePos, 0) << "hop " << hop;
        });
    }
}

TEST(HopAnalysis, TheSuppressionSeedReachesTheFilterThroughTheTotalGain)
{
    for (bool ensemble : { false, true })
    {
        SCOPED_TRACE(ensemble ? "Ensemble" : "Live");
        auto engine = builtEngine(48000.0, ensemble);
        MinimumPhaseDesigner designer;
        designer.prepare(engine->fftSize);
        std::vector<float> taps(static_cast<std::size_t>(engine->firLength));
        float deepestCut = 1.0f;

        auto signal = burstyNoise(120 * engine->hopSize, 5u);
        forEachHop(*engine, signal, [&](int hop) {
            const VoiceEngine& e = *engine;
            for (int k = 0; k < e.numBins; ++k)
                ASSERT_EQ(e.finalGain[k], restingShelfFinalGain(e, k)) << "hop " << hop << ", bin " << k;
            deepestCut = std::min(deepestCut, *std::min_element(e.netGain.begin(), e.netGain.end()));

            // The removed meter reads the voice gain over the speech band.
            double sum = 0.0;
            for (int k = e.broadbandFirstBin; k < e.broadbandEndBin; ++k)
                sum += e.netGain[k];
            const double mean = sum / (e.broadbandEndBin - e.broadbandFirstBin);
            ASSERT_NEAR(e.removedDb, 20.0 * std::log10(mean + 1e-9), 1e-3) << "hop " << hop;

            // The filter is the minimum-phase design of the final gain.
            designer.design(e.finalGain, taps);
            ASSERT_EQ(e.firTaps, taps) << "hop " << hop;
        });
        // The voice gain did act on the gaps: from the second hop on it
        // follows the mask, whose outputs fall with their release (a quarter
        // second in Live), so the 50 ms gaps lose a few dB.
        EXPECT_LT(deepestCut, 0.8f);
    }
}

TEST(HopAnalysis, TheRingDetectorsCutOfARisingToneReachesTheFinalGain)
{
    // A tone at bin 43 growing by 19 dB a second over a faint noise, as a
    // feedback loop builds up.
    auto engine = builtEngine(48000.0, false);
    constexpr int bin = 43;
    const double hz = bin * 48000.0 / 1024.0;
    auto signal = test::whiteNoise(48000, 5e-4f, 11u);
    for (int i = 0; i < 48000; ++i)
        signal[i] += static_cast<float>(std::pow(10.0, (-50.0 + 19.0 * i / 48000.0) / 20.0)
                                        * std::sin(2.0 * 3.141592653589793 * hz * i / 48000.0));
    float deepest = 1.0f;
    forEachHop(*engine, signal, [&](int hop) {
        const VoiceEngine& e = *engine;
        deepest = std::min(deepest, e.howlGain[bin]);
        // The feedback reducer's cut and duck are the other factors there.
        const float duck = std::pow(10.0f, -e.feedbackReducer.duckDb / 20.0f);
        ASSERT_NEAR(e.finalGain[bin], e.netGain[bin] * e.howlGain[bin] * e.feedbackReducer.gain[bin] * duck, 1e-6f)
            << "hop " << hop;
    });
    EXPECT_LT(deepest, 0.5f); // at least 6 dB
}

TEST(HopAnalysis, TheSwitchCrossfadeStartsFromTheHeldCurveAndEndsAfter80ms)
{
    auto engine = builtEngine(48000.0, false);
    auto warmUp = burstyNoise(10 * engine->hopSize, 6u);
    engine->process(warmUp.data(), static_cast<int>(warmUp.size()), nullptr, false);

    // What the processor does on a switch of Ensemble or Riz Ivazov.
    std::fill(engine->heldFinalGain.begin(), engine->heldFinalGain.end(), 0.25f);
    engine->finalGainCrossfadeSeconds = 0.08f;
    auto signal = burstyNoise(70 * engine->hopSize, 7u);
    int lastFadedHop = -1;
    forEachHop(*engine, signal, [&](int hop) {
        const VoiceEngine& e = *engine;
        if (hop == 0)
        {
            for (float g : e.finalGain)
                ASSERT_EQ(g, 0.25f);
        }
        bool fresh = true;
        for (int k = 0; k < e.numBins; ++k)
            fresh = fresh && e.finalGain[k] == restingShelfFinalGain(e, k);
        if (! fresh)
            lastFadedHop = hop;
    });
    // 60 hops of 1.33 ms at 48 kHz, the last one still weighing the held curve
    // a little; then the hop's own curve.
    EXPECT_EQ(lastFadedHop, 59);
    EXPECT_LE(engine->finalGainCrossfadeSeconds, 0.0f);
}

TEST(HopAnalysis, TheDecayModelAndTheT60MeterFollowEverySixteenthHop)
{
    auto engine = builtEngine(48000.0, false);
    // A fixed decay profile: the model after the reset already holds it.
    engine->settings.strengthAmount = 0.6f;
    engine->reset();
    const float modelled = engine->interference.decayCurve.t60Seconds;
    const float shown = engine->t60Seconds;
    ASSERT_NE(modelled, shown);

    auto signal = burstyNoise(32 * engine->hopSize, 8u);
    forEachHop(*engine, signal, [&](int hop) {
        ASSERT_EQ(engine->hopCount, hop + 1);
        ASSERT_EQ(engine->t60Seconds, hop + 1 < 16 ? shown : modelled) << "hop " << hop;
    });
}

TEST(HopAnalysis, OverlapAddModeResynthesisesTheInputTwoHopsLate)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        auto engine = restingEngine(rate);
        engine->settings.useMinPhaseFir = 0;
        const int hop = engine->hopSize;
        const auto input = test::whiteNoise(60 * hop, 0.5f, 9u);
        auto output = input;
        for (int start = 0; start < static_cast<int>(output.size()); start += 100)
            engine->process(output.data() + start, std::min(100, static_cast<int>(output.size()) - start), nullptr, false);
        for (int n = 3 * hop; n < static_cast<int>(input.size()); ++n)
            ASSERT_NEAR(output[n], input[n - 2 * hop], 1e-5f) << n;
    }
}

TEST(HopAnalysis, TheRizIvazovStageIsResetOncePerOffPeriod)
{
    auto engine = builtEngine(48000.0, false);
    auto& rustle = engine->rustleRemover;
    auto signal = burstyNoise(8 * engine->hopSize, 10u);
    const auto hops = [&](int first, int count) {
        engine->process(signal.data() + first * engine->hopSize, count * engine->hopSize, nullptr, false);
    };

    // The network's rings advance while the stage runs; a reset clears them.
    engine->settings.rustleAmount = 1.0f;
    hops(0, 2);
    EXPECT_EQ(rustle.layerPos[0], 2); // on: the stage runs
    EXPECT_EQ(rustle.rustleOff, 0);

    engine->settings.rustleAmount = 0.0f;
    hops(2, 1);
    EXPECT_EQ(rustle.layerPos[0], 0); // switched off: reset
    EXPECT_EQ(rustle.rustleOff, 1);
    rustle.layerPos[0] = 3;
    rustle.rustleDetected = 1;
    hops(3, 2);
    EXPECT_EQ(rustle.layerPos[0], 3); // still off: no second reset, nothing runs
    EXPECT_EQ(rustle.rustleDetected, 1);

    engine->settings.rustleAmount = 1.0f;
    hops(5, 1);
    EXPECT_EQ(rustle.rustleOff, 0);
    engine->settings.rustleAmount = 0.0f;
    hops(6, 1);
    EXPECT_EQ(rustle.rustleDetected, 0); // a new off period: reset again
}
} // namespace quillane

namespace quillane
{
namespace
{
// The mask steps on every second hop from the second on; its networks
// precompute on the hops between, but only once the mask is valid.
TEST(HopAnalysis, TheMaskStepsOnEverySecondHopAndPrecomputesOnlyOnceValid)
{
    auto engine = test::builtEngine(48000.0);
    auto signal = test::whiteNoise(8 * engine->hopSize, 0.1f, 9u);
    struct Expected
    {
        bool valid;
        bool cached;
    };
    const Expected expected[] = { { false, false }, { true, false }, { true, true }, { true, false },
                                  { true, true },  { true, false },  { true, true }, { true, false } };
    for (int hop = 0; hop < 8; ++hop)
    {
        engine->process(signal.data() + hop * engine->hopSize, engine->hopSize, nullptr, false);
        EXPECT_EQ(engine->maskValid != 0, expected[hop].valid) << "hop " << hop;
        EXPECT_EQ(engine->liveNet.cacheValid(), expected[hop].cached) << "hop " << hop;
        EXPECT_EQ(engine->refineNet.cacheValid(), expected[hop].cached || hop == 3 || hop == 7) << "hop " << hop;
    }
}
} // namespace
} // namespace quillane
