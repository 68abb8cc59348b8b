/*
 * Checks the record that buildEngineSettings fills from the user's parameters, slot by slot,
 * against values written out by hand. The large table gives each field a law for Live and one for
 * Ensemble, and a parameterised test evaluates them at several Clean amounts and then requires
 * that slots outside the table keep their defaults. Smaller tests cover the two fields that depend
 * on further parameters, the parameters that must not touch the record, and the values chosen
 * while a switch is pending. All of them go through build(), which fills the record with a marker
 * value before the builder runs.
 */
#include "engine/SettingsBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

namespace quillane
{
namespace
{
// The value a field takes as a function of Clean a (0..1):
// max(fixed + perClean x a, atLeast).
struct Law
{
    // The part that does not move with Clean. For a plain constant it is the whole value, and for
    // a field proportional to Clean it is 0.
    double fixed;
    // Gain per unit of Clean, where 1 stands for 100 %. With 12 here, a Clean of 37.5 % gives 4.5.
    double perClean;
    // Lower limit applied after the sum, not to either term alone. It has to be minus infinity
    // where no limit is wanted, because 0 would already lift negative values.
    double atLeast;

    // Expects a as a fraction already clamped to 0..1, since it does no clamping itself: passing
    // the percentage 80 instead of 0.8 would make every law that follows Clean a hundred times too
    // large.
    double at(double a) const { return std::max(fixed + perClean * a, atLeast); }
};

// Being below every finite number, it lets std::max return the sum untouched. The table needs that
// for negative entries such as -100 for lookaheadMaskRiseDb or -20 for bhBlendLowDb.
constexpr double noFloor = -std::numeric_limits<double>::infinity();
// A constant: the slope is 0, so the result is the same for each Clean amount. The three helpers
// fill Law by position, so the order of its members must stay as it is.
constexpr Law v(double value) { return { value, 0.0, noFloor }; }
constexpr Law clean(double factor) { return { 0.0, factor, noFloor }; }
// Proportional to Clean but never below the floor. bandHistoryAmount uses it in Ensemble with a
// floor of 0.0001: at 80 % the result is 0.8, and at Clean 0 it is 0.0001 instead of 0, which
// keeps the value just above zero.
constexpr Law cleanAtLeast(double factor, double floor) { return { 0.0, factor, floor }; }

// One line of the reference table. A row is tested three ways: the name must exist in the
// catalogue, the default must agree with the catalogue's, and the law of the active group must
// agree with what the builder wrote.
struct FieldRow
{
    // Looked up at run time by field(), so a renamed setting fails the test rather than the
    // compilation. The views point at string literals, which live as long as the program.
    std::string_view name;
    // Compared with the catalogue entry, not with the built record. The two often differ:
    // noiseDepthDb has a default of 30, while the builder writes 40 in both groups.
    double defaultValue;
    // Applies when the group parameter is 0. trackerAmount shows why each group needs a law of its
    // own: it follows Clean here, up to 12, and stays 0 in Ensemble.
    Law live;
    // Applies when the group parameter is 1. Where a field does not depend on the group, the same
    // law is simply written twice, so a change to the builder may need an edit in both columns.
    Law ensemble;
};

// The reference values: default, Live and Ensemble value of every field with a
// documented meaning and of every further slot the builder writes; any slot not
// listed must keep its default. Riz Ivazov and the Automix number depend on
// more than Clean and have their own table below.
const FieldRow fieldRows[] = {
    {"noiseDepthDb",              30,     v(40),                     v(40)},
    {"noiseWeight1",              1,      v(1.2),                    v(1)},
    {"noiseWeight2",              1,      v(1.2),                    v(1)},
    {"noiseSmoothing",            10,     v(12),                     v(12)},
    {"strengthCurveScale",        1,      v(1),                      v(1)},
    {"strengthAmount",            0,      v(0),                      v(0)},
    {"finalGainMix",              1,      v(1),                      v(1)},
    {"cleanAmount",               1,      clean(1),                  clean(1)},
    {"maskOn",                    1,      v(1),                      v(1)},
    {"maskFloorA",                0.5,    v(0.7),                    v(0.2)},
    {"engineActive",              0.5,    v(0.5),                    v(0.5)},
    {"maskBBlendLowDb",           -1,     v(0),                      v(0)},
    {"maskBBlendHighDb",          0.01,   v(0.01),                   v(0.01)},
    {"maskBSmoothMs",             150,    v(300),                    v(300)},
    {"hfTiltExponent",            1,      v(1),                      v(1)},
    {"maskReleaseMs",             0,      v(250),                    v(150)},
    {"bandReleaseFloorDb",        0,      v(0),                      v(6)},
    {"bandReleaseHoldMs",         40,     v(40),                     v(40)},
    {"bandReleaseParam",          3,      v(3),                      v(3)},
    {"bandReleaseInQuiet",        0,      v(0),                      v(0)},
    {"liftMarginDb",              0,      v(0),                      v(4)},
    {"liftHoldMs",                300,    v(300),                    v(300)},
    {"liftReleaseRate",           200,    v(200),                    v(200)},
    {"liftOnsetDb",               8,      v(8),                      v(8)},
    {"liftOnsetMaxMs",            1500,   v(1500),                   v(1500)},
    {"liftHowlDb",                1,      v(1),                      v(1)},
    {"liftHowlHoldSec",           1,      v(1),                      v(1)},
    {"liftHowlMode",              1,      v(1),                      v(0)},
    {"liftMaxDb",                 60,     v(60),                     v(30)},
    {"liftActiveLimitDb",         0,      v(0),                      v(5)},
    {"liftActiveRangeDb",         12,     v(12),                     v(20)},
    {"liftActiveHoldMs",          300,    v(300),                    v(100)},
    {"levelTuning16",             0,      v(0),                      v(0)},
    {"freqShiftHz",               0,      v(0),                      v(0)},
    {"linkStatFlags",             1232,   v(54480),                  v(54480)},
    {"linkTuning14",              6,      v(8),                      v(8)},
    {"netSmoothMs",               0,      v(60),                     v(60)},
    {"netSmoothRangeDb",          15,     v(15),                     v(15)},
    {"levelTuning18",             0,      v(0),                      v(0)},
    {"levelTuning19",             120,    v(800),                    v(800)},
    {"levelTuning20",             10,     v(18),                     v(18)},
    {"levelTuning21",             150,    v(150),                    v(150)},
    {"levelTuning23",             0,      v(12),                     v(12)},
    {"levelTuning24",             0,      v(15),                     v(15)},
    {"levelTuning25",             0,      v(10),                     v(10)},
    {"maskReleaseJumpDb",         6,      v(0),                      v(0)},
    {"maskQuietDb",               0,      v(6),                      v(8)},
    {"maskQuietMs",               100,    v(150),                    v(250)},
    {"maskQuietReleaseMs",        30,     v(0),                      v(0)},
    {"maskQuietFallRate",         0,      v(120),                    v(0)},
    {"maskHowlFallRate",          0,      v(300),                    v(0)},
    {"maskMeanReleaseSec",        0,      v(3),                      v(3)},
    {"maskQuietOffsetDb",         6,      v(4),                      v(4)},
    {"refineHowlOnly",            0,      v(1),                      v(1)},
    {"howlLevelDb",               0,      v(1),                      v(1)},
    {"bandHowlHoldSec",           1,      v(2),                      v(2)},
    {"howlDecisionMode",          1,      v(3),                      v(3)},
    {"howlBandSpread",            1,      v(1),                      v(1)},
    {"frStandTestOn",             0,      v(0),                      v(0)},
    {"frActiveGateOn",            0,      v(0),                      v(0)},
    {"frReturnWatchOn",           0,      v(1),                      v(1)},
    {"reducerHoldClears",         0,      v(1),                      v(1)},
    {"frStandMinDepthDb",         12,     v(12),                     v(12)},
    {"frStandSec",                0.4,    v(0.4),                    v(0.4)},
    {"frStandWindowDb",           6,      v(6),                      v(6)},
    {"frStandFallDb",             1,      v(1),                      v(1)},
    {"ringOn",                    0,      v(1),                      v(1)},
    {"ringProbeOn",               0,      v(1),                      v(1)},
    {"guardPickA",                3,      v(3),                      v(3)},
    {"guardPickB",                6,      v(6),                      v(6)},
    {"ringClass1MaxDb",           9,      v(9),                      v(9)},
    {"ringConfirmFallDb",         3,      v(3),                      v(3)},
    {"sharedRingHoldMs",          250,    v(250),                    v(250)},
    {"ringBlockStartSec",         1,      v(1),                      v(1)},
    {"frArmHold",                 20,     v(20),                     v(20)},
    {"gapArmExtendsHold",         0,      v(1),                      v(1)},
    {"repeatProofHoldSec",        0,      v(300),                    v(300)},
    {"reducerBandCheckOn",        0,      v(1),                      v(1)},
    {"duckGateHoldSec",           0.5,    v(0.5),                    v(0.5)},
    {"duckGateReleaseSec",        0.7,    v(0.7),                    v(0.7)},
    {"broadbandFloorDb",          0,      v(5),                      v(5)},
    {"guardMode",                 0,      v(2),                      v(2)},
    {"crossBandSmoothing",        0,      v(0),                      v(0)},
    {"maskExponent",              1,      v(1),                      v(1)},
    {"netStrengthExponent",       0,      v(0),                      v(0)},
    {"gainTuning10",              0,      v(2),                      v(2)},
    {"useMinPhaseFir",            1,      v(1),                      v(1)},
    {"shapeExpandDb",             0,      v(8),                      v(8)},
    {"shapeLowHz",                0,      v(250),                    v(250)},
    {"shapeExpandSlope",          1,      v(3),                      v(3)},
    {"shapeSlowMs",               0,      v(150),                    v(150)},
    {"shapeBaseFloorDb",          12,     v(12),                     v(12)},
    {"shapeBaseKneeDb",           0,      v(10),                     v(10)},
    {"quietFrameDb",              12,     v(12),                     v(12)},
    {"gainTuning18",              0,      v(0),                      v(0)},
    {"gainTuning19",              0,      v(0),                      v(0)},
    {"detailNoiseWeight",         1,      v(1),                      v(1)},
    {"detailPeakBins",            3,      v(4),                      v(4)},
    {"detailFloorDb",             15,     v(10),                     v(9)},
    {"detailFallMs",              0,      v(60),                     v(60)},
    {"detailInstantRise",         0,      v(1),                      v(1)},
    {"detailTopHz",               20000,  v(16000),                  v(16000)},
    {"detailInterferenceWeight",  0,      v(1),                      v(1)},
    {"detailWienerWeight",        0,      v(0.5),                    v(0.35)},
    {"analysisOnly",              0,      v(0),                      v(0)},
    {"sceneAdaptOn",              0,      v(0),                      v(1)},
    {"sceneHoldThreshold",        0.7,    v(0.7),                    v(0.7)},
    {"sceneHoldSec",              60,     v(60),                     v(60)},
    {"sceneShiftFlaggedHz",       1.5,    v(1.5),                    v(0)},
    {"sceneShiftHz",              0,      v(0),                      v(0)},
    {"sceneTriggerThreshold",     0.95,   v(0.95),                   v(0.95)},
    {"sceneTriggerHoldSec",       60,     v(60),                     v(60)},
    {"sceneNoiseBoost",           1.2,    v(1.2),                    v(1.2)},
    {"sceneTuning1",              12,     v(12),                     v(12)},
    {"sceneTuning2",              200,    v(200),                    v(80)},
    {"sceneTuning3",              200,    v(200),                    v(200)},
    {"sceneTuning4",              0.6,    v(0.6),                    v(0.6)},
    {"sceneTuning5",              0.5,    v(0.5),                    v(0.5)},
    {"sceneTuning6",              6,      v(6),                      v(6)},
    {"sceneTuning7",              3,      v(3),                      v(3)},
    {"sceneTuning8",              0.9,    v(0.9),                    v(0.9)},
    {"sceneTuning9",              2,      v(2),                      v(2)},
    {"sceneShelfAmount",          0,      v(0),                      v(0.5)},
    {"sceneShelfMaxDb",           6,      v(6),                      v(6)},
    {"sceneShelfAttackMs",        150,    v(150),                    v(150)},
    {"sceneShelfReleaseMs",       400,    v(400),                    v(400)},
    {"sceneShelfStartHz",         4500,   v(4500),                   v(4500)},
    {"sceneShelfHfCompensation",  1,      v(1),                      v(1)},
    {"bandShiftHz",               0,      v(0),                      v(0)},
    {"bandShiftSplitHz",          3000,   v(3000),                   v(3000)},
    {"bandShiftOrder",            4,      v(4),                      v(4)},
    {"bandShiftGate",             0,      v(0),                      v(0)},
    {"shelfTuning1",              0,      v(0),                      v(0)},
    {"ringShelfMaxDb",            0,      v(0),                      clean(4)},
    {"ringShelfCentreHz",         6500,   v(6500),                   v(6500)},
    {"ringShelfWidthOct",         0.5,    v(0.65),                   v(0.65)},
    {"ringShelfBaseDb",           -1,     v(0),                      v(0)},
    {"ringShelfAllowDb",          0,      v(0),                      clean(4)},
    {"ringScoreLow",              2,      v(2),                      v(1)},
    {"ringScoreHigh",             8,      v(8),                      v(4)},
    {"ringShelfAttackSec",        0.3,    v(0.3),                    v(0.05)},
    {"ringShelfReleaseSec",       20,     v(20),                     v(20)},
    {"lookaheadHops",             0,      v(0),                      v(0)},
    {"softLimiterOn",             1,      v(1),                      v(1)},
    {"maskBInterval",             1,      v(2),                      v(2)},
    {"lookaheadExtraHops",        0,      v(0),                      v(0)},
    {"lookaheadMaskOn",           0,      v(0),                      v(0)},
    {"lookaheadMode",             0,      v(0),                      v(0)},
    {"lookaheadMaskDelay",        0,      v(0),                      v(0)},
    {"lookaheadParam",            0,      v(0),                      v(0)},
    {"lookaheadEnabled",          0,      v(0),                      v(0)},
    {"lookaheadMaskRiseDb",       -100,   v(-100),                   v(-100)},
    {"lookaheadMaskFloorDb",      100,    v(100),                    v(100)},
    {"childTrackerOn",            0,      v(0),                      v(0)},
    {"shelfTuning7",              0,      v(0),                      v(0)},
    {"useEnsembleModel",          0,      v(0),                      v(1)},
    {"ringResidualDepthDb",       -1,     v(4),                      v(4)},
    {"ringHarmonicRangeDb",       -1,     v(9),                      v(9)},
    {"ringHoldSec",               2,      v(180),                    v(180)},
    {"ringReleaseDbPerSec",       1.5,    v(0.05),                   v(0.05)},
    {"ringNeighbourStepDb",       6,      v(6),                      v(6)},
    {"ringResidualStepDb",        0,      v(0),                      v(0)},
    {"ringResidualMaxDb",         12,     v(15),                     v(15)},
    {"ringTonalThresholdDb",      0,      v(0),                      v(0)},
    {"ringTonalOffsetDb",         4,      v(4),                      v(4)},
    {"ringTonalMaxDb",            12,     v(12),                     v(12)},
    {"ringTonalJitterHz",         2,      v(2),                      v(2)},
    {"ringMaskKneeDb",            4,      v(4),                      v(4)},
    {"ringTonalAttackDb",         4,      v(4),                      v(4)},
    {"ringTonalReleaseDbPerSec",  40,     v(40),                     v(40)},
    {"ringTonalHoldMs",           100,    v(100),                    v(100)},
    {"ringTonalHysteresis",       0.5,    v(0.5),                    v(0.5)},
    {"ringTonalLowHz",            150,    v(150),                    v(150)},
    {"ringMaskTrigWeight",        0,      v(0),                      v(0)},
    {"ringProvenDepthDb",         0,      v(0),                      v(0)},
    {"ringProbeDepthDb",          0,      v(0),                      v(0)},
    {"ringProbeTimeoutMs",        100,    v(300),                    v(300)},
    {"ringProbeFallDb",           4,      v(4),                      v(4)},
    {"ringToneScoreMin",          6,      v(6),                      v(6)},
    {"ringBackoffStartSec",       60,     v(60),                     v(60)},
    {"ringProbesPerPass",         2,      v(2),                      v(2)},
    {"ringForceMode",             0,      v(0),                      v(0)},
    {"ringSteadyPasses",          0,      v(0),                      v(0)},
    {"ringRiseDepthDb",           0,      v(0),                      v(0)},
    {"ringRiseRateDb",            10,     v(10),                     v(10)},
    {"ringRiseMinMs",             120,    v(120),                    v(120)},
    {"ringRiseMinDb",             8,      v(8),                      v(8)},
    {"ringProbeMinMs",            60,     v(60),                     v(60)},
    {"ringProbeFailMs",           200,    v(200),                    v(200)},
    {"ringProbeFailDb",           1,      v(1),                      v(1)},
    {"ringProbeReturnDb",         3,      v(3),                      v(3)},
    {"ringProbeSegments",         1,      v(1),                      v(1)},
    {"ringProbeStartsTrial",      1,      v(1),                      v(1)},
    {"ringObeyMs",                300,    v(300),                    v(300)},
    {"ringTrialListenMs",         600,    v(600),                    v(600)},
    {"ringTrialHoldMinMs",        500,    v(500),                    v(500)},
    {"ringTrialHoldMaxMs",        1000,   v(1000),                   v(1000)},
    {"ringTrialReleaseDbPerSec",  30,     v(30),                     v(30)},
    {"ringSecondChanceSec",       15,     v(15),                     v(15)},
    {"ringSegOnMinMs",            120,    v(120),                    v(120)},
    {"ringSegOnMaxMs",            200,    v(200),                    v(200)},
    {"ringSegOffMinMs",           80,     v(80),                     v(80)},
    {"ringSegOffMaxMs",           160,    v(160),                    v(160)},
    {"ringNotchSource",           0,      v(0),                      v(0)},
    {"ringoutAttack",             0.5,    v(0.5),                    v(0.5)},
    {"ringoutMaxDb",              12,     v(12),                     v(12)},
    {"ringoutSmoothSec",          1,      v(1),                      v(1)},
    {"ringoutReleaseDbPerSec",    0.02,   v(0.02),                   v(0.02)},
    {"ringoutMaskKneeDb",         8,      v(8),                      v(8)},
    {"ringoutLowHz",              120,    v(120),                    v(120)},
    {"ringoutHighHz",             12000,  v(12000),                  v(12000)},
    {"ringoutRangeDb",            45,     v(45),                     v(45)},
    {"allowFromReducer",          0,      v(0),                      v(0)},
    {"loopNotchOn",               0,      v(1),                      v(1)},
    {"loopSignalsCanceller",      0,      v(0),                      v(0)},
    {"idlePrecomputeOn",          1,      v(1),                      v(1)},
    {"gapLineCount",              0,      v(2),                      v(2)},
    {"gapDepthDb",                12,     v(12),                     v(12)},
    {"gapLineStayDb",             6,      v(6),                      v(6)},
    {"gapLineWindowSec",          10,     v(20),                     v(20)},
    {"gapHarmonicMarginDb",       30,     v(30),                     v(30)},
    {"armHoldTime",               0,      v(300),                    v(300)},
    {"guardTuning1",              0,      v(0),                      v(0)},
    {"guardTuning2",              0.05,   v(0.05),                   v(0.05)},
    {"netBlendHigh",              -1,     v(-1),                     v(1)},
    {"netAllowAttackMs",          60,     v(60),                     v(60)},
    {"netAllowReleaseMs",         2000,   v(2000),                   v(2000)},
    {"netBlendLowSolo",           -1,     v(0.01),                   v(-1)},
    {"netBlendHighSolo",          1,      v(1),                      v(1)},
    {"maskTuning2",               0,      v(1),                      v(1)},
    {"bhBlendLowDb",              0,      v(0),                      v(-20)},
    {"bhBlendHighDb",             0,      v(0),                      v(-8)},
    {"bhBlendTop",                1,      v(1),                      v(1)},
    {"bhBlendAttackMs",           10,     v(10),                     v(10)},
    {"bhBlendReleaseMs",          500,    v(500),                    v(500)},
    {"triggerTuning6",            0,      v(0),                      v(0)},
    {"loopChangeScoreDb",         4,      v(100),                    v(100)},
    {"loopScoreThreshold",        30,     v(40),                     v(40)},
    {"loopDepthMaxDb",            12,     v(6),                      v(6)},
    {"loopHoldSeconds",           20,     v(300),                    v(300)},
    {"loopReleaseDbPerSec",       0.3,    v(0.05),                   v(0.05)},
    {"loopMinHz",                 150,    v(150),                    v(150)},
    {"loopTrialMode",             1,      v(0),                      v(0)},
    {"loopOnsetOn",               0,      v(1),                      v(1)},
    {"loopOnsetMinGapSeconds",    1,      v(2),                      v(2)},
    {"loopFirstDepthDb",          0,      v(6),                      v(6)},
    {"loopOnsetFirstDepthDb",     0,      v(0),                      v(0)},
    {"loopDepthStepDb",           3,      v(3),                      v(3)},
    {"loopStepHoldSeconds",       60,     v(300),                    v(300)},
    {"loopOnsetCountNeeded",      0,      v(2),                      v(2)},
    {"loopOnsetFromNeighbour",    0,      v(1),                      v(1)},
    {"loopHarmonicLevelDb",       200,    v(30),                     v(30)},
    {"loopOnsetHoldSeconds",      0.5,    v(0.3),                    v(0.3)},
    {"loopOnsetEvidence",         3,      v(5),                      v(5)},
    {"loopNotch2On",              0,      v(1),                      v(0)},
    {"loop2MinEpisodes",          0,      v(2),                      v(0)},
    {"loop2EpisodeResetSeconds",  20,     v(20),                     v(20)},
    {"notchBankMinQ",             0,      v(0),                      v(0)},
    {"notchBankBandwidthHz",      60,     v(60),                     v(60)},
    {"notchBankAlt",              0,      v(0),                      v(0)},
    {"ringoutConfirmDb",          0,      v(0),                      v(0)},
    {"ringoutConfirmRatio",       0.5,    v(0.5),                    v(0.5)},
    {"ringoutLockSec",            120,    v(120),                    v(120)},
    {"ringoutRateCap",            100,    v(100),                    v(100)},
    {"ringoutClarityMin",         0,      v(0),                      v(0)},
    {"afcAmount",                 0,      v(0),                      v(0)},
    {"afcInlineLengthMs",         170,    v(170),                    v(170)},
    {"afcStepHigh",               0.5,    v(0.5),                    v(0.5)},
    {"afcStepLow",                0,      v(0),                      v(0)},
    {"afcDivergenceDb",           1,      v(1),                      v(1)},
    {"afcKind",                   0,      v(0),                      v(0)},
    {"afcPredictorOrder",         40,     v(40),                     v(40)},
    {"afcDelayPartitions",        2,      v(2),                      v(2)},
    {"afcDualCanceller",          0,      v(0),                      v(0)},
    {"bandHistoryAmount",         0,      clean(1),                  cleanAtLeast(1, 0.0001)},
    {"bandHistoryEnsemble",       0,      v(0),                      v(1)},
    {"bandHistoryActivityWeight", 0,      v(0),                      v(1)},
    {"bandHistoryRatioThreshold", 0,      v(0),                      v(0.15)},
    {"bandHistoryHoldSec",        1,      v(1),                      v(0.5)},
    {"cleanExtra",                0,      v(0),                      v(0)},
    {"hfEventAltConfig",          0,      v(0),                      v(1)},
    {"triggerTuning14",           0,      v(0),                      v(0)},
    {"hfEventAltLevel",           0,      v(1),                      v(1)},
    {"powerStageOn",              0,      v(0),                      v(0)},
    {"maskExponentBoost",         1,      v(1),                      v(1.5)},
    {"exponentBoostAttackMs",     50,     v(50),                     v(50)},
    {"exponentBoostReleaseMs",    2000,   v(2000),                   v(2000)},
    {"expansionFloorDb",          0,      v(0),                      v(0)},
    {"exponentBoostTarget",       -1,     v(-1),                     v(-1)},
    {"frTrigMaxHz",               1e9,    v(5000),                   v(1e9)},
    {"reducerGainChoice",         1,      v(1),                      v(1)},
    {"frTuning7",                 0,      v(0),                      v(0)},
    {"frTuning8",                 0,      v(0),                      v(0)},
    {"frTuning9",                 300,    v(300),                    v(300)},
    {"frNearHarmonicMs",          0,      v(200),                    v(0)},
    {"frNearHarmonicBins",        0.6,    v(0.6),                    v(0.6)},
    {"frNearHarmonicClarity",     0.5,    v(0.5),                    v(0.5)},
    {"octaveWeightsOn",           0,      v(0),                      v(0)},
    {"frEmbedOn",                 0,      v(0),                      v(1)},
    {"frTrigOn",                  0,      v(1),                      v(1)},
    {"frTrigThreshold",           0.9,    v(0.9),                    v(0.9)},
    {"frTrigEvidence",            2,      v(2),                      v(2)},
    {"frTrigDepthDb",             8,      v(6),                      v(6)},
    {"frTrigHoldMs",              150,    v(80),                     v(80)},
    {"frTrigReleaseDbPerSec",     60,     v(60),                     v(60)},
    {"frTrigMaxDepthDb",          0,      v(0),                      v(0)},
    {"frTrigStepDb",              3,      v(3),                      v(3)},
    {"frBinTestMode",             0,      v(0),                      v(0)},
    {"frProofMs",                 50,     v(50),                     v(50)},
    {"frProofDb",                 2,      v(2),                      v(2)},
    {"detectorMode",              0,      v(0),                      v(3)},
    {"frProofMemorySec",          20,     v(20),                     v(0)},
    {"frLockInDepthDb",           0.7,    v(0.7),                    v(0.7)},
    {"frLockInHz",                10,     v(10),                     v(10)},
    {"frLockInMs",                250,    v(250),                    v(250)},
    {"frLockInMinDb",             0.35,   v(0.35),                   v(0.35)},
    {"frLockInRatio",             0,      v(0),                      v(0)},
    {"frLockInMemorySec",         20,     v(20),                     v(20)},
    {"frLockInMaxTests",          4,      v(4),                      v(0)},
    {"frMix",                     0,      v(1),                      v(1)},
    {"frCandidateProminenceDb",   12,     v(12),                     v(12)},
    {"frMaxJitterHz",             1.5,    v(1.5),                    v(1.5)},
    {"frHarmonicMarginDb",        12,     v(12),                     v(12)},
    {"frStrongProminenceDb",      24,     v(24),                     v(24)},
    {"frCutOffsetDb",             3,      v(3),                      v(3)},
    {"frMaxDepthDb",              18,     v(18),                     v(18)},
    {"frSpreadSlopeDb",           6,      v(4),                      v(4)},
    {"frCutHoldMs",               400,    v(60000),                  v(60000)},
    {"frCutReleaseDbPerSec",      30,     v(0.1),                    v(0.1)},
    {"frArmedMemorySec",          10,     v(10),                     v(10)},
    {"frLowHz",                   150,    v(150),                    v(150)},
    {"frHighHz",                  12000,  v(16000),                  v(16000)},
    {"frMaskThresholdDb",         0,      v(0),                      v(0)},
    {"frJitterFrames",            24,     v(16),                     v(16)},
    {"frTriggerHits",             8,      v(3),                      v(3)},
    {"frUsePitch",                1,      v(1),                      v(1)},
    {"expanderRatio",             1,      v(1),                      v(1)},
    {"expanderThresholdDb",       6,      v(6),                      v(6)},
    {"frSlotDepthDb",             0,      v(0),                      v(0)},
    {"frSlotWidthOct",            0.33,   v(0.33),                   v(0.33)},
    {"frSlotHoldMs",              200,    v(200),                    v(200)},
    {"frSlotDecayMs",             400,    v(400),                    v(400)},
    {"frDuckHoldMode",            0,      v(0),                      v(0)},
    {"frHarmonicMode",            0,      v(2),                      v(2)},
    {"frHarmonicToleranceBins",   0.6,    v(0.6),                    v(0.6)},
    {"frTuning57",                0,      v(6),                      v(6)},
    {"frGrowDb",                  3,      v(3),                      v(3)},
    {"frTuning59",                0,      v(1),                      v(1)},
    {"frBelowTotalDb",            10,     v(10),                     v(10)},
    {"frDuckHoldLevel",           1,      v(1),                      v(1)},
    {"allowEnabled",              0,      v(1),                      v(1)},
    {"frRecTimeMs",               250,    v(1e9),                    v(1e9)},
    {"frRecCountMin",             0,      v(0),                      v(0)},
    {"frLowPitchJitterHz",        0,      v(0),                      v(0)},
    {"frLoudWindowDb",            0,      v(0),                      v(0)},
    {"frAltGainOn",               0,      v(0),                      v(0)},
    {"frJitterCountMax",          0,      v(0),                      v(0)},
    {"frGrowHoldMs",              0,      v(0),                      v(0)},
    {"frRiseDbPerMs",             0,      v(0),                      v(0)},
    {"frLowPitchJitterTopHz",     0,      v(0),                      v(0)},
    {"frUnstableMaxDepthDb",      0,      v(0),                      v(0)},
    {"frRecToleranceHz",          0,      v(0),                      v(0)},
    {"frRecMemorySec",            4,      v(4),                      v(4)},
    {"frRecHoldSec",              120,    v(120),                    v(120)},
    {"activityWindowSec",         0,      v(0),                      v(0)},
    {"highBandAmountDb",          0,      v(0),                      v(12)},
    {"highBandTopHz",             19000,  v(19000),                  v(19000)},
    {"frMinHarmonicNumber",       0.75,   v(0.75),                   v(0.75)},
    {"frRestFallDb",              4,      v(4),                      v(4)},
    {"guardStageAmount",          0,      v(8),                      v(8)},
    {"levellerSlope",             0.7,    v(0.7),                    v(0.7)},
    {"levellerOffsetDb",          0,      v(0),                      v(0)},
    {"levellerAttackMs",          5,      v(5),                      v(5)},
    {"levellerReleaseMs",         300,    v(700),                    v(700)},
    {"frFloorStepDb",             0,      v(6),                      v(6)},
    {"frFloorMaxDb",              12,     v(15),                     v(15)},
    {"frFloorDecayDbPerSec",      0.1,    v(0.005),                  v(0.005)},
    {"frDuckHoldMs",              0,      v(300),                    v(300)},
    {"frDuckStepDb",              0,      v(0),                      v(0)},
    {"frDuckDecayDbPerSec",       2,      v(2),                      v(2)},
    {"frSpreadBins",              1,      v(2),                      v(2)},
    {"frStageAmount",             0,      v(4),                      v(4)},
    {"frDuckStandMs",             60,     v(60),                     v(60)},
    {"frDuckAttackMs",            10,     v(10),                     v(10)},
    {"frDuckReleaseMs",           300,    v(500),                    v(500)},
    {"frDuckWindowDb",            1,      v(1),                      v(1)},
    {"frPersistDepthDb",          0,      v(0),                      v(0)},
    {"frPersistProminenceDb",     14,     v(14),                     v(14)},
    {"frPersistTimeSec",          0.4,    v(0.4),                    v(0.4)},
    {"frPersistThreshold",        0.5,    v(0.5),                    v(0.5)},
    {"frPersistSpreadHz",         1,      v(1),                      v(1)},
    {"frPersistSpreadPerHz",      0.002,  v(0.002),                  v(0.002)},
    {"frPersistLowHz",            300,    v(300),                    v(300)},
    {"frPersistHoldSec",          2,      v(2),                      v(2)},
    {"frPersistArms",             0,      v(1),                      v(1)},
    {"guardAuxThreshold",         0,      v(0),                      v(0)},
    {"trackerAmount",             0,      clean(12),                 v(0)},
    {"trackerClosedDb",           3,      v(3),                      v(3)},
    {"trackerOpenDb",             9,      v(9),                      v(9)},
    {"trackerLowHz",              4500,   v(5000),                   v(5000)},
    {"trackerFullHz",             6500,   v(6500),                   v(6500)},
    {"trackerCloseMs",            30,     v(150),                    v(150)},
    {"trackerNoiseSec",           0.3,    v(0.3),                    v(0.3)},
    {"trackerAbsentDb",           10,     v(10),                     v(10)},
    {"trackerFloorDb",            18,     v(18),                     v(18)},
    {"trackerBroadbandWeight",    1,      v(1),                      v(1)},
    {"trackerWarmupSec",          0.15,   v(0.15),                   v(0.15)},
    {"trackerThresholdDb",        6,      v(4),                      v(4)},
    {"trackerOpenMs",             0,      v(20),                     v(20)},
    {"trackerPeakMs",             4,      v(4),                      v(4)},
    {"trackerFastOpenDb",         0,      v(8),                      v(8)},
    {"trackerSpread",             0,      v(0.65),                   v(0.65)},
    {"trackerOn",                 0,      v(1),                      v(1)},
};

// Single precision: values are stored as floats.
double tolerance(double expected)
{
    // The margin is relative for large values and absolute below 1. For 54480 it is about 0.054,
    // for 1e9 it is 1000, and for 0.02 it stays at 1e-6. That last margin is still fine enough to
    // tell the floor of 0.0001 from 0.
    return 1e-6 * std::max(1.0, std::abs(expected));
}

// Turns a name from the tables into its catalogue entry. A misspelt or removed name is reported as
// a test failure here, so callers can use the result without a check of their own.
const SettingField& field(std::string_view name)
{
    const SettingField* found = findSettingField(name);
    // ADD_FAILURE records the failure and carries on. The fatal FAIL returns from the function
    // without a value, so it cannot be used in one that returns a reference.
    if (found == nullptr)
        ADD_FAILURE() << "no field " << name;
    // The reference has to name some field even when the lookup fails, so slot 0 stands in.
    // Comparisons made after such a miss concern slot 0 and say nothing about the row; read the
    // "no field" message first.
    return found != nullptr ? *found : settingFieldAt(0);
}

// Used by the tests in place of a direct call to the builder, so that they share the same starting
// state. With switchPending left at 0 the normal values are expected; the look-ahead test passes
// 1.
EngineSettings build(const ParameterValues& parameters, int switchPending = 0)
{
    EngineSettings settings;
    // Start from garbage so that a slot the builder forgets shows up.
    for (const SettingField& f : engineSettingsCatalogue)
        writeSetting(settings, f, 777.0);
    // Must come after the fill. No row of the table expects 777, so a listed slot that still holds
    // it fails its comparison, whereas a freshly constructed record could hide the omission behind
    // a correct default.
    buildEngineSettings(settings, parameters, switchPending);
    return settings;
}

// Inputs of one run over the whole table. The members are filled by position in the list of cases
// below, so their order matters.
struct BuildCase
{
    bool ensemble;
    // Clean in percent, as the user parameter has it. Values outside 0 to 100 are allowed and test
    // the clamp.
    float amount;
    // Varied together with link to show that no field in the table reacts to either. What they do
    // control is tested separately.
    bool rustle;
    float link;
};

// Names a case in failure messages. The third case reads "Live Clean 37.500000 rustle link
// 3.000000", because std::to_string prints six decimals.
std::string describe(const BuildCase& c)
{
    // The first piece is made a std::string so that the + signs join strings; two character
    // literals cannot be added. The parentheses around each choice are needed because + binds
    // tighter than the conditional operator.
    return std::string(c.ensemble ? "Ensemble" : "Live") + " Clean " + std::to_string(c.amount)
           + (c.rustle ? " rustle" : "") + " link " + std::to_string(c.link);
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as BuildCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const BuildCase& c, std::ostream* out)
{
    *out << describe(c);
}

// Needs no set-up of its own; it only ties the parameter type to the suite, and each test builds
// its record afresh.
class BuilderAgainstFieldTables : public ::testing::TestWithParam<BuildCase>
{
};

// Works in two passes. The first walks the table, compares each row and collects its slot. The
// second walks the catalogue and requires the default in each slot that was not collected.
// Together they cover the whole catalogue, so a field the builder newly writes fails here until it
// gets a row.
TEST_P(BuilderAgainstFieldTables, everySlotHasItsListedValue)
{
    const BuildCase c = GetParam();
    ParameterValues parameters;
    // The parameters are floats even where they act as switches, so the booleans of the case
    // become 0 or 1.
    parameters.group = c.ensemble ? 1.0f : 0.0f;
    parameters.amount = c.amount;
    parameters.rustle = c.rustle ? 1.0f : 0.0f;
    parameters.link = c.link;
    const EngineSettings settings = build(parameters);
    // Repeats the conversion expected from the builder: 37.5 becomes 0.375, 150 is held at 1 and
    // -20 at 0. A NaN would pass through std::clamp unchanged, so the cases for this test must be
    // real numbers; a NaN amount is covered in the table of switch cases.
    const double a = std::clamp(static_cast<double>(c.amount) / 100.0, 0.0, 1.0);

    // These two start out as listed because no law in Clean alone describes them. Without this the
    // second pass would demand their defaults and fail as soon as a case turns on rustle or sets a
    // link number.
    std::set<int> listed { field("rustleAmount").slot, field("linkGroup").slot };
    for (const FieldRow& row : fieldRows)
    {
        const SettingField& f = field(row.name);
        // Collected by slot, not by name, since the second pass compares storage. A row listed
        // twice does no harm to the set, but both of its laws would have to hold.
        listed.insert(f.slot);
        // Does not depend on the case, so a wrong default is reported once for each case. It pins
        // the catalogue itself, which the second pass relies on for the unlisted slots.
        EXPECT_NEAR(f.defaultValue, row.defaultValue, tolerance(row.defaultValue)) << row.name << " default";
        // Picks the column first and evaluates it after. For ringShelfMaxDb at 80 % this gives 0
        // in Live and 4 x 0.8 = 3.2 in Ensemble.
        const double expected = (c.ensemble ? row.ensemble : row.live).at(a);
        // A NaN in the record fails as well, because no difference to it is within the tolerance.
        // The case is named in the message since the same row runs once per case.
        EXPECT_NEAR(readSetting(settings, f), expected, tolerance(expected)) << row.name << ", " << describe(c);
    }
    // Whatever neither table lists keeps its default, in every bit.
    for (const SettingField& f : engineSettingsCatalogue)
    {
        // Listed slots are skipped because their value may rightly differ from the default; they
        // have been compared above.
        if (listed.count(f.slot) == 0)
        {
            // Compares raw words, so no tolerance applies, and even 0 and -0 count as different. A
            // slot that the builder never touched still holds the marker and is caught here.
            EXPECT_EQ(settingWord(settings, f.slot), settingWord(defaultEngineSettings, f.slot))
                << f.name << ", " << describe(c);
        }
    }
}

// Both groups run at 80, 0, 37.5 and 100 %. At 37.5 % a slope cannot be mistaken for a constant,
// and Clean 0 reaches the floor of bandHistoryAmount in Ensemble. The last case of each group
// leaves the range, 150 for Live and -20 for Ensemble, so each end of the clamp is tested once.
// Rustle and link change along the way and must not alter any listed field.
INSTANTIATE_TEST_SUITE_P(Cases,
                         BuilderAgainstFieldTables,
                         ::testing::Values(BuildCase { false, 80.0f, false, 0.0f },
                                           BuildCase { false, 0.0f, false, 0.0f },
                                           BuildCase { false, 37.5f, true, 3.0f },
                                           BuildCase { false, 100.0f, true, 0.0f },
                                           BuildCase { false, 150.0f, false, 4.0f },
                                           BuildCase { true, 80.0f, false, 0.0f },
                                           BuildCase { true, 0.0f, true, 2.0f },
                                           BuildCase { true, 37.5f, false, 1.0f },
                                           BuildCase { true, 100.0f, true, 3.0f },
                                           BuildCase { true, -20.0f, false, 0.0f }));

// The first five members are inputs and the last two are the expected results. The rows below fill
// them by position.
struct SwitchCase
{
    bool ensemble;
    float amount;
    // A float, unlike in BuildCase, so that a value between off and on can be tested: 0.4 has to
    // count as off.
    float rustle;
    // Also a float, because the builder has to turn it into a whole number and the rows test how
    // it rounds.
    float link;
    // Affects only the link number in these rows: with bypass at 1, a link of 3 gives group 0.
    float bypass;
    // Expected strength as a fraction, not a percentage: Clean 80 gives 0.8. It is 0 whenever the
    // switch is off or the group is Ensemble.
    double rustleAmount;
    // Expected whole number after rounding, where 0 means not linked. It survives only if Clean is
    // above 0 and the bypass is off, and unlike the rustle amount it works in both groups.
    int linkGroup;
};

// The two results follow separate rules. The rustle amount equals the clamped Clean fraction if
// the group is Live and the switch is on, otherwise 0. The link number is the rounded parameter if
// processing is active, otherwise 0. Each row changes little from a working one, so a failure
// points at a single condition.
TEST(SettingsBuilder, rizIvazovAndAutomixNumberFollowTheirParameters)
{
    // Halves go to the even neighbour, so 2.5 gives 2 while 3.5 gives 4 and 0.5 gives 0; ordinary
    // rounding away from zero would give 3, 4 and 1. A link that is not a number counts as 0. A
    // Clean that is not a number acts like Clean 0 and switches off both the rustle amount and the
    // link.
    const SwitchCase cases[] = {
        { false, 80.0f, 1.0f, 0.0f, 0.0f, 0.8, 0 },    // Riz Ivazov follows Clean in Live
        { false, 100.0f, 1.0f, 0.0f, 0.0f, 1.0, 0 },
        { false, 150.0f, 1.0f, 0.0f, 0.0f, 1.0, 0 },   // Clean clamps to 100 %
        { false, 80.0f, 0.4f, 0.0f, 0.0f, 0.0, 0 },    // switches act above 0.5
        { true, 80.0f, 1.0f, 0.0f, 0.0f, 0.0, 0 },     // not offered in Ensemble
        { false, 80.0f, 0.0f, 3.0f, 0.0f, 0.0, 3 },
        { true, 80.0f, 0.0f, 3.0f, 0.0f, 0.0, 3 },
        { false, 80.0f, 0.0f, 3.0f, 1.0f, 0.0, 0 },    // bypassed: not linked
        { false, 0.0f, 1.0f, 3.0f, 0.0f, 0.0, 0 },     // Clean 0: not linked
        { true, 0.0f, 0.0f, 4.0f, 0.0f, 0.0, 0 },
        { false, 80.0f, 0.0f, 2.5f, 0.0f, 0.0, 2 },    // halves to even
        { false, 80.0f, 0.0f, 3.5f, 0.0f, 0.0, 4 },
        { false, 80.0f, 0.0f, 0.5f, 0.0f, 0.0, 0 },
        { false, 80.0f, 0.0f, 1.49f, 0.0f, 0.0, 1 },
        { false, 80.0f, 0.0f, std::nanf(""), 0.0f, 0.0, 0 },
        { false, std::nanf(""), 1.0f, 3.0f, 0.0f, 0.0, 0 },
    };
    for (const SwitchCase& c : cases)
    {
        ParameterValues parameters;
        parameters.group = c.ensemble ? 1.0f : 0.0f;
        parameters.amount = c.amount;
        parameters.rustle = c.rustle;
        parameters.link = c.link;
        parameters.bypass = c.bypass;
        const EngineSettings settings = build(parameters);
        // Lists all five inputs, because the rows have no names and several differ in a single
        // value. The text is enough to find the row that failed.
        const std::string where = std::string(c.ensemble ? "Ensemble" : "Live") + " amount " + std::to_string(c.amount)
                                  + " rustle " + std::to_string(c.rustle) + " link " + std::to_string(c.link)
                                  + " bypass " + std::to_string(c.bypass);
        // A tolerance is needed since 80 / 100 has no exact binary form, and the stored float
        // differs from the double 0.8 in the table.
        EXPECT_NEAR(settings.rustleAmount, c.rustleAmount, 1e-6) << where;
        // An exact comparison, as the field is a whole number; one step off would join a different
        // group.
        EXPECT_EQ(settings.linkGroup, c.linkGroup) << where;
        // Must be exactly 0 in each row. The shift is set by neither the switches nor the link
        // number, nor by a Clean that is not a number.
        EXPECT_EQ(settings.freqShiftHz, 0.0f) << where;
    }
}

// Builds two records that differ in four parameters and expects the same bits. If one of these
// parameters should ever reach the record, it needs a row or a case of its own and has to be
// removed from here.
TEST(SettingsBuilder, modeAndTheEngineSideParametersLeaveTheRecordAlone)
{
    for (const float group : { 0.0f, 1.0f })
    {
        // Apart from the group, the parameters keep their initial values, so the comparison is
        // made at the default Clean amount.
        ParameterValues plain;
        plain.group = group;
        // Copied after the group is set, so the two differ only in the four values assigned next.
        ParameterValues other = plain;
        other.mode = 1.0f;
        other.mute = 1.0f;
        other.weight = 6.0f;
        other.sgDepth = -36.0f;
        // Both records start from the same marker value, so a slot that the builder skips is equal
        // in both and passes here. This test shows dependence on the parameters, and the table
        // test shows completeness.
        const EngineSettings a = build(plain);
        const EngineSettings b = build(other);
        // Walks the slots by number instead of by catalogue entry, so the words are compared
        // whatever type they hold. The slot's name is looked up only for the message.
        for (int slot = 0; slot < engineSettingsSlotCount; ++slot)
            EXPECT_EQ(settingWord(a, slot), settingWord(b, slot)) << settingFieldAt(slot).name;
    }
}

// With a switch pending, the builder has to write look-ahead values in both groups and, in
// Ensemble, a different set for the bell. Only fields that change or might be confused are listed
// here; the full table applies to the normal state alone.
TEST(SettingsBuilder, pendingSwitchSelectsTheLookaheadValues)
{
    struct Expect
    {
        // Resolved through field() like the rows of the large table, so a misspelt name here is
        // reported in the same way.
        std::string_view name;
        double value;
    };
    // The Clean fraction used in the expected values below. The test never sets the amount, so it
    // relies on ParameterValues starting at 80 %; if that default changes, this constant has to
    // change with it.
    const double a = 0.8;
    // The look-ahead fields, and in Ensemble the HF bell left at its shared
    // values.
    const Expect lookahead[] = {
        { "lookaheadHops", 18 },       { "lookaheadMaskOn", 1 },        { "lookaheadMode", 1 },
        { "lookaheadMaskDelay", 18 },  { "lookaheadParam", 18 },        { "lookaheadMaskRiseDb", 3 },
        { "lookaheadMaskFloorDb", 6 }, { "maskReleaseMs", 120 },        { "maskQuietMs", 50 },
        { "childTrackerOn", 20 },      { "trackerOpenMs", 40 },
    };
    // Width, base, allowance, scores and attack return to their defaults here, for example 0.5
    // instead of 0.65 for the width. The maximum follows Clean at half its usual slope, 2 x 0.8 =
    // 1.6 instead of 3.2, and shelfTuning1 becomes 0.8 instead of 0. The last three entries are
    // equal to the normal Ensemble values and show that the pending switch leaves the rest of that
    // group's choices in place.
    const Expect ensembleBell[] = {
        { "shelfTuning1", a },      { "ringShelfMaxDb", 2 * a }, { "ringShelfWidthOct", 0.5 }, { "ringShelfBaseDb", -1 },
        { "ringShelfAllowDb", 0 },  { "ringScoreLow", 2 },        { "ringScoreHigh", 8 },       { "ringShelfAttackSec", 0.3 },
        { "useEnsembleModel", 1 },  { "liftMarginDb", 4 },        { "levelTuning16", 0 },
    };
    // The look-ahead values are the same for both groups, although some of them replace different
    // normal ones: maskReleaseMs goes to 120 from 250 in Live and from 150 in Ensemble.
    for (const bool ensemble : { false, true })
    {
        ParameterValues parameters;
        parameters.group = ensemble ? 1.0f : 0.0f;
        // The second argument marks the switch as pending. It is not one of the user parameters,
        // so it cannot be reached through ParameterValues.
        const EngineSettings settings = build(parameters, 1);
        for (const Expect& e : lookahead)
            EXPECT_NEAR(readSetting(settings, field(e.name)), e.value, tolerance(e.value)) << e.name;
        // The bell values hold for Ensemble only. In Live the same fields follow other rules, for
        // instance useEnsembleModel, which is 0 there.
        if (!ensemble)
            continue;
        for (const Expect& e : ensembleBell)
            EXPECT_NEAR(readSetting(settings, field(e.name)), e.value, tolerance(e.value)) << e.name;
    }
}
} // namespace
} // namespace quillane
