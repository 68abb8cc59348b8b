// The ring-detection stage's per-hop copy of the settings into the detector's
// configuration: every copied field with its source slot, its conversion and
// the value the settings builder puts into effect.
#include "RingLoopHarness.h"

#include "dsp/EngineSettings.h"
#include "engine/SettingsBuilder.h"
#include "feedback/RingDetectionStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quillane {
namespace {

// How a setting changes on its way into the detector; converted() applies the same rule to the
// expected value.
enum class Conversion
{
    AsIs,    // float or integer copied as it stands
    MsToSec, // milliseconds divided by 1000
    NotZero, // byte: 1 when the source is not 0
};

// One expected copy from a setting to a detector field. The setting is found by name at run time,
// and read widens the field to double, so float, integer and byte fields share one table and one
// comparison.
struct CopyRow
{
    const char* field;
    const char* source;
    // Compared with the slot in the settings table, so moving a setting without updating the row
    // fails the test.
    int slot;
    Conversion conversion;
    // Given in the detector's unit, after conversion: ringTonalHoldMs at 100 ms stands here as
    // 0.1.
    double inEffect; // what every hop receives from the builder, Live and Ensemble
    double (*read) (const RingDetectorConfig&);
};

// The field name is used twice, as text for messages and as a member access in a lambda without
// captures, which converts to the plain function pointer in read. A misspelt field therefore fails
// to compile, while a misspelt source only shows when findSettingField returns null.
#define ROW(field, source, slot, conversion, inEffect) \
    CopyRow { #field, #source, slot, Conversion::conversion, inEffect, [] (const RingDetectorConfig& c) { return static_cast<double> (c.field); } }

// In the detector's record order.
const std::vector<CopyRow>& copyRows()
{
    // Built once and kept for the life of the program, so references and row pointers taken from
    // it stay valid. Neither slots nor names can be derived from the position: ringProbeDepthDb
    // reads slot 267 ahead of ringProvenDepthDb at 266, and ringClass1Sec comes from
    // sharedRingHoldMs.
    static const std::vector<CopyRow> rows = {
        ROW (ringHoldSec, ringHoldSec, 250, AsIs, 180),
        ROW (ringReleaseDbPerSec, ringReleaseDbPerSec, 251, AsIs, 0.05),
        ROW (ringNeighbourStepDb, ringNeighbourStepDb, 252, AsIs, 6),
        ROW (ringResidualStepDb, ringResidualStepDb, 253, AsIs, 0),
        ROW (ringResidualMaxDb, ringResidualMaxDb, 254, AsIs, 15),
        ROW (ringTonalThresholdDb, ringTonalThresholdDb, 255, AsIs, 0),
        ROW (ringTonalOffsetDb, ringTonalOffsetDb, 256, AsIs, 4),
        ROW (ringTonalMaxDb, ringTonalMaxDb, 257, AsIs, 12),
        ROW (ringTonalJitterHz, ringTonalJitterHz, 258, AsIs, 2),
        ROW (ringMaskKneeDb, ringMaskKneeDb, 259, AsIs, 4),
        ROW (ringTonalAttackDb, ringTonalAttackDb, 260, AsIs, 4),
        ROW (ringTonalReleaseDbPerSec, ringTonalReleaseDbPerSec, 261, AsIs, 40),
        ROW (ringTonalHoldSec, ringTonalHoldMs, 262, MsToSec, 0.1),
        ROW (ringTonalHysteresis, ringTonalHysteresis, 263, AsIs, 0.5),
        ROW (ringTonalLowHz, ringTonalLowHz, 264, AsIs, 150),
        ROW (ringMaskTrigWeight, ringMaskTrigWeight, 265, AsIs, 0),
        ROW (ringProbeDepthDb, ringProbeDepthDb, 267, AsIs, 0),
        ROW (ringProvenDepthDb, ringProvenDepthDb, 266, AsIs, 0),
        ROW (ringProbeTimeoutSec, ringProbeTimeoutMs, 268, MsToSec, 0.3),
        ROW (ringProbeFallDb, ringProbeFallDb, 269, AsIs, 4),
        ROW (ringToneScoreMin, ringToneScoreMin, 270, AsIs, 6),
        ROW (ringBackoffStartSec, ringBackoffStartSec, 271, AsIs, 60),
        ROW (ringProbesPerPass, ringProbesPerPass, 272, AsIs, 2),
        ROW (ringProbeMinSec, ringProbeMinMs, 279, MsToSec, 0.06),
        ROW (ringProbeFailSec, ringProbeFailMs, 280, MsToSec, 0.2),
        ROW (ringProbeFailDb, ringProbeFailDb, 281, AsIs, 1),
        ROW (ringProbeSegments, ringProbeSegments, 283, AsIs, 1),
        ROW (ringProbeStartsTrial, ringProbeStartsTrial, 284, NotZero, 1),
        ROW (ringTrialHoldMinSec, ringTrialHoldMinMs, 287, MsToSec, 0.5),
        ROW (ringTrialHoldMaxSec, ringTrialHoldMaxMs, 288, MsToSec, 1.0),
        ROW (ringTrialReleaseDbPerSec, ringTrialReleaseDbPerSec, 289, AsIs, 30),
        ROW (ringTrialListenSec, ringTrialListenMs, 286, MsToSec, 0.6),
        ROW (ringSecondChanceSec, ringSecondChanceSec, 290, AsIs, 15),
        ROW (ringObeySec, ringObeyMs, 285, MsToSec, 0.3),
        ROW (ringSegOnMinSec, ringSegOnMinMs, 291, MsToSec, 0.12),
        ROW (ringSegOnMaxSec, ringSegOnMaxMs, 292, MsToSec, 0.2),
        ROW (ringSegOffMinSec, ringSegOffMinMs, 293, MsToSec, 0.08),
        ROW (ringSegOffMaxSec, ringSegOffMaxMs, 294, MsToSec, 0.16),
        ROW (ringProbeReturnDb, ringProbeReturnDb, 282, AsIs, 3),
        ROW (ringSteadyPasses, ringSteadyPasses, 274, AsIs, 0),
        ROW (ringRiseDepthDb, ringRiseDepthDb, 275, AsIs, 0),
        ROW (ringRiseRateDb, ringRiseRateDb, 276, AsIs, 10),
        ROW (ringRiseMinSec, ringRiseMinMs, 277, MsToSec, 0.12),
        ROW (ringRiseMinDb, ringRiseMinDb, 278, AsIs, 8),
        ROW (ringForceMode, ringForceMode, 273, AsIs, 0),
        ROW (ringNotchSource, ringNotchSource, 295, AsIs, 0),
        ROW (ringoutAttack, ringoutAttack, 296, AsIs, 0.5),
        ROW (ringoutMaxDb, ringoutMaxDb, 297, AsIs, 12),
        ROW (ringoutSmoothSec, ringoutSmoothSec, 298, AsIs, 1),
        ROW (ringoutReleaseDbPerSec, ringoutReleaseDbPerSec, 299, AsIs, 0.02),
        ROW (ringoutMaskKneeDb, ringoutMaskKneeDb, 300, AsIs, 8),
        ROW (ringoutLowHz, ringoutLowHz, 301, AsIs, 120),
        ROW (ringoutHighHz, ringoutHighHz, 302, AsIs, 12000),
        ROW (ringoutRangeDb, ringoutRangeDb, 303, AsIs, 45),
        ROW (ringoutConfirmDb, ringoutConfirmDb, 408, AsIs, 0),
        ROW (ringoutConfirmRatio, ringoutConfirmRatio, 409, AsIs, 0.5),
        ROW (ringoutLockSec, ringoutLockSec, 410, AsIs, 120),
        ROW (ringoutRateCap, ringoutRateCap, 411, AsIs, 100),
        ROW (ringoutClarityMin, ringoutClarityMin, 412, AsIs, 0),
        ROW (ringOn, ringOn, 113, NotZero, 1),
        ROW (ringClass1MaxDb, ringClass1MaxDb, 117, AsIs, 9),
        ROW (ringConfirmFallDb, ringConfirmFallDb, 118, AsIs, 3),
        ROW (ringClass1Sec, sharedRingHoldMs, 119, MsToSec, 0.25),
        ROW (ringBlockStartSec, ringBlockStartSec, 120, AsIs, 1),
        ROW (ringProbeOn, ringProbeOn, 114, NotZero, 1),
    };
    return rows;
}

// Fields with no source: fixed at construction, never rewritten.
struct FixedRow
{
    const char* field;
    double value;
    double (*read) (const RingDetectorConfig&);
};
// Takes the same approach as ROW, but with no source or conversion to name.
#define FIXED(field, value) \
    FixedRow { #field, value, [] (const RingDetectorConfig& c) { return static_cast<double> (c.field); } }

const std::vector<FixedRow>& fixedRows()
{
    static const std::vector<FixedRow> rows = {
        FIXED (ringObeyCancelDb, 2), FIXED (ringRiseMaxDb, 24), FIXED (ringProofHoldSec, 120),
        FIXED (ringConfirmDepthDb, 6), FIXED (ringNearFloorDb, -100), FIXED (ringBackgroundFallDb, 3),
        FIXED (ringConfirmFallHighDb, 6), FIXED (ringRejectReleaseDbPerSec, 60), FIXED (ringBlockMaxSec, 16),
        FIXED (ringRepeatWindowSec, 60), FIXED (ringStepDb, 3), FIXED (ringStepSec, 0.05), FIXED (ringStepDropDb, 1),
        FIXED (ringHarmonicScoreFactor, 0.2), FIXED (ringHarmonicGrowDb, 10), FIXED (ringSteadyProminenceDb, 20),
        FIXED (ringSteadyLimitMax, 1), FIXED (ringStableFactor, 0.4), FIXED (ringResidualRadius, 0),
        FIXED (ringResidualLevelDb, 12), FIXED (ringResidualTimeSec, 0.3), FIXED (ringResidualReleaseDbPerSec, 0.02),
    };
    return rows;
}

// Predicts what the detector field holds, widened to double, after the given number was written to
// the source setting.
double converted (Conversion conversion, double written)
{
    switch (conversion)
    {
        case Conversion::AsIs: return written;
        // Divides in float and widens afterwards, so the result carries float rounding. A written
        // 1087 becomes 1.087f, which as a double is not equal to 1.087 and would fail the
        // comparison if the division were done in double.
        case Conversion::MsToSec: return static_cast<double> (static_cast<float> (written) / 1000.0f);
        case Conversion::NotZero: return written != 0.0 ? 1.0 : 0.0;
    }
    // Reached only by a value outside the enum, as each named conversion returns inside the
    // switch.
    return 0.0;
}

// Runs the copy with zero pitch and clarity and no mask, for tests that look at settings alone.
// The configuration is the caller's, because some fields can keep what they held before the call.
void refresh (RingDetectorConfig& config, const EngineSettings& settings)
{
    refreshRingDetectorConfig (config, settings, 0.0f, 0.0f, nullptr, false);
}

// Changes one source at a time and checks both directions: the paired field takes the converted
// value, and the fields of the other rows read as they do with default settings. Two swapped
// sources would fail both checks.
TEST (RingDetectionStage, EveryCopiedFieldTakesItsSourceWithItsConversion)
{
    RingDetectorConfig untouched;
    refresh (untouched, defaultEngineSettings);

    const auto& rows = copyRows();
    for (size_t r = 0; r < rows.size(); ++r)
    {
        const CopyRow& row = rows[r];
        SCOPED_TRACE (row.field);
        const SettingField* source = findSettingField (row.source);
        ASSERT_NE (source, nullptr);
        EXPECT_EQ (source->slot, row.slot);

        // A value of the source's own type that no other row holds.
        const double written = source->type == SettingType::Float ? 1000.0 + 7.25 * static_cast<double> (r) : 37.0 + static_cast<double> (r);
        // Fresh settings and a fresh configuration per row keep an earlier row's value from
        // lingering. Row 2 writes 1014.5 to a float source; multiples of 7.25 are exact in float,
        // so a plain copy compares equal. Other types get 37 plus the row index, at most 101,
        // which fits in a byte.
        EngineSettings settings = defaultEngineSettings;
        writeSetting (settings, *source, written);
        RingDetectorConfig config;
        refresh (config, settings);

        EXPECT_DOUBLE_EQ (row.read (config), converted (row.conversion, written));
        for (const CopyRow& other : rows)
        {
            // Rows are told apart by address, which works because both loops walk the same static
            // table.
            if (&other != &row)
            {
                // No tolerance is needed: both sides come from the same default through the same
                // conversion. The first unwanted change ends the test.
                ASSERT_EQ (other.read (config), other.read (untouched)) << "changed by " << row.source << ": " << other.field;
            }
        }
    }
}

// The test above writes only non-zero numbers, so it cannot show that these fields follow their
// source down to 0. Here 0 must give 0, while -3 and 7 must both give 1 and not the number itself.
TEST (RingDetectionStage, BytesTakeOneForAnyValueOtherThanZero)
{
    for (const char* name : { "ringOn", "ringProbeOn", "ringProbeStartsTrial" })
    {
        const SettingField* source = findSettingField (name);
        ASSERT_NE (source, nullptr);
        const CopyRow* row = nullptr;
        for (const auto& r : copyRows())
            if (std::string (r.source) == name)
                row = &r;
        ASSERT_NE (row, nullptr);
        for (const double value : { 0.0, 1.0, -3.0, 7.0 })
        {
            EngineSettings settings = defaultEngineSettings;
            writeSetting (settings, *source, value);
            RingDetectorConfig config;
            refresh (config, settings);
            EXPECT_EQ (row->read (config), value != 0.0 ? 1.0 : 0.0) << name << " = " << value;
        }
    }
}

// Follows the values end to end, from parameters through the builder and the copy into the
// detector. The same inEffect column has to hold for all eight combinations, so none of the copied
// values may vary with group or amount across them.
TEST (RingDetectionStage, ValuesInEffectFromTheBuilder)
{
    for (float group : { 0.0f, 1.0f })
    {
        for (float amount : { 0.0f, 50.0f, 80.0f, 100.0f })
        {
            SCOPED_TRACE (std::to_string (group) + " / " + std::to_string (amount));
            ParameterValues parameters;
            parameters.group = group;
            parameters.amount = amount;
            EngineSettings settings;
            buildEngineSettings (settings, parameters, 0);
            RingDetectorConfig config;
            refresh (config, settings);
            // The tolerance is relative above 1 and absolute below it: 12000 may be off by 0.012
            // and 0.05 by 1e-6, which leaves room for decimals that float cannot hold exactly.
            for (const auto& row : copyRows())
                EXPECT_NEAR (row.read (config), row.inEffect, 1e-6 * std::max (1.0, std::abs (row.inEffect))) << row.field;
            // These four fields are outside the table because their copies depend on conditions,
            // tested in ConditionalCopies. 4 and 9 are also the construction values, so the check
            // holds whether they were copied or kept.
            EXPECT_EQ (config.ringResidualDepthDb, 4.0f);
            EXPECT_EQ (config.ringHarmonicRangeDb, 9.0f);
            EXPECT_EQ (config.residualToNotchBank, 0);
            EXPECT_EQ (config.ringoutToNotchBank, 0);
            EXPECT_EQ (settings.engineActive, 0.5f);
        }
    }
}

// A detector that has never been refreshed must already hold what the default settings would give
// it, so the first refresh with defaults moves none of the copied fields.
TEST (RingDetectionStage, ConstructionValuesAreConvertedDefaultsAndFixedFieldsNeverChange)
{
    const RingDetectorConfig constructed;
    RingDetectorConfig fromDefaults;
    refresh (fromDefaults, defaultEngineSettings);
    for (const auto& row : copyRows())
        EXPECT_EQ (row.read (constructed), row.read (fromDefaults)) << row.field;

    // Every slot of the record set to something odd leaves the fixed fields alone.
    EngineSettings odd = defaultEngineSettings;
    // Neither 77 nor its millisecond form 0.077 occurs in fixedRows(), so a plain or millisecond
    // copy into one of those fields would show.
    for (int slot = 0; slot < engineSettingsSlotCount; ++slot)
        writeSetting (odd, settingFieldAt (slot), 77.0);
    RingDetectorConfig config;
    refresh (config, odd);
    for (const auto& row : fixedRows())
    {
        // The table's number is rounded to float first: 0.05f widens to about 0.0500000007, which
        // does not match the double 0.05.
        EXPECT_DOUBLE_EQ (row.read (constructed), static_cast<double> (static_cast<float> (row.value))) << row.field;
        EXPECT_EQ (row.read (config), row.read (constructed)) << row.field;
    }
}

// Covers the fields that one source and one conversion cannot describe: their value depends on a
// second setting, on the sign of the source or on an argument of the call.
TEST (RingDetectionStage, ConditionalCopies)
{
    // The notch-bank hand-over bytes.
    struct NotchBankCase
    {
        float minQ;
        int32_t alt;
        uint8_t residual;
        uint8_t ringout;
    };
    // In these cases both bytes stay 0 while notchBankMinQ is 0 or negative, whatever notchBankAlt
    // says. With 3 the ring-out byte is set for either notchBankAlt, but the residual byte needs a
    // non-zero one: 0 gives 0 and 1, 2 gives 1 and 1.
    for (const auto& c : { NotchBankCase { 0.0f, 0, 0, 0 }, NotchBankCase { 0.0f, 1, 0, 0 }, NotchBankCase { -2.0f, 1, 0, 0 },
                           NotchBankCase { 3.0f, 0, 0, 1 }, NotchBankCase { 3.0f, 2, 1, 1 } })
    {
        EngineSettings settings = defaultEngineSettings;
        settings.notchBankMinQ = c.minQ;
        settings.notchBankAlt = c.alt;
        RingDetectorConfig config;
        refresh (config, settings);
        EXPECT_EQ (config.residualToNotchBank, c.residual) << c.minQ << " " << c.alt;
        EXPECT_EQ (config.ringoutToNotchBank, c.ringout) << c.minQ << " " << c.alt;
    }

    // The two values taken only when their source is 0 or more; a negative
    // source keeps whatever the detector held.
    struct KeepCase
    {
        float source;
        float before;
        float after;
    };
    // The 6.5 case shows that a negative source keeps the held value and does not restore the
    // constructed 4. The 0 case pins the boundary: 0 is a real setting and replaces 4.
    for (const auto& c : { KeepCase { -1.0f, 4.0f, 4.0f }, KeepCase { -1.0f, 6.5f, 6.5f }, KeepCase { 0.0f, 4.0f, 0.0f },
                           KeepCase { 5.0f, 4.0f, 5.0f } })
    {
        EngineSettings settings = defaultEngineSettings;
        settings.ringResidualDepthDb = c.source;
        settings.ringHarmonicRangeDb = c.source;
        RingDetectorConfig config;
        // Placed before the refresh, as if left by an earlier hop.
        config.ringResidualDepthDb = c.before;
        config.ringHarmonicRangeDb = c.before;
        refresh (config, settings);
        EXPECT_EQ (config.ringResidualDepthDb, c.after) << c.source;
        EXPECT_EQ (config.ringHarmonicRangeDb, c.after) << c.source;
    }
    // With a negative source from the first hop on, these construction values are what the
    // detector works with.
    const RingDetectorConfig constructed;
    EXPECT_EQ (constructed.ringResidualDepthDb, 4.0f);
    EXPECT_EQ (constructed.ringHarmonicRangeDb, 9.0f);

    // The mask only with maskOn set and a mask formed since the last reset;
    // the pitch every hop.
    const std::vector<float> mask (ringtest::numBins, 0.5f);
    struct MaskCase
    {
        uint8_t maskOn;
        bool valid;
        bool seen;
    };
    for (const auto& c : { MaskCase { 1, true, true }, MaskCase { 1, false, false }, MaskCase { 0, true, false }, MaskCase { 0, false, false } })
    {
        EngineSettings settings = defaultEngineSettings;
        settings.maskOn = c.maskOn;
        RingDetectorConfig config;
        // Starts from a set pointer, so the three cases without a mask prove that the copy clears
        // it; a null start would pass even if the field were left alone.
        config.binMask = mask.data();
        refreshRingDetectorConfig (config, settings, 220.5f, 0.75f, mask.data(), c.valid);
        // Compares addresses: the configuration points at the caller's mask and holds no copy, so
        // the mask has to outlive its use.
        EXPECT_EQ (config.binMask, c.seen ? mask.data() : nullptr) << int (c.maskOn) << " " << c.valid;
        EXPECT_EQ (config.f0Hz, 220.5f);
        EXPECT_EQ (config.f0Clarity, 0.75f);
    }
}

// Settings edited between two hops must be in the detector's configuration after the second, with
// no reset or new runner in between.
TEST (RingDetectionStage, ASettingsChangeReachesTheDetectorOnTheNextHop)
{
    ringtest::RingStageRunner runner;
    std::array<float, ringtest::hopSize> silence {};
    runner.hop (silence.data());
    // The first hop fixes the starting point, so the later checks show a real change.
    EXPECT_EQ (runner.detector.config.ringNeighbourStepDb, 6.0f);
    EXPECT_EQ (runner.detector.config.ringClass1Sec, 0.25f);
    runner.settings.ringNeighbourStepDb = 9.0f;
    runner.settings.sharedRingHoldMs = 400.0f;
    runner.settings.ringOn = 0;
    runner.hop (silence.data());
    EXPECT_EQ (runner.detector.config.ringNeighbourStepDb, 9.0f);
    // 400 / 1000 in float rounds to the same value as the literal 0.4f, so an exact comparison
    // holds.
    EXPECT_EQ (runner.detector.config.ringClass1Sec, 0.4f);
    EXPECT_EQ (runner.detector.config.ringOn, 0);
}

} // namespace
} // namespace quillane
