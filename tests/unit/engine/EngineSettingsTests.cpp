/*
 * Checks one settings struct through three views that must agree: its named members, typed access
 * by catalogue field, and the raw four-byte word of a slot. Objects are dirtied or written through
 * a field, then read back through another view. The catalogue is also checked as an index, by name
 * and by slot.
 */
#include "dsp/EngineSettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace quillane
{
namespace
{
TEST(EngineSettings, defaultsOfTheKeySwitches)
{
    EngineSettings settings;
    // The fill makes a member that the reset skips show up as garbage instead of happening to hold
    // its default.
    std::memset(static_cast<void*>(&settings), 0x5a, sizeof settings);
    settings.resetToDefaults();
    EXPECT_EQ(settings.useMinPhaseFir, 1);
    EXPECT_EQ(settings.softLimiterOn, 1);
    EXPECT_EQ(settings.maskOn, 1);
    EXPECT_EQ(settings.engineActive, 0.5f);
    EXPECT_EQ(settings.linkGroup, 0);
    EXPECT_EQ(settings.lookaheadHops, 0);
    EXPECT_EQ(settings.frTrigMaxHz, 1e9f);
    EXPECT_EQ(settings.linkStatFlags, 1232);
    EXPECT_EQ(settings.afcProcessNoise, 1e-8f);
    EXPECT_EQ(settings.loop2QuietLevelSlackDb, 1e9f);
}

TEST(EngineSettings, resetRestoresEveryCatalogueDefaultAndClearsFlagPadding)
{
    EngineSettings settings;
    std::memset(static_cast<void*>(&settings), 0xa5, sizeof settings);
    settings.resetToDefaults();
    for (const SettingField& field : engineSettingsCatalogue)
    {
        EXPECT_EQ(readSetting(settings, field), field.defaultValue) << field.name;
        if (field.type == SettingType::Flag)
        {
            // The whole word is read, so a fill byte left beside the flag's own value would push
            // it far above 1.
            EXPECT_LE(settingWord(settings, field.slot), 1u) << field.name << " padding";
        }
    }
    // A byte comparison also covers padding and the exact bits of floats, so the reset must leave
    // no byte of the fill behind.
    EXPECT_EQ(std::memcmp(&settings, &defaultEngineSettings, sizeof settings), 0);
}

TEST(EngineSettings, catalogueNamesAreUniqueAndFoundBySlotAndName)
{
    std::set<std::string> names;
    for (const SettingField& field : engineSettingsCatalogue)
    {
        EXPECT_TRUE(names.insert(std::string(field.name)).second) << field.name;
        const SettingField* found = findSettingField(field.name);
        ASSERT_NE(found, nullptr) << field.name;
        EXPECT_EQ(found->slot, field.slot);
        // Comparing addresses proves that both lookups return the same catalogue entry, not merely
        // equal ones.
        EXPECT_EQ(&settingFieldAt(field.slot), found);
    }
    EXPECT_EQ(findSettingField("noSuchField"), nullptr);
    EXPECT_EQ(findSettingField("frTrigMaxHz")->slot, 473);
    EXPECT_EQ(findSettingField("frTrigMaxHz")->offset, 473u * 4u);
}

TEST(EngineSettings, slotAccessUsesTheSlotsOwnType)
{
    EngineSettings settings;
    const SettingField& link = *findSettingField("linkGroup");
    const SettingField& flag = *findSettingField("hfEventAltConfig");
    const SettingField& real = *findSettingField("frTrigMaxHz");
    ASSERT_EQ(link.type, SettingType::Int);
    ASSERT_EQ(flag.type, SettingType::Flag);
    ASSERT_EQ(real.type, SettingType::Float);

    // The value arrives as a double and is converted by the field's type: 2.5 loses its fraction
    // in an Int, and 7.0 becomes 1 in a Flag.
    writeSetting(settings, link, 2.5);
    EXPECT_EQ(settings.linkGroup, 2);
    writeSetting(settings, flag, 7.0);
    EXPECT_EQ(settings.hfEventAltConfig, 1);
    EXPECT_EQ(settingWord(settings, flag.slot), 1u);
    writeSetting(settings, real, 5000.0);
    EXPECT_EQ(settings.frTrigMaxHz, 5000.0f);
    uint32_t bits;
    const float expected = 5000.0f;
    // Copying the bytes gives the float's bit pattern, 0x459C4000 for 5000, without converting the
    // value to an integer.
    std::memcpy(&bits, &expected, sizeof bits);
    EXPECT_EQ(settingWord(settings, 473), bits);
}
} // namespace
} // namespace quillane
