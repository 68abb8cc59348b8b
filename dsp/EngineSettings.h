#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace quillane
{
// The one flat record of numbers that switches and tunes every stage of an
// engine: 625 four-byte slots in storage order, no pointers and no derived
// state, so it is copied whole. Every field, its slot, type and default come
// from EngineSettingsFields.def.
//
// A stage switch is a plain number: a float above 0 or an integer other than 0
// turns the stage on, and many switches double as the stage's amount.
struct EngineSettings
{
#define QUILLANE_SETTING_MEMBER_Float(name, value) float name = static_cast<float>(value);
#define QUILLANE_SETTING_MEMBER_Int(name, value) int32_t name = value;
#define QUILLANE_SETTING_MEMBER_Flag(name, value) \
    uint8_t name = value;                         \
    uint8_t name##Padding[3] {};
#define QUILLANE_SETTING(slot, name, type, value) QUILLANE_SETTING_MEMBER_##type(name, value)
#include "dsp/EngineSettingsFields.def"
#undef QUILLANE_SETTING
#undef QUILLANE_SETTING_MEMBER_Float
#undef QUILLANE_SETTING_MEMBER_Int
#undef QUILLANE_SETTING_MEMBER_Flag

    // Writes the default of every slot (one block copy). Audio thread safe.
    void resetToDefaults() noexcept;
};

inline constexpr int engineSettingsSlotCount = 625;
inline constexpr int engineSettingsIntSlotCount = 85;
inline constexpr int engineSettingsFlagSlotCount = 10;

static_assert(sizeof(EngineSettings) == 2500);
static_assert(std::is_trivially_copyable_v<EngineSettings> && std::is_standard_layout_v<EngineSettings>);

// The record with every default, built at compile time from the catalogue.
inline constexpr EngineSettings defaultEngineSettings {};

inline void EngineSettings::resetToDefaults() noexcept
{
    *this = defaultEngineSettings;
}

enum class SettingType : uint8_t
{
    Float,
    Int,
    Flag
};

// One catalogue row, for lookups by name or slot in tests, dumps and
// comparisons. The default is the value as stored (floats already rounded to
// single precision).
struct SettingField
{
    int slot;
    std::string_view name;
    SettingType type;
    double defaultValue;
    std::size_t offset;
};

inline constexpr std::array<SettingField, engineSettingsSlotCount> engineSettingsCatalogue { {
#define QUILLANE_SETTING_DEFAULT_Float(value) static_cast<double>(static_cast<float>(value))
#define QUILLANE_SETTING_DEFAULT_Int(value) static_cast<double>(value)
#define QUILLANE_SETTING_DEFAULT_Flag(value) static_cast<double>(value)
#define QUILLANE_SETTING(slot, name, type, value) \
    SettingField { slot, #name, SettingType::type, QUILLANE_SETTING_DEFAULT_##type(value), offsetof(EngineSettings, name) },
#include "dsp/EngineSettingsFields.def"
#undef QUILLANE_SETTING
#undef QUILLANE_SETTING_DEFAULT_Float
#undef QUILLANE_SETTING_DEFAULT_Int
#undef QUILLANE_SETTING_DEFAULT_Flag
} };

namespace detail
{
constexpr bool catalogueMatchesLayout() noexcept
{
    int ints = 0;
    int flags = 0;
    for (int i = 0; i < engineSettingsSlotCount; ++i)
    {
        const SettingField& field = engineSettingsCatalogue[static_cast<std::size_t>(i)];
        if (field.slot != i || field.offset != static_cast<std::size_t>(i) * 4)
            return false;
        ints += field.type == SettingType::Int ? 1 : 0;
        flags += field.type == SettingType::Flag ? 1 : 0;
    }
    return ints == engineSettingsIntSlotCount && flags == engineSettingsFlagSlotCount;
}
} // namespace detail

// Every row sits at four times its slot number, in order, with the right
// number of integers and flags.
static_assert(detail::catalogueMatchesLayout());
static_assert(offsetof(EngineSettings, noiseDepthDb) == 0);
static_assert(offsetof(EngineSettings, maskOn) == 8 * 4);
static_assert(offsetof(EngineSettings, linkGroup) == 50 * 4);
static_assert(offsetof(EngineSettings, useMinPhaseFir) == 143 * 4);
static_assert(offsetof(EngineSettings, sceneAdaptOn) == 188 * 4);
static_assert(offsetof(EngineSettings, softLimiterOn) == 227 * 4);
static_assert(offsetof(EngineSettings, loopNotch2On) == 381 * 4);
static_assert(offsetof(EngineSettings, hfEventAltConfig) == 462 * 4);
static_assert(offsetof(EngineSettings, rustleAmount) == 465 * 4);
static_assert(offsetof(EngineSettings, frTrigMaxHz) == 473 * 4);
static_assert(offsetof(EngineSettings, detectorMode) == 495 * 4);
static_assert(offsetof(EngineSettings, frMix) == 504 * 4);
static_assert(offsetof(EngineSettings, guardAuxThreshold) == 588 * 4);
static_assert(offsetof(EngineSettings, trackerOn) == 624 * 4);

// The row of a field by its name; nullptr when there is none.
const SettingField* findSettingField(std::string_view name) noexcept;

// The row of a slot 0..624 (clamped).
const SettingField& settingFieldAt(int slot) noexcept;

// A slot's value as a double (a flag reads as 0 or 1).
double readSetting(const EngineSettings& settings, const SettingField& field) noexcept;

// Stores a value into a slot in the slot's own type: integers rounded (halves
// to even) and clamped to their range, flags 1 for any value other than 0.
void writeSetting(EngineSettings& settings, const SettingField& field, double value) noexcept;

// The raw 32 bits of a slot, for comparisons of whole records slot by slot.
uint32_t settingWord(const EngineSettings& settings, int slot) noexcept;
} // namespace quillane
