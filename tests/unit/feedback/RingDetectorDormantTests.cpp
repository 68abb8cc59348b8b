// The stages the settings builder leaves switched off (probes and trials, the
// tonal, ring-out and rise cuts) stay at zero with the builder's values, and
// do their work when switched on.
#include "RingLoopHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace quillane::ringtest {
namespace {

// Keeps peaks over the run, because a cut that rose and released again would not show in the
// detector's final state.
struct Trace
{
    float maxProbe = 0.0f, maxTonal = 0.0f, maxRingout = 0.0f, maxRise = 0.0f;
    bool trialSeen = false;
    bool allFinite = true;
};

// Steps the loop for the given time, cut to whole hops, and folds each hop into the trace. Depths
// and trials are read at the tone's bin only, while the gain check covers all of howlGain.
Trace run (RingStageRunner& runner, FeedbackLoop& loop, double seconds)
{
    Trace t;
    const auto& bins = runner.detector.bins;
    const auto k = static_cast<size_t> (loop.toneBin);
    for (int h = 0; h < static_cast<int> (seconds * hopsPerSecond); ++h)
    {
        loop.step (runner);
        t.maxProbe = std::max (t.maxProbe, bins.probeDepth[k]);
        t.maxTonal = std::max (t.maxTonal, bins.tonalDepth[k]);
        t.maxRingout = std::max (t.maxRingout, bins.ringoutDepth[k]);
        t.maxRise = std::max (t.maxRise, bins.riseDepth[k]);
        t.trialSeen = t.trialSeen || bins.trialActive[k] != 0;
        // A gain has to lie above 0 and at most at 1: the stage may lower a bin but neither boost
        // nor fully mute it.
        for (float g : runner.howlGain)
            t.allFinite = t.allFinite && std::isfinite (g) && g > 0.0f && g <= 1.0f;
    }
    return t;
}

TEST (RingDetectorDormant, OffWithTheBuilderSettings)
{
    // The closed loop at 0.2 and the open one at 1.0 are the ones that set off the probes and the
    // rise cut in the test below, so zeros here come from the settings and not from a lack of
    // cause.
    for (const bool closed : { true, false })
    {
        RingStageRunner runner;
        runner.mask.assign (numBins, 0.0f); // voice absent everywhere
        runner.settings.maskOn = 1;
        FeedbackLoop loop (40, 1e-3f, closed ? 0.2f : 1.0f, 8, closed);
        const Trace t = run (runner, loop, 3.0);
        EXPECT_EQ (t.maxProbe, 0.0f);
        EXPECT_EQ (t.maxTonal, 0.0f);
        EXPECT_EQ (t.maxRingout, 0.0f);
        EXPECT_EQ (t.maxRise, 0.0f);
        EXPECT_FALSE (t.trialSeen);
        EXPECT_EQ (runner.detector.maxTonalDepth, 0.0f);
        EXPECT_EQ (runner.detector.maxRingoutDepth, 0.0f);
        // The random state belongs to the whole detector, so this also covers bins the trace does
        // not watch.
        EXPECT_EQ (runner.detector.randomState, 12345u) << "no probe drew a random number";
    }
}

// Each case changes one setting from the runner's own values and checks the stage it wakes, so a
// failure points to that stage.
TEST (RingDetectorDormant, WorkWhenSwitchedOn)
{
    struct Case
    {
        const char* name;
        std::function<void (EngineSettings&)> switchOn;
        float maskValue; // 0: voice absent, 1: voice present
        bool closed;
        float loopDb;
        // Receives the detector and loop as they stand after the run, together with the peaks
        // gathered during it.
        std::function<void (const RingDetector&, const Trace&, const FeedbackLoop&)> check;
    };
    const Case cases[] = {
        { "probes and trials", [] (EngineSettings& s) { s.ringProbeDepthDb = 12.0f; }, 0.0f, true, 0.2f,
          [] (const RingDetector& d, const Trace& t, const FeedbackLoop& loop) {
              EXPECT_FLOAT_EQ (t.maxProbe, 12.0f);
              EXPECT_TRUE (t.trialSeen);
              EXPECT_GT (d.bins.loopMemory[40], 100.0f) << "the loop was proven";
              EXPECT_GT (d.proofHold, 100.0f);
              EXPECT_LT (loop.amplitude, 1e-4f) << "and is held";
              EXPECT_NE (d.randomState, 12345u);
          } },
        { "tonal cut", [] (EngineSettings& s) { s.ringTonalThresholdDb = 10.0f; }, 0.0f, false, 0.0f,
          [] (const RingDetector& d, const Trace& t, const FeedbackLoop&) {
              // 12 is the value the builder gives ringTonalMaxDb, so the cut must reach its
              // ceiling and stop there. The ring-out case is bounded by ringoutMaxDb, also 12.
              EXPECT_FLOAT_EQ (t.maxTonal, 12.0f);
              EXPECT_FLOAT_EQ (d.maxTonalDepth, 12.0f);
          } },
        { "tonal cut spares the voice", [] (EngineSettings& s) { s.ringTonalThresholdDb = 10.0f; }, 1.0f, false, 0.0f,
          [] (const RingDetector&, const Trace& t, const FeedbackLoop&) { EXPECT_EQ (t.maxTonal, 0.0f); } },
        { "ring-out cut", [] (EngineSettings& s) { s.ringNotchSource = 10.0f; }, 0.0f, false, 0.0f,
          [] (const RingDetector& d, const Trace& t, const FeedbackLoop&) {
              EXPECT_GT (t.maxRingout, 1.0f);
              EXPECT_LE (t.maxRingout, 12.0f);
              EXPECT_GT (d.maxRingoutDepth, 1.0f);
          } },
        { "rise cut", [] (EngineSettings& s) { s.ringRiseDepthDb = 3.0f; }, 0.0f, false, 1.0f,
          [] (const RingDetector&, const Trace& t, const FeedbackLoop&) {
              EXPECT_GT (t.maxRise, 0.0f);
              // The bound is the fixed ringRiseMaxDb of 24, not the 3 dB written to switch the
              // stage on.
              EXPECT_LE (t.maxRise, 24.0f);
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RingStageRunner runner;
        // The mask reaches the detector only while maskOn is set, so a case needs both the values
        // and the flag.
        runner.mask.assign (numBins, c.maskValue);
        runner.settings.maskOn = 1;
        c.switchOn (runner.settings);
        FeedbackLoop loop (40, 1e-3f, c.loopDb, 8, c.closed);
        const Trace t = run (runner, loop, 4.0);
        EXPECT_TRUE (t.allFinite);
        c.check (runner.detector, t, loop);
    }
}

} // namespace
} // namespace quillane::ringtest
