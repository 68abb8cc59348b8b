/*
 * Runs the broadband gain, the high-frequency shelf and the feedback alert shelf hop by hop on
 * simple spectra and compares their cuts in dB with figures worked out by hand. Settings are built
 * from a Clean percentage and a mode, turned into a stage's config, and then used for as many
 * updates as a given time takes. Stages carry smoothed state from hop to hop, so within a test
 * later phases start where earlier ones ended. The last test covers the conversion from
 * frequencies to bin ranges.
 */
#include "analysis/BroadbandShaping.h"

#include "engine/SettingsBuilder.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quillane
{
namespace
{
// These three belong together: a 1024-point transform at 48 kHz gives 513 bins of 46.875 Hz, and
// 64 samples make a hop of 1.33 ms.
constexpr int bins = 513;
constexpr float binHz = 48000.0f / 1024.0f;
constexpr float hop = 64.0f / 48000.0f;

// Sets just the amount and the mode, so the expected figures also depend on the defaults of the
// other settings.
EngineSettings built(float clean, bool ensemble)
{
    EngineSettings s = defaultEngineSettings;
    ParameterValues p;
    p.amount = clean;
    p.group = ensemble ? 1.0f : 0.0f;
    buildEngineSettings(s, p, 0);
    return s;
}

float db(float gain)
{
    return 20.0f * std::log10(gain);
}

int hopsFor(float seconds)
{
    // Rounds to whole hops: 5 ms is 3.75 hops and becomes 4. Short times are therefore slightly
    // off, which the tolerances have to absorb.
    return static_cast<int>(std::lround(seconds / hop));
}

// One hop's inputs: a flat voice spectrum, everything else at rest.
struct Hop
{
    // The inputs are views of these vectors: tests refill the vectors after construction and the
    // stage sees the new values. A copied Hop would still view the buffers of the original.
    std::vector<float> power = std::vector<float>(bins, 1e-4f);
    std::vector<float> netGain = std::vector<float>(bins, 1.0f);
    std::vector<float> reducerGain = std::vector<float>(bins, 1.0f);
    std::vector<float> howlGain = std::vector<float>(bins, 1.0f);
    BroadbandGainInputs in;

    Hop()
    {
        in.power = power;
        in.netGain = netGain;
        in.reducerGain = reducerGain;
        in.howlGain = howlGain;
        in.binHz = binHz;
    }
};
} // namespace

TEST(BroadbandGain, FiguresOfTheDuckLevellerLimitAndFloor)
{
    struct Case
    {
        const char* what;
        bool silence;
        // A net gain of 1/3 keeps (1/3)² = 1/9 of the energy and removes (2/3)² = 4/9, the factor
        // of four in the leveller case. In the armed case the limit is 6 dB, but the 5 dB floor is
        // reached first, hence -5.
        float netGain, duckDb, armLevel, allow, armTimer;
        bool deepCut;
        float seconds;
        float expectedDb, toleranceDb;
    };
    // Live at Clean 80 %: floor 5 dB, leveller up to 8 dB, limits 3 and 6 dB.
    const Case cases[] = {
        { "silence: no levelling, no limit", true, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, false, 1.0f, 0.0f, 1e-4f },
        { "a reducer duck without evidence is limited to 3 dB at once", false, 1.0f, 10.0f, 0.0f, 0.0f, 0.0f, false, hop, -3.0f, 0.01f },
        { "... and fades out with the closing duck gate", false, 1.0f, 10.0f, 0.0f, 0.0f, 0.0f, false, 5.0f, 0.0f, 0.1f },
        { "a held deep cut lifts the limit: the floor holds at -5 dB", false, 1.0f, 10.0f, 1.0f, 1.0f, 0.0f, true, 0.2f, -5.0f, 0.01f },
        { "while armed, without evidence, the limit is 6 dB", false, 1.0f, 10.0f, 0.0f, 0.0f, 1.0f, false, hop, -5.0f, 0.01f },
        { "removed four times the kept energy: the leveller cuts 4.2 dB", false, 1.0f / 3.0f, 0.0f, 1.0f, 1.0f, 0.0f, true, 0.2f, -4.21f, 0.05f },
        { "the leveller follows the arm level", false, 1.0f / 3.0f, 0.0f, 0.0f, 1.0f, 0.0f, true, 0.2f, 0.0f, 1e-3f },
    };
    BroadbandGainConfig config;
    refreshBroadbandGainConfig(config, built(80.0f, false));
    // The table below assumes this floor, so the test stops here if the settings give another one.
    ASSERT_FLOAT_EQ(config.floorDb, 5.0f);
    for (const Case& c : cases)
    {
        Hop h;
        // With no power, the kept and removed energies are both 0 and their ratio is undefined;
        // the gain must still come out as 1.
        if (c.silence)
            std::fill(h.power.begin(), h.power.end(), 0.0f);
        std::fill(h.netGain.begin(), h.netGain.end(), c.netGain);
        h.in.duckDb = c.duckDb;
        h.in.armLevel = c.armLevel;
        h.in.allow = c.allow;
        h.in.armTimer = c.armTimer;
        h.in.deepCut = c.deepCut;
        BroadbandGain stage;
        // The duck gate starts fully open after a reset, which is why the 3 dB cut is there after
        // a single hop and fades only later.
        stage.reset();
        float d = 1.0f;
        // Created after the vectors and the stage, so it counts the updates alone, and read before
        // the other checks can allocate.
        AllocationProbe probe;
        for (int n = 0; n < std::max(1, hopsFor(c.seconds)); ++n)
            d = stage.update(config, h.in, hop);
        EXPECT_EQ(probe.allocations(), 0);
        EXPECT_NEAR(db(d), c.expectedDb, c.toleranceDb) << c.what;
        // 5 dB down is a gain of 0.56234; the bound sits just below it to leave room for rounding.
        EXPECT_GE(d, 0.5623f) << c.what;
    }
}

TEST(BroadbandGain, TheDuckGateFollowsItsTimeConstants)
{
    BroadbandGainConfig config;
    refreshBroadbandGainConfig(config, built(80.0f, false));
    Hop h;
    BroadbandGain stage;
    stage.reset();
    // No deep cut: from 1 towards 0 with 0.7 s.
    for (int n = 0; n < hopsFor(0.7f); ++n)
        stage.update(config, h.in, hop);
    // After one time constant e^-1, about 0.37, of the opening is left.
    EXPECT_NEAR(stage.duckGate, std::exp(-1.0f), 0.01f);
    // A deep cut opens it with 5 ms and holds it for 0.5 s after the cut ends.
    h.in.deepCut = true;
    for (int n = 0; n < hopsFor(0.005f); ++n)
        stage.update(config, h.in, hop);
    // The gate was closed by 0.63, and one 5 ms constant shrinks that to about 0.23. Four hops are
    // 5.33 ms, hence the wide tolerance.
    EXPECT_NEAR(1.0f - stage.duckGate, (1.0f - std::exp(-1.0f)) * std::exp(-1.0f), 0.03f);
    h.in.deepCut = false;
    for (int n = 0; n < hopsFor(0.45f); ++n)
        stage.update(config, h.in, hop);
    // The gate stood near 0.78 when the cut ended, so it must go on opening during the hold to get
    // here.
    EXPECT_GT(stage.duckGate, 0.999f);
    for (int n = 0; n < hopsFor(0.1f); ++n)
        stage.update(config, h.in, hop);
    // 0.55 s after the cut the hold has been over for 0.05 s, and the gate is down to about
    // exp(-0.05 / 0.7) = 0.93.
    EXPECT_LT(stage.duckGate, 0.99f);
}

TEST(HfShelf, FlatInLiveAndAnEnsembleBellThatFollowsTheRingScore)
{
    std::vector<float> shelf(bins, 1.0f), score(bins, 0.0f), howlDepth(bins, 0.0f);
    HfShelfConfig config;

    refreshHfShelfConfig(config, built(80.0f, false));
    HfShelf live;
    live.prepare();
    live.reset();
    // A score far above the Ensemble case's 2.5, so the exact 1 in each bin comes from the mode
    // and not from a lack of ringing.
    std::fill(score.begin(), score.end(), 9.0f);
    live.update(config, score, howlDepth, 1.0f, binHz, hop, shelf);
    for (float g : shelf)
        ASSERT_EQ(g, 1.0f);

    // Ensemble, Clean 80 %, ring score 2.5 in 3.5..10 kHz: a 1.6 dB bell,
    // deepening with 50 ms and receding with 20 s.
    refreshHfShelfConfig(config, built(80.0f, true));
    // Clears the 9s left from the Live part before the band is set.
    std::fill(score.begin(), score.end(), 0.0f);
    for (int k = static_cast<int>(3500.0f / binHz); k < static_cast<int>(10000.0f / binHz); ++k)
        score[static_cast<std::size_t>(k)] = 2.5f;
    HfShelf bell;
    bell.prepare();
    bell.reset();
    for (int n = 0; n < hopsFor(0.05f); ++n)
        bell.update(config, score, howlDepth, 0.0f, binHz, hop, shelf);
    // One 50 ms constant gives 63 % of 1.6 dB, about 1.01 dB.
    EXPECT_NEAR(bell.shelfDepthDb, 1.6f * (1.0f - std::exp(-1.0f)), 0.03f);
    for (int n = 0; n < hopsFor(0.5f); ++n)
        bell.update(config, score, howlDepth, 0.0f, binHz, hop, shelf);
    EXPECT_NEAR(bell.shelfDepthDb, 1.6f, 0.01f);
    // The curve: the full depth at the 6.5 kHz centre, rebuilt in steps of 0.05 dB.
    EXPECT_NEAR(db(shelf[static_cast<std::size_t>(std::lround(6500.0f / binHz))]), -1.6f, 0.06f);
    // The bell has to stay local: exactly 1 at bin 0 and less than 0.05 dB of cut at 1 kHz.
    EXPECT_EQ(shelf[0], 1.0f);
    EXPECT_GT(db(shelf[static_cast<std::size_t>(1000.0f / binHz)]), -0.05f);

    std::fill(score.begin(), score.end(), 0.0f);
    for (int n = 0; n < hopsFor(2.0f); ++n)
        bell.update(config, score, howlDepth, 0.0f, binHz, hop, shelf);
    // 2 s is a tenth of the 20 s release, so about 1.45 dB remains; receding at the 50 ms rate
    // would have brought it to 0.
    EXPECT_NEAR(bell.shelfDepthDb, 1.6f * std::exp(-2.0f / 20.0f), 0.02f);
}

TEST(FeedbackAlertShelf, TakesTheSpeechRangeCutAboveFourAndAHalfKilohertz)
{
    FeedbackAlertShelfConfig config;
    refreshFeedbackAlertShelfConfig(config, built(80.0f, true));
    ASSERT_FLOAT_EQ(config.amount, 0.5f);

    struct Case
    {
        const char* what;
        float sceneBlend, hfEventCutDb, expectedDb;
    };
    // The reducer takes 6.02 dB in 500..4000 Hz; at blend 1 and amount 0.5 the
    // shelf is 3.01 dB deep, less the HF-event analyser's cut in 6..12 kHz.
    const Case cases[] = {
        { "no scene evidence: no shelf", 0.0f, 0.0f, 0.0f },
        { "full blend", 1.0f, 0.0f, 3.01f },
        { "full blend, HF-event cut of 2 dB already there", 1.0f, 2.0f, 1.01f },
    };
    for (const Case& c : cases)
    {
        std::vector<float> power(bins, 1e-4f), netGain(bins, 1.0f), reducer(bins, 1.0f), howl(bins, 1.0f),
            hfEvent(bins, std::pow(10.0f, -c.hfEventCutDb / 20.0f));
        // A gain of 0.5 is the 6.02 dB cut, set in bins 10 to 84.
        for (int k = static_cast<int>(500.0f / binHz); k < static_cast<int>(4000.0f / binHz); ++k)
            reducer[static_cast<std::size_t>(k)] = 0.5f;
        FeedbackAlertShelfInputs in { power, netGain, reducer, howl, hfEvent, c.sceneBlend, binHz };
        FeedbackAlertShelf shelf;
        std::vector<float> total(bins, 1.0f);
        // 3 s lets the smoothed depth settle to within 0.01 dB.
        for (int n = 0; n < hopsFor(3.0f); ++n)
        {
            // Each hop starts from a gain of 1, so the total checked below holds one hop's shelf
            // and not the product of many.
            std::fill(total.begin(), total.end(), 1.0f);
            shelf.apply(config, in, total, hop);
        }
        EXPECT_NEAR(shelf.sceneShelfDb, c.expectedDb, 0.01f) << c.what;
        // 4500 / 46.875 is exactly bin 96. The slope starts there with no cut, so this bin and the
        // one below are both exactly 1.
        const int start = static_cast<int>(4500.0f / binHz);
        EXPECT_EQ(total[static_cast<std::size_t>(start - 1)], 1.0f) << c.what;
        EXPECT_EQ(total[static_cast<std::size_t>(start)], 1.0f) << c.what;
        // 2 kHz is 42.7 bins, rounded up to 43, so the full depth is read at bin 139, about 6.5
        // kHz. That is inside the HF-event range, where a 2 dB cut leaves 3.01 - 2 = 1.01 dB.
        const int full = start + static_cast<int>(std::ceil(2000.0f / binHz));
        EXPECT_NEAR(db(total[static_cast<std::size_t>(full)]), -c.expectedDb, 0.01f) << c.what;
    }
}

TEST(BroadbandShaping, BinRangesStayInsideTheSpectrumAtAnyRate)
{
    struct Case
    {
        float fromHz, toHz, binHz;
        int numBins, begin, end;
    };
    // Both ends round down and the end is exclusive: 150 / 46.875 = 3.2 gives 3, and 8000 / 46.875
    // = 170.7 gives 170. With 7.8125 Hz bins, 8000 Hz would be bin 1024 and is clamped to 513; a
    // range starting above the spectrum becomes empty at 513. A bin width of 0 gives an empty
    // range at 0.
    const Case cases[] = {
        { 150.0f, 8000.0f, binHz, bins, 3, 170 },
        { 150.0f, 8000.0f, 8000.0f / 1024.0f, bins, 19, 513 },
        { 6000.0f, 12000.0f, 8000.0f / 1024.0f, bins, 513, 513 },
        { 150.0f, 8000.0f, 0.0f, bins, 0, 0 },
    };
    for (const Case& c : cases)
    {
        const BinRange r = binsBetween(c.fromHz, c.toHz, c.binHz, c.numBins);
        EXPECT_EQ(r.begin, c.begin);
        EXPECT_EQ(r.end, c.end);
    }
}
} // namespace quillane
