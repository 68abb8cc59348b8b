/*
 * Follows engine settings on their way into the feedback reducer's configuration. Parameters go
 * through the settings builder, for Ensemble also through the push with its scene blend, and the
 * refresh turns the result into a configuration that is compared with fixed columns. Single
 * conversions are checked from the default settings, without the builder. The activity boost comes
 * last and edits a finished configuration in place.
 */
#include "FeedbackReducerColumns.h"

#include "dsp/EngineSettings.h"
#include "engine/SettingsBuilder.h"
#include "engine/SettingsPush.h"
#include "feedback/FeedbackReducerConfig.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillane
{
namespace
{
// A group of 1 selects Ensemble and 0 selects Live; the other parameters keep their initial
// values, so differences between the two records come from the group alone.
EngineSettings builtSettings(bool ensemble)
{
    ParameterValues parameters;
    parameters.group = ensemble ? 1.0f : 0.0f;
    EngineSettings settings;
    buildEngineSettings(settings, parameters, 0);
    return settings;
}

TEST(FeedbackReducerConfig, InitialValuesAreWhatTheSettingsDefaultsGive)
{
    FeedbackReducerConfig refreshed;
    // -7 differs from the initial value, so the comparison below fails if the refresh leaves this
    // field alone.
    refreshed.lockInMaxTests = -7; // overwritten by the refresh
    refreshFeedbackReducerConfig(refreshed, defaultEngineSettings);
    EXPECT_TRUE(refreshed == FeedbackReducerConfig {});
}

TEST(FeedbackReducerConfig, BuilderRecordsGiveTheLiveAndEnsembleColumns)
{
    FeedbackReducerConfig live;
    refreshFeedbackReducerConfig(live, builtSettings(false));
    EXPECT_TRUE(live == test::liveColumn());
    // The whole-record comparison can only report false. Repeating the fields that set the modes
    // apart makes a failure print the value that is off.
    EXPECT_EQ(live.trigMaxHz, 5000.0f);
    EXPECT_EQ(live.nearHarmonicMs, 200.0f);
    EXPECT_EQ(live.proofMode, 0);

    // Ensemble as the push leaves it at a scene blend of 0, and above 0.5.
    const EngineSettings built = builtSettings(true);
    // Both records are carried from the first push into the second, while the source stays the
    // same built record. Only the blend changes between the two results.
    EngineSettings settings;
    EngineSettings base;
    pushEngineSettings(settings, base, false, 0.0f, built);
    FeedbackReducerConfig ensemble;
    refreshFeedbackReducerConfig(ensemble, settings);
    EXPECT_TRUE(ensemble == test::ensembleColumn());
    EXPECT_EQ(ensemble.embedOn, 1);
    EXPECT_EQ(ensemble.proofMode, 3);
    EXPECT_EQ(ensemble.lockInMaxTests, 0);

    // At a full blend the Ensemble settings take Live values: trigMaxHz drops from 1e9 to 5000 and
    // proofMode from 3 to 0. The configuration still holds the earlier Ensemble values, so the
    // refresh has to overwrite them.
    pushEngineSettings(settings, base, false, 1.0f, built);
    refreshFeedbackReducerConfig(ensemble, settings);
    EXPECT_EQ(ensemble.trigMaxHz, 5000.0f);
    EXPECT_EQ(ensemble.proofMode, 0);
}

TEST(FeedbackReducerConfig, RefreshConvertsUnitsAndSwitches)
{
    struct Case
    {
        const char* name;
        std::function<void(EngineSettings&)> set;
        std::function<bool(const FeedbackReducerConfig&)> expect;
    };
    // Switches come out as exactly 0 or 1, whatever non-zero integer went in: 7, 2 and -1 all give
    // 1. The stand test, active gate and return watch also need ringOn, so their own switch has no
    // effect while it is 0. Times are converted only where the target is in seconds: 400 ms
    // becomes 0.4, while 123 ms stays 123.
    const Case cases[] = {
        { "ring hold in seconds", [](EngineSettings& s) { s.sharedRingHoldMs = 400.0f; },
          [](const FeedbackReducerConfig& c) { return c.ringStandSec == 0.4f; } },
        { "milliseconds stay milliseconds", [](EngineSettings& s) { s.frTrigHoldMs = 123.0f; },
          [](const FeedbackReducerConfig& c) { return c.trigHoldMs == 123.0f; } },
        { "ring test from ringOn", [](EngineSettings& s) { s.ringOn = 7; },
          [](const FeedbackReducerConfig& c) { return c.ringTestOn == 1; } },
        { "stand test needs ringOn", [](EngineSettings& s) { s.ringOn = 0; s.frStandTestOn = 1; },
          [](const FeedbackReducerConfig& c) { return c.standTestOn == 0; } },
        { "stand test with ringOn", [](EngineSettings& s) { s.ringOn = 1; s.frStandTestOn = 2; },
          [](const FeedbackReducerConfig& c) { return c.standTestOn == 1; } },
        { "active gate needs ringOn", [](EngineSettings& s) { s.ringOn = 0; s.frActiveGateOn = 1; },
          [](const FeedbackReducerConfig& c) { return c.activeGateOn == 0; } },
        { "return watch with ringOn", [](EngineSettings& s) { s.ringOn = 1; s.frReturnWatchOn = -1; },
          [](const FeedbackReducerConfig& c) { return c.returnWatchOn == 1; } },
        { "return watch needs ringOn", [](EngineSettings& s) { s.ringOn = 0; s.frReturnWatchOn = 1; },
          [](const FeedbackReducerConfig& c) { return c.returnWatchOn == 0; } },
        { "pitch switch", [](EngineSettings& s) { s.frUsePitch = 0; },
          [](const FeedbackReducerConfig& c) { return c.usePitch == 0; } },
        { "duck depth from the stage amount", [](EngineSettings& s) { s.frStageAmount = 2.5f; },
          [](const FeedbackReducerConfig& c) { return c.duckDepthDb == 2.5f; } },
        { "proof mode from the detector mode", [](EngineSettings& s) { s.detectorMode = 2; },
          [](const FeedbackReducerConfig& c) { return c.proofMode == 2; } },
        { "integers copied as integers", [](EngineSettings& s) { s.frJitterFrames = 100; s.frSpreadBins = 3; },
          [](const FeedbackReducerConfig& c) { return c.jitterFrames == 100 && c.spreadBins == 3; } },
        { "constants stay", [](EngineSettings& s) { s.ringConfirmFallDb = 9.0f; },
          [](const FeedbackReducerConfig& c) {
              // The 9 dB setting reaches ringFallDb alone; the 6 and 3 beside it must not move
              // with it.
              return c.ringTestMinDepthDb == 6.0f && c.ringRestLimitDb == 3.0f && c.ringFallDb == 9.0f;
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps one row's settings from reaching the next, so the rows
        // can be reordered or extended freely.
        EngineSettings settings = defaultEngineSettings;
        c.set(settings);
        FeedbackReducerConfig config;
        refreshFeedbackReducerConfig(config, settings);
        EXPECT_TRUE(c.expect(config));
    }
}

TEST(FeedbackReducerConfig, ActivityBoostActsOnlyAboveZero)
{
    FeedbackReducerConfig config = test::liveColumn();
    // A boost of 0 must leave every compared field alone, including those the boost sets to fixed
    // values.
    applyFeedbackReducerActivityBoost(config, 0.0f);
    EXPECT_TRUE(config == test::liveColumn());

    // The configuration still equals the Live column here, so the figures below are those of a
    // single boost. duckDepthDb goes from 4 to 5 and recTimeMs from 1e9 to 400, while duckHoldMs
    // keeps the column's 300. A further call would start from the boosted values, not from the
    // column.
    applyFeedbackReducerActivityBoost(config, 0.5f);
    EXPECT_EQ(config.duckDepthDb, 5.0f);
    EXPECT_EQ(config.slotDepthDb, 7.5f);
    EXPECT_EQ(config.duckHoldMs, 300.0f);
    EXPECT_EQ(config.recTimeMs, 400.0f);
    EXPECT_EQ(config.recCountMin, 3);
    EXPECT_EQ(config.recMemorySec, 10.0f);
    EXPECT_EQ(config.lowPitchJitterHz, 3.75f);
    EXPECT_EQ(config.altGainOn, 1);
    EXPECT_EQ(config.persistDepthDb, 6.0f);
}
} // namespace
} // namespace quillane
