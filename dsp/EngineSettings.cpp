/*
 * Reads and writes single slots of the settings record through its catalogue rows. A row from
 * findSettingField() or settingFieldAt() gives the byte offset and type, which readSetting() and
 * writeSetting() use to convert between the stored slot and a double. settingWord() skips that
 * conversion and returns the bits.
 */
#include "dsp/EngineSettings.h"

#include "dsp/Rounding.h"

#include <algorithm>
#include <cstring>

namespace quillane
{
const SettingField* findSettingField(std::string_view name) noexcept
{
    for (const SettingField& field : engineSettingsCatalogue)
        if (field.name == name)
            return &field;
    return nullptr;
}

const SettingField& settingFieldAt(int slot) noexcept
{
    return engineSettingsCatalogue[static_cast<std::size_t>(std::clamp(slot, 0, engineSettingsSlotCount - 1))];
}

double readSetting(const EngineSettings& settings, const SettingField& field) noexcept
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&settings) + field.offset;
    switch (field.type)
    {
        case SettingType::Float:
        {
            float value;
            std::memcpy(&value, bytes, sizeof value);
            return static_cast<double>(value);
        }
        case SettingType::Int:
        {
            int32_t value;
            std::memcpy(&value, bytes, sizeof value);
            return static_cast<double>(value);
        }
        case SettingType::Flag:
            return static_cast<double>(*bytes);
    }
    return 0.0;
}

void writeSetting(EngineSettings& settings, const SettingField& field, double value) noexcept
{
    auto* bytes = reinterpret_cast<unsigned char*>(&settings) + field.offset;
    switch (field.type)
    {
        case SettingType::Float:
        {
            const auto stored = static_cast<float>(value);
            std::memcpy(bytes, &stored, sizeof stored);
            return;
        }
        case SettingType::Int:
        {
            const int32_t stored = roundHalfToEven(value);
            std::memcpy(bytes, &stored, sizeof stored);
            return;
        }
        // Only the first byte is written; the slot's three padding bytes keep what they held, and
        // settingWord() includes them. NaN compares unequal to 0.0 and so stores 1.
        case SettingType::Flag:
            *bytes = value != 0.0 ? 1 : 0;
            return;
    }
}

uint32_t settingWord(const EngineSettings& settings, int slot) noexcept
{
    // This compares bits, not values: 0.0f and -0.0f give different words, while two NaNs with the
    // same bits give equal ones.
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&settings) + settingFieldAt(slot).offset, sizeof word);
    return word;
}
} // namespace quillane
