// The shipped trigger and embedding networks (constant tables T1 and T2) in
// the closed-loop harness: they never cut speech or singing, and they do cut a
// feedback line as it rings up.

#include "FeedbackReducerColumns.h"
#include "ReducerLoop.h"

#include "dsp/ConstantTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace quillane
{
namespace
{
using namespace test;

// The script is a function rather than a stored list, so each run that uses a row builds its
// segments afresh.
struct VoiceCase
{
    const char* name;
    std::function<std::vector<VoiceSegment>()> script;
    float jitter;
    unsigned seed;
};

std::vector<VoiceSegment> crescendo(float f0, Vowel vowel)
{
    // A straight tone swelling by 10 dB per second.
    std::vector<VoiceSegment> out;
    float level = 0.2f;
    for (int i = 0; i < 40; ++i)
    {
        out.push_back({ 0.05f, f0, f0, vowel, level });
        // A factor of 1.0593 is 0.5 dB, and twenty steps of 0.05 s make one second, hence the 10
        // dB. The 40 steps climb from 0.2 to about 1.89.
        level *= 1.0593f;
    }
    return out;
}

// The feedback line test picks rows by index through LineCase::voice, so inserting or reordering
// rows changes which voice its cases run with. Append new rows at the end.
const VoiceCase voiceCases[] = {
    { "speech, 110 Hz", [] { return makeSpeech(1, 110.0f, 6.0f); }, 0.005f, 11 },
    { "speech, 210 Hz", [] { return makeSpeech(2, 210.0f, 6.0f); }, 0.005f, 12 },
    { "speech, 300 Hz", [] { return makeSpeech(3, 300.0f, 6.0f); }, 0.005f, 13 },
    { "speech, 320 Hz, other words", [] { return makeSpeech(303, 321.0f, 6.0f); }, 0.005f, 313 },
    { "sung /a/, 220-294 Hz, vibrato", [] { return makeSinging({ 220, 247, 262, 294 }, 1.2f, vowelA, 5.5f, 0.5f); }, 0.003f, 14 },
    { "sung /i/, 523-698 Hz, vibrato", [] { return makeSinging({ 523, 587, 659, 698 }, 1.2f, vowelI, 6.0f, 0.6f); }, 0.003f, 15 },
    { "sung /o/, 98-131 Hz, vibrato", [] { return makeSinging({ 98, 110, 123, 131 }, 1.2f, vowelO, 5.0f, 0.3f); }, 0.003f, 16 },
    { "sung /a/, 330 Hz, straight", [] { return makeSinging({ 330 }, 4.0f, vowelA, 0.0f, 0.0f); }, 0.001f, 17 },
    { "sung /u/, 196 Hz, nearly straight", [] { return makeSinging({ 196 }, 4.0f, vowelU, 5.0f, 0.1f); }, 0.002f, 18 },
    { "sung /a/, 330 Hz, straight crescendo", [] { return crescendo(330.0f, vowelA); }, 0.001f, 20 },
    { "sung /a/, 880-784 Hz, vibrato", [] { return makeSinging({ 880, 784 }, 2.0f, vowelA, 5.5f, 0.5f); }, 0.003f, 19 },
    { "sung /a/, 906-808 Hz, vibrato", [] { return makeSinging({ 906, 808 }, 2.0f, vowelA, 5.5f, 0.5f); }, 0.003f, 119 },
};

float largest(const std::vector<float>& values)
{
    // max_element returns end() for an empty vector, so values must hold at least one element.
    return *std::max_element(values.begin(), values.end());
}

TEST(ShippedTriggerNetwork, NeverCutsSpeechOrSinging)
{
    ASSERT_TRUE(constantTablesReady());
    struct Mode
    {
        const char* name;
        FeedbackReducerConfig config;
        float allow;
    };
    // Live cuts at every firing; Ensemble armed cuts at every firing too and
    // runs the embedding network.
    const Mode modes[] = { { "Live, not armed", liveColumn(), 0.0f }, { "Ensemble, armed", ensembleColumn(), 1.0f } };
    for (const auto& mode : modes)
        for (const auto& c : voiceCases)
        {
            SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
            // A new reducer, loop and synth for each pair of mode and voice keep the state of one
            // run out of the next.
            FeedbackReducer reducer;
            reducer.config = mode.config;
            ReducerLoop loop(reducer);
            VoiceSynth voice(48000.0f, c.script(), c.jitter, c.seed);
            loop.setVoice(&voice);

            const int hops = static_cast<int>(voice.totalSeconds() / loop.hopSeconds());
            float deepestNetworkCut = 0.0f;
            float lowestGain = 1.0f;
            bool peaksSeen = false;
            // The extremes are gathered while the loop runs, so a short cut that has recovered by
            // the end still counts.
            loop.run(hops, mode.allow, [&](int) {
                deepestNetworkCut = std::max(deepestNetworkCut, largest(reducer.networkCuts.trigCutDb));
                lowestGain = std::min(lowestGain, *std::min_element(reducer.gain.begin(), reducer.gain.end()));
                peaksSeen = peaksSeen || std::any_of(reducer.frontEnd.isPeak.begin(), reducer.frontEnd.isPeak.end(),
                                                     [](int p) { return p != 0; });
            });
            EXPECT_TRUE(peaksSeen); // the voice gave the networks candidates
            EXPECT_EQ(deepestNetworkCut, 0.0f);
            // With arming, only the network's own cuts are held to zero; the overall gain must
            // stay at exactly 1 just in the mode that is not armed.
            if (mode.allow == 0.0f)
            {
                EXPECT_EQ(lowestGain, 1.0f);
            }

            if (mode.config.embedOn != 0)
            {
                const auto& s = reducer.scene;
                EXPECT_GT(s.embedCount, 0);
                for (int i = 0; i < FeedbackReducer::sceneStatCount; ++i)
                {
                    // The two bounds together put the mean, embedSum / embedCount, between 0 and
                    // 1. A NaN fails both comparisons.
                    EXPECT_GE(s.embedSum[i], 0.0f);
                    EXPECT_LE(s.embedSum[i], static_cast<float>(s.embedCount));
                    EXPECT_TRUE(std::isfinite(s.embedLevelSum[i]));
                }
            }
        }
}

TEST(ShippedTriggerNetwork, CutsAFeedbackLineAsItRingsUp)
{
    // Live, not armed, so only the network can cut. The line starts 80 dB below
    // full scale and grows by 0.086 dB (fast) or 0.022 dB (slow) per hop; the
    // same loop without the reducer runs up to its cap of -6 dB.
    ASSERT_TRUE(constantTablesReady());
    struct LineCase
    {
        const char* name;
        float hz;
        // Growth factor per hop. From 1e-4 to the cap of 0.5, a factor of 5000, 1.01 needs about
        // 856 hops and 1.0025 about 3411, so a shorter run could end before the slow reference
        // reaches its cap.
        float loopGain;
        int voice; // row of voiceCases, or -1 for none
    };
    const LineCase cases[] = {
        { "1312 Hz in silence", 1312.5f, 1.01f, -1 },
        { "1312 Hz in silence, slow", 1312.5f, 1.0025f, -1 },
        { "1312 Hz with speech", 1312.5f, 1.01f, 0 },
        { "2200 Hz with speech, slow", 2200.0f, 1.0025f, 1 },
        { "703 Hz with speech", 703.0f, 1.01f, 1 },
        { "4100 Hz with speech", 4100.0f, 1.01f, 2 },
        { "2750 Hz with singing", 2750.0f, 1.01f, 4 },
        { "1000 Hz with high singing", 1000.0f, 1.01f, 5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        struct Outcome
        {
            float peakDb = -200.0f; // loudest the line got
            float lateDb = -200.0f; // loudest over the second half
            bool networkCut = false;
        };
        // Builds the whole loop anew on each call, so the runs at strength 0 and 1 get the same
        // voice and line and differ only in the strength handed to step().
        auto runLoop = [&](float strength) {
            FeedbackReducer reducer;
            reducer.config = liveColumn();
            ReducerLoop loop(reducer);
            // The loop is handed a raw pointer, so the synth is owned at this level, outside the
            // if block, and lives through all the steps.
            std::unique_ptr<VoiceSynth> voice;
            if (c.voice >= 0)
            {
                const auto& v = voiceCases[c.voice];
                // The offset seed gives the row's script other jitter and noise than it has in the
                // test above.
                voice = std::make_unique<VoiceSynth>(48000.0f, v.script(), v.jitter, v.seed + 1000);
                loop.setVoice(voice.get());
            }
            loop.setLine({ c.hz, 1e-4f, c.loopGain, 0.5f, true });
            Outcome outcome;
            const int hops = static_cast<int>(5.0f / loop.hopSeconds());
            for (int hop = 0; hop < hops; ++hop)
            {
                loop.step(0.0f, strength);
                outcome.peakDb = std::max(outcome.peakDb, loop.lineLevelDb());
                // Leaving out the first half separates a line that stays down from one that was
                // only caught once and grew back.
                if (hop > hops / 2)
                    outcome.lateDb = std::max(outcome.lateDb, loop.lineLevelDb());
                // Looks only at the line's own bin, so a network cut elsewhere in the spectrum
                // does not pass for catching the line. One hop with a cut is enough.
                outcome.networkCut = outcome.networkCut || reducer.networkCuts.trigCutDb[loop.lineBin()] > 0.0f;
            }
            return outcome;
        };

        // The reference run proves that the line really does ring up to 0.5, which is -6.02 dB,
        // and stays there. Without it, a line that never grew would meet the limits below.
        const Outcome without = runLoop(0.0f);
        EXPECT_NEAR(without.peakDb, -6.02f, 0.01f);
        EXPECT_NEAR(without.lateDb, -6.02f, 0.01f);

        const Outcome with = runLoop(1.0f);
        EXPECT_TRUE(with.networkCut);
        // The line may rise to a quarter of full scale before it is caught, 6 dB under the cap,
        // but must stay below a hundredth of full scale through the second half.
        EXPECT_LT(with.peakDb, -12.0f);
        EXPECT_LT(with.lateDb, -40.0f);
    }
}
} // namespace
} // namespace quillane
