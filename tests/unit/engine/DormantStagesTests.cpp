// The stages the settings builder leaves off: with every record the builder
// can write they stay shut and leave the signal bit for bit as it was.

#include "engine/SettingsBuilder.h"
#include "engine/SettingsPush.h"
#include "engine/StageSignals.h"
#include "engine/stages/BandShifter.h"
#include "engine/stages/DormantStageGates.h"
#include "engine/stages/FrequencyShifter.h"
#include "engine/stages/HarmonicExcessStage.h"
#include "engine/stages/LookaheadPath.h"
#include "engine/stages/NlmsCanceller.h"
#include "engine/stages/NotchBank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace quillane
{
namespace
{
// The figures belong to a 1024-point frame: 1024 / 2 + 1 gives the 513 bins, and 48000 / 1024
// gives the 46.875 Hz bin spacing used for the cuts further down.
constexpr double rate = 48000.0;
constexpr int hop = 64;
constexpr int bins = 513;

// The name goes into the failure trace, so that a failing check tells which parameter combination
// produced the settings.
struct Record
{
    std::string name;
    EngineSettings settings;
};

// Live and Ensemble over Clean, Riz Ivazov, Automix and bypass, each as the
// builder writes it and as the push leaves it in an engine (fully off when
// bypassed or at Clean 0; Ensemble's scene rewrite at a blend of 0 and 1).
std::vector<Record> builtRecords()
{
    // The loops run through 2 x 4 x 2 x 2 x 2 = 64 parameter sets and add three records for each,
    // one built and two pushed, which makes 192.
    std::vector<Record> records;
    for (float group : { 0.0f, 1.0f })
        for (float clean : { 0.0f, 50.0f, 80.0f, 100.0f })
            for (float rustle : { 0.0f, 1.0f })
                for (float link : { 0.0f, 3.0f })
                    for (float bypass : { 0.0f, 1.0f })
                    {
                        ParameterValues p;
                        p.group = group;
                        p.amount = clean;
                        p.rustle = rustle;
                        p.link = link;
                        p.bypass = bypass;
                        // Declared inside the loops so that each combination starts from the
                        // defaults and no field carries over from the one before.
                        EngineSettings built;
                        buildEngineSettings(built, p, 0);
                        const std::string name = std::string(group > 0.5f ? "Ensemble" : "Live") + " clean "
                            + std::to_string(int(clean)) + " rustle " + std::to_string(int(rustle)) + " link "
                            + std::to_string(int(link)) + " bypass " + std::to_string(int(bypass));
                        records.push_back({ name + " built", built });
                        for (float blend : { 0.0f, 1.0f })
                        {
                            EngineSettings settings;
                            EngineSettings base;
                            // The third argument is true with bypass on or with Clean at 0: bypass
                            // 0 and Clean 50 give false, bypass 0 and Clean 0 give true.
                            pushEngineSettings(settings, base, bypass > 0.5f || clean <= 0.0f, blend, built);
                            records.push_back({ name + " pushed " + std::to_string(int(blend)), settings });
                        }
                    }
    return records;
}

TEST(DormantStages, BuilderSettingsKeepEveryGateShut)
{
    for (const Record& record : builtRecords())
    {
        SCOPED_TRACE(record.name);
        const EngineSettings& s = record.settings;
        // Both channel cases are asked because the answer depends on them: with only afcAmount
        // raised to 0.5 the stage runs for distinct = false and stays off for distinct = true, so
        // one case alone could hide an open gate.
        for (bool distinct : { false, true })
            EXPECT_FALSE(feedbackSubtractionRuns(s, false, distinct));
        EXPECT_EQ(lookaheadLength(s, hop, false), 0);
        NotchBankConfig notch;
        refreshNotchBankConfig(notch, s);
        EXPECT_FALSE(NotchBank::isOn(notch));
        EXPECT_EQ(s.bandShiftHz, 0.0f);
        EXPECT_FALSE(overlapAddModeOn(s));
        // The frequency shifter's block may run (Ensemble switches scene
        // adaptation on), but every shift it could aim for is 0.
        EXPECT_LE(s.freqShiftHz, 0.0f);
        // The two scene shifts are checked only in records that switch scene adaptation on; a
        // positive value in another record would go unnoticed here. At most 0 is asked, not
        // exactly 0, so a negative shift counts as no shift.
        if (s.sceneAdaptOn != 0)
        {
            EXPECT_LE(s.sceneShiftHz, 0.0f);
            EXPECT_LE(s.sceneShiftFlaggedHz, 0.0f);
        }
    }
}

TEST(DormantStages, BuilderSettingsLeaveTheSignalBitIdentical)
{
    // Ring-detector cuts on offer, scene-hold marks on every hop, blocks cut
    // off the hop grid: none of it may reach the samples.
    std::vector<float> cuts(bins, 0.0f);
    std::vector<float> hz(bins, 0.0f);
    for (int k = 0; k < bins; ++k)
    {
        // Bins 0, 7, 14 and so on offer a cut of 6 and the rest offer none. Bin 7, for instance,
        // offers it at 7 x 46.875 = 328.125 Hz.
        cuts[k] = k % 7 == 0 ? 6.0f : 0.0f;
        hz[k] = static_cast<float>(k) * 46.875f;
    }
    // The same two vectors fill both pairs of pointers. They are handed over as bare pointers, so
    // cuts and hz have to stay alive and keep their size while the candidates are in use.
    const NotchBankCandidates candidates { cuts.data(), hz.data(), cuts.data(), hz.data(), 6.0f, bins };
    const std::vector<uint8_t> marks(FrequencyShifter::holdLogCapacity, 1);
    const std::vector<float> left = test::whiteNoise(4800, 0.5f, 12);
    const std::vector<float> right = test::whiteNoise(4800, 0.5f, 13);
    const int chunks[] = { 100, 64, 1, 300, 37 };

    for (const Record& record : builtRecords())
    {
        SCOPED_TRACE(record.name);
        const EngineSettings& s = record.settings;
        NotchBankConfig notchConfig;
        refreshNotchBankConfig(notchConfig, s);
        BandShifterConfig bandConfig;
        refreshBandShifterConfig(bandConfig, s);
        FrequencyShifterConfig shiftConfig;
        refreshFrequencyShifterConfig(shiftConfig, s);

        for (int layout = 0; layout < 3; ++layout) // mono, identical, distinct
        {
            // The stages are created anew for each layout and record, so a difference in the
            // output cannot stem from state left by an earlier run.
            NotchBank notchBank;
            notchBank.reset();
            BandShifter bandShifter;
            bandShifter.reset();
            FrequencyShifter frequencyShifter;
            frequencyShifter.reset(rate);
            LookaheadDelay lookahead;
            lookahead.prepare(hop);
            // The length comes from the record and not from a fixed 0, so a record that opened the
            // lookahead would show up here as delayed samples.
            lookahead.setLength(lookaheadLength(s, hop, false));

            const bool identical = layout == 1;
            // The stages write in place, so they get copies, and left and right stay untouched as
            // the reference for the comparison at the end.
            std::vector<float> a = left;
            std::vector<float> b = identical ? left : right;
            float* second = layout == 0 ? nullptr : b.data();
            int fill = 0;
            for (int start = 0, c = 0; start < static_cast<int>(a.size()); ++c)
            {
                // The five lengths add up to 502. Nine rounds and the next three chunks cover 4683
                // of the 4800 samples, so the last chunk is cut from 300 to 117.
                const int n = std::min(chunks[c % 5], static_cast<int>(a.size()) - start);
                float* x0 = a.data() + start;
                float* x1 = second != nullptr ? second + start : nullptr;
                lookahead.delay(x0, x1, n);
                notchBank.processChunk(x0, x1, n, rate, notchConfig, candidates);
                bandShifter.refresh(bandConfig, rate);
                // The band shifter gets the first channel only; the second channel passes through
                // the other three stages.
                bandShifter.processChunk(x0, n, bandConfig, 0.0f);
                // Counts the hops completed within this chunk, given the samples already waiting.
                // The first chunk of 100 completes 1 and leaves 36; after 64 and 1 more, 37 wait,
                // and the chunk of 300 completes 337 / 64 = 5 and leaves 17.
                const int analysed = (fill + n) / hop;
                const FrequencyShifterHops hops { hop, fill, marks.data(), analysed };
                frequencyShifter.processChunk(x0, x1, n, identical, shiftConfig, hops);
                fill = (fill + n) % hop;
                start += n;
            }
            EXPECT_TRUE(test::sameBits(a, left)) << layout;
            // In the mono layout b is never handed to a stage, so there is nothing to compare.
            if (layout > 0)
            {
                EXPECT_TRUE(test::sameBits(b, identical ? left : right)) << layout;
            }
        }
    }
}

TEST(DormantStages, HarmonicExcessStageRestsAtUnityGain)
{
    HarmonicExcessStage stage;
    stage.prepare(44100.0, 513);
    ASSERT_EQ(stage.guardGain.size(), 513u);
    for (float g : stage.guardGain)
        ASSERT_EQ(g, 1.0f);
    // The factor for one step of 1024 samples with a time constant of 10 s: exp(-0.002322), about
    // 0.99768 at 44.1 kHz.
    EXPECT_NEAR(stage.blockDecay, std::exp(-1024.0 / 44100.0 / 10.0), 1e-7);
    // One gain is moved off 1 so that the soft reset has something to restore.
    stage.guardGain[3] = 0.5f;
    stage.softReset();
    EXPECT_EQ(stage.guardGain[3], 1.0f);
    stage.prepare(96000.0, 1025);
    EXPECT_EQ(stage.guardGain.size(), 1025u);
}

TEST(DormantStages, NlmsCancellerConfigFollowsTheSettings)
{
    EngineSettings s;
    s.afcAmount = 2.0f;
    s.afcStepLow = 0.1f;
    s.afcStepHigh = 0.6f;
    s.afcInlineLeakRate = 3.0f;
    s.afcDivergenceDb = 2.0f;
    NlmsCancellerConfig c;
    refreshNlmsCancellerConfig(c, s, 64.0f / 48000.0f);
    // The amount is limited to 1: the 2 set above does not reach the config.
    EXPECT_EQ(c.amount, 1.0f);
    EXPECT_EQ(c.stepLow, 0.1f);
    EXPECT_EQ(c.stepHigh, 0.6f);
    // The leak rate is per second and is turned into a factor per hop: exp(-3 x 64 / 48000) =
    // exp(-0.004), about 0.9960.
    EXPECT_NEAR(c.leak, std::exp(-3.0 * 64.0 / 48000.0), 1e-7);
    EXPECT_EQ(c.divergenceDb, 2.0f);
    s.afcInlineLeakRate = 0.0f;
    refreshNlmsCancellerConfig(c, s, 64.0f / 48000.0f);
    // A rate of 0 has to give exactly 1, so that nothing leaks away however many hops pass.
    EXPECT_EQ(c.leak, 1.0f);
    EXPECT_DOUBLE_EQ(nlmsFilterLengthSeconds(0.0f), 0.17);
    // Zero and negative lengths both fall back to 0.17 s; a positive one is read as milliseconds,
    // so 50 gives 0.05 s.
    EXPECT_DOUBLE_EQ(nlmsFilterLengthSeconds(-3.0f), 0.17);
    EXPECT_NEAR(nlmsFilterLengthSeconds(50.0f), 0.05, 1e-9);

    // The block entry's skip rules.
    EngineSettings on;
    on.afcAmount = 0.5f;
    EXPECT_TRUE(feedbackSubtractionRuns(on, false, false));
    // The second argument keeps the stage off even though the amount is above 0.
    EXPECT_FALSE(feedbackSubtractionRuns(on, true, false));
    EXPECT_FALSE(feedbackSubtractionRuns(on, false, true)); // distinct needs the dual FeedbackCanceller
    on.afcKind = 1;
    on.afcDualCanceller = 1;
    EXPECT_TRUE(feedbackSubtractionRuns(on, false, true));
    on.analysisOnly = 1;
    // analysisOnly wins over an amount and a canceller kind that would otherwise let the stage
    // run.
    EXPECT_FALSE(feedbackSubtractionRuns(on, false, false));
}
} // namespace
} // namespace quillane
