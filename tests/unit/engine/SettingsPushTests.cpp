/*
 * Checks how a built settings record reaches a running engine. A test takes a record, built from
 * parameters or filled with a pattern, pushes it with an off flag and a blend, and compares the
 * result slot by slot with the source. The push zeroes the stage switches of an engine that is
 * off; for a record with scene adaptation on, it also stores the record in a separate base and
 * rewrites some fields from that base. Child engines get a copy of the main record with a few
 * fields replaced.
 */
#include "engine/SettingsBuilder.h"
#include "engine/SettingsPush.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace quillane
{
namespace
{
// A missing name is reported with a non-fatal failure, because a function that returns a value
// cannot use the fatal ASSERT macros. Field 0 then takes its place, so the caller still gets a
// reference and the test runs on to its other checks.
const SettingField& field(std::string_view name)
{
    const SettingField* found = findSettingField(name);
    if (found == nullptr)
        ADD_FAILURE() << "no field " << name;
    return found != nullptr ? *found : settingFieldAt(0);
}

double value(const EngineSettings& settings, std::string_view name)
{
    return readSetting(settings, field(name));
}

// A record in which every slot holds its own value (slot + 1 in its type), so
// that a value copied from the wrong slot shows.
EngineSettings patternRecord()
{
    EngineSettings settings;
    for (const SettingField& f : engineSettingsCatalogue)
        writeSetting(settings, f, f.slot + 1.0);
    return settings;
}

// The group parameter chooses the algorithm: 1 gives a record with sceneAdaptOn at 1, 0 gives one
// with it at 0, and that switch decides whether a push touches the base.
EngineSettings built(bool ensemble, float link = 0.0f)
{
    ParameterValues parameters;
    parameters.group = ensemble ? 1.0f : 0.0f;
    parameters.link = link;
    EngineSettings settings;
    buildEngineSettings(settings, parameters, 0);
    return settings;
}

std::set<int> differingSlots(const EngineSettings& a, const EngineSettings& b)
{
    std::set<int> slots;
    for (int slot = 0; slot < engineSettingsSlotCount; ++slot)
        if (settingWord(a, slot) != settingWord(b, slot))
            slots.insert(slot);
    return slots;
}

// The stage switches of an engine that is fully off.
const std::string_view fullyOffNames[] = {
    "engineActive", "linkGroup",       "loopNotchOn",      "gapLineCount",      "loopNotch2On",
    "afcAmount",    "frMix",           "activityWindowSec", "frTuning76",       "highBandAmountDb",
    "guardStageAmount", "frStageAmount", "guardAuxThreshold",
};

std::set<int> fullyOffSlots()
{
    std::set<int> slots;
    for (const std::string_view name : fullyOffNames)
        slots.insert(field(name).slot);
    return slots;
}

TEST(SettingsPush, fullyOffZeroesExactlyTheThirteenSwitches)
{
    const std::set<int> expected = fullyOffSlots();
    ASSERT_EQ(expected.size(), 13u);
    // The set is sorted, so this is the lowest slot. It also catches an unknown name, whose
    // fallback to field 0 would put a lower slot in front while the count could still be 13.
    EXPECT_EQ(*expected.begin(), 10);
    EXPECT_TRUE(expected.count(552) == 1) << "the word after activityWindowSec";

    // Every slot set: exactly the thirteen change, and to 0.
    const EngineSettings pattern = patternRecord();
    EngineSettings zeroed = pattern;
    zeroStageSwitches(zeroed);
    // Equality works both ways: a switch left alone and an extra slot cleared both fail. It needs
    // the pattern, since a slot already at 0 would show no change.
    EXPECT_EQ(differingSlots(pattern, zeroed), expected);
    for (const int slot : expected)
        EXPECT_EQ(settingWord(zeroed, slot), 0u) << settingFieldAt(slot).name;

    // Through the push, with a built record of either algorithm.
    for (const bool ensemble : { false, true })
    {
        const EngineSettings record = built(ensemble, 3.0f);
        EngineSettings settings;
        EngineSettings base;
        pushEngineSettings(settings, base, true, 0.0f, record);
        // Only a subset is required here, because a built record may already hold 0 in some of the
        // thirteen; the next loop checks those by value.
        for (const int slot : differingSlots(record, settings))
            EXPECT_TRUE(expected.count(slot) == 1) << settingFieldAt(slot).name;
        for (const int slot : expected)
            EXPECT_EQ(settingWord(settings, slot), 0u) << settingFieldAt(slot).name;
        EXPECT_EQ(settings.linkGroup, 0);
        EXPECT_EQ(settings.engineActive, 0.0f);
    }
}

TEST(SettingsPush, liveCopiesTheRecordAndLeavesTheBaseAlone)
{
    const EngineSettings record = built(false);
    EngineSettings settings = patternRecord();
    EngineSettings base = patternRecord();
    // The blend of 0.9 must have no effect: with sceneAdaptOn at 0 the push is a plain copy, and
    // the base, filled with the pattern beforehand, shows any stray write.
    pushEngineSettings(settings, base, false, 0.9f, record);
    EXPECT_TRUE(differingSlots(record, settings).empty());
    EXPECT_TRUE(differingSlots(patternRecord(), base).empty());
    EXPECT_EQ(settings.frTrigMaxHz, 5000.0f);
    EXPECT_EQ(settings.sceneAdaptOn, 0);
}

// The scene-adapted fields of an Ensemble engine at the two sides of the
// switch; every other slot stays as built and the base holds the record.
TEST(SettingsPush, ensembleSceneBlendRewritesTheAdaptedFields)
{
    struct Expect
    {
        std::string_view name;
        double atLowBlend;
        double atHighBlend;
    };
    // The noise weights move in proportion to the blend, 1 + 0.2 * 0.3 = 1.06 and 1 + 0.2 * 0.7 =
    // 1.14, while the other fields switch over at 0.5.
    const Expect adapted[] = {
        { "noiseWeight1", 1.06, 1.14 },     { "noiseWeight2", 1.06, 1.14 },
        { "frTrigMaxHz", 1e9, 5000 },       { "detectorMode", 3, 0 },
        { "frNearHarmonicMs", 0, 200 },     { "frNearHarmonicBins", 0.6, 0.6 },
        { "frNearHarmonicClarity", 0.5, 0.5 }, { "frTrigThreshold", 0.9, 0.9 },
        { "frTrigEvidence", 2, 2 },         { "frTrigDepthDb", 6, 6 },
        { "frTrigHoldMs", 80, 80 },         { "frTrigMaxDepthDb", 0, 12 },
        { "frTrigStepDb", 3, 3 },
    };
    const EngineSettings record = built(true);
    for (const float blend : { 0.3f, 0.7f })
    {
        EngineSettings settings;
        EngineSettings base;
        pushEngineSettings(settings, base, false, blend, record);
        EXPECT_TRUE(differingSlots(record, base).empty()) << "blend " << blend;

        std::set<int> adaptedSlots;
        for (const Expect& e : adapted)
        {
            adaptedSlots.insert(field(e.name).slot);
            const double expected = blend > 0.5f ? e.atHighBlend : e.atLowBlend;
            EXPECT_NEAR(value(settings, e.name), expected, 1e-6 * std::max(1.0, expected))
                << e.name << " at blend " << blend;
        }
        for (const int slot : differingSlots(record, settings))
            EXPECT_TRUE(adaptedSlots.count(slot) == 1) << settingFieldAt(slot).name << " at blend " << blend;
    }
}

// Uses the pattern record because built values can coincide, as 0.6 does for frNearHarmonicBins at
// both blends; here a value read from the wrong slot fails the exact comparison.
TEST(SettingsPush, sceneRewriteTakesEachAlternateFromItsOwnSlot)
{
    struct Source
    {
        std::string_view target;
        std::string_view alternate;
    };
    const Source sources[] = {
        { "frNearHarmonicMs", "sceneTuning3" }, { "frNearHarmonicBins", "sceneTuning4" },
        { "frNearHarmonicClarity", "sceneTuning5" }, { "frTrigThreshold", "sceneTuning8" },
        { "frTrigEvidence", "sceneTuning9" },   { "frTrigDepthDb", "sceneTuning6" },
        { "frTrigHoldMs", "sceneTuning2" },     { "frTrigMaxDepthDb", "sceneTuning1" },
        { "frTrigStepDb", "sceneTuning7" },
    };
    const EngineSettings base = patternRecord();
    for (const float blend : { 0.3f, 0.7f })
    {
        EngineSettings settings;
        applySceneRewrite(settings, base, blend);
        for (const Source& s : sources)
        {
            const std::string_view from = blend > 0.5f ? s.alternate : s.target;
            EXPECT_EQ(value(settings, s.target), value(base, from)) << s.target << " at blend " << blend;
        }
        EXPECT_EQ(settings.frTrigMaxHz, blend > 0.5f ? 5000.0f : base.frTrigMaxHz);
        EXPECT_EQ(settings.detectorMode, blend > 0.5f ? 0 : base.detectorMode);
        // The boost is added to the base's weight, not to the one already in settings, so a later
        // call with another blend starts afresh instead of adding up.
        EXPECT_FLOAT_EQ(settings.noiseWeight1, base.noiseWeight1 + (base.sceneNoiseBoost - 1.0f) * blend);
        EXPECT_FLOAT_EQ(settings.noiseWeight2, base.noiseWeight2 + (base.sceneNoiseBoost - 1.0f) * blend);
    }
}

// Shows the order inside the push: the switches are zeroed first, the base takes that record, and
// the rewrite touches only settings. Hence the base keeps frTrigMaxHz at 1e9 while settings gets
// 5000, and engineActive is 0 in both.
TEST(SettingsPush, fullyOffEnsembleEngineRefreshesItsBaseWithTheZeroedRecord)
{
    const EngineSettings record = built(true);
    EngineSettings settings;
    EngineSettings base;
    pushEngineSettings(settings, base, true, 0.7f, record);
    EXPECT_EQ(base.engineActive, 0.0f);
    EXPECT_EQ(base.frMix, 0.0f);
    EXPECT_EQ(base.sceneAdaptOn, 1);
    EXPECT_EQ(base.frTrigMaxHz, 1e9f);
    EXPECT_EQ(settings.frTrigMaxHz, 5000.0f);
    EXPECT_EQ(settings.engineActive, 0.0f);
}

TEST(SettingsPush, childCopyFollowsTheLookaheadSwitches)
{
    struct ChildCase
    {
        int enabled;
        uint8_t maskOn;
        int mode;
        // Expected maskBBlendLowDb: 0, the main record's own value, where the mask is on in mode
        // 0, otherwise -1; enabled makes no difference.
        double blendLow;
        // True only where lookahead is enabled and its mask is on; otherwise the child's trackerOn
        // and frMix become 0.
        bool keepsTrackerAndMix;
    };
    // The main record's refinement blend starts at 0 dB.
    const ChildCase cases[] = {
        { 1, 1, 1, -1, true }, { 1, 1, 0, 0, true },  { 1, 0, 1, -1, false }, { 1, 0, 0, -1, false },
        { 0, 1, 1, -1, false }, { 0, 1, 0, 0, false }, { 0, 0, 1, -1, false }, { 0, 0, 0, -1, false },
    };
    for (const ChildCase& c : cases)
    {
        EngineSettings main = built(false);
        main.lookaheadEnabled = c.enabled;
        main.lookaheadMaskOn = c.maskOn;
        main.lookaheadMode = c.mode;
        // A non-zero count, so that the 0 expected in the child proves a replacement and not a
        // copy.
        main.lookaheadHops = 18;
        EngineSettings child = patternRecord();
        EngineSettings childBase = patternRecord();
        copyChildEngineSettings(child, childBase, false, 0.0f, main);

        const std::string where = "enabled " + std::to_string(c.enabled) + " mask " + std::to_string(c.maskOn)
                                  + " mode " + std::to_string(c.mode);
        EXPECT_EQ(child.lookaheadHops, 0) << where;
        EXPECT_EQ(child.guardStageAmount, 0.0f) << where;
        EXPECT_EQ(child.guardAuxThreshold, 0.0f) << where;
        EXPECT_EQ(child.maskBBlendLowDb, static_cast<float>(c.blendLow)) << where;
        EXPECT_EQ(child.trackerOn, c.keepsTrackerAndMix ? main.trackerOn : 0.0f) << where;
        EXPECT_EQ(child.frMix, c.keepsTrackerAndMix ? main.frMix : 0.0f) << where;
        const std::set<int> replaced { field("lookaheadHops").slot,   field("guardStageAmount").slot,
                                       field("guardAuxThreshold").slot, field("maskBBlendLowDb").slot,
                                       field("trackerOn").slot,        field("frMix").slot };
        for (const int slot : differingSlots(main, child))
            EXPECT_TRUE(replaced.count(slot) == 1) << settingFieldAt(slot).name << ", " << where;
        EXPECT_TRUE(differingSlots(patternRecord(), childBase).empty()) << "Live child keeps its base, " << where;
    }

    // A fully-off child is zeroed like any engine.
    EngineSettings child;
    EngineSettings childBase;
    copyChildEngineSettings(child, childBase, true, 0.0f, built(false, 2.0f));
    for (const int slot : fullyOffSlots())
        EXPECT_EQ(settingWord(child, slot), 0u) << settingFieldAt(slot).name;
}
} // namespace
} // namespace quillane
