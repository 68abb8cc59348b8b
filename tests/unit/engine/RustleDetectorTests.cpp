/*
 * Compares two engine runs on the same take, one with the rustle setting on and one with it off,
 * so that whatever else the engine does to the sound cancels out of the difference. process()
 * makes each run and records the detector's state after every hop; energyDb() and highBand() then
 * reduce the outputs to levels over chosen spans. Voices alone must never trigger the detector,
 * and rustle mixed into a voice must lose at least 6 dB within its bursts.
 */
#include "engine/SettingsBuilder.h"
#include "engine/SettingsPush.h"
#include "engine/VoiceEngine.h"

#include "RustleSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

// The shipped Riz Ivazov detector on synthetic takes, through the whole engine
// at Clean 100 %: the stage's effect is the difference between "rustle" on and
// off. Rustle is measured above 2 kHz within its bursts, where it outweighs the
// voice; the first bursts of a take pass while the detector gains confidence.

namespace quillane
{
namespace
{
using namespace test;

struct EngineRun
{
    std::vector<float> output;
    int detectedHops = 0; // hops with the detector on
    float highestProbability = 0.0f;
};

// Builds a new engine for each call, so no detector state passes from one run to the next.
// Settings are pushed before prepare().
EngineRun process(const std::vector<float>& input, bool rustle)
{
    auto engine = std::make_unique<VoiceEngine>();
    ParameterValues values;
    values.amount = 100.0f;
    values.rustle = rustle ? 1.0f : 0.0f;
    EngineSettings built;
    buildEngineSettings(built, values, 0);
    pushEngineSettings(*engine, built);
    engine->prepare(rustleTestRate);

    EngineRun run;
    run.output = input;
    const int hop = engine->hopSize;
    // Only whole hops are processed, in place; a shorter remainder stays as input, the same in
    // both runs.
    for (int start = 0; start + hop <= static_cast<int>(input.size()); start += hop)
    {
        engine->process(run.output.data() + start, hop, nullptr, false);
        run.detectedHops += engine->rustleRemover.rustleDetected;
        run.highestProbability = std::max(run.highestProbability, engine->rustleRemover.rustleProbability);
    }
    return run;
}

// Above 2 kHz (fourth-order high-pass), where the rustle lies.
std::vector<float> highBand(const std::vector<float>& x)
{
    // Two sections in series give the fourth order. Their states start fresh on each call, so both
    // runs get the same start-up transient.
    auto a = rustle_detail::Section::pass(2000.0, true);
    auto b = rustle_detail::Section::pass(2000.0, true);
    std::vector<float> out(x.size());
    for (std::size_t n = 0; n < x.size(); ++n)
        out[n] = static_cast<float>(b(a(x[n])));
    return out;
}

// Sums energy without dividing by length, so only results over the same spans can be compared.
// Span ends are exclusive, and silence or an empty list gives -300 dB instead of a logarithm of
// zero.
double energyDb(const std::vector<float>& x, const std::vector<TimeSpan>& spans)
{
    double sum = 0.0;
    for (const TimeSpan& s : spans)
        for (int n = s.begin; n < s.end; ++n)
            sum += static_cast<double>(x[static_cast<std::size_t>(n)]) * x[static_cast<std::size_t>(n)];
    return 10.0 * std::log10(sum + 1e-30);
}

std::vector<float> withFloor(std::vector<float> x, double rms)
{
    // The fixed seed makes the noise repeatable; an RMS of 0.01 is the -40 dBFS in the case name.
    rustle_detail::addFloor(x, rms, 99u);
    return x;
}

TEST(RustleDetector, VoicesAloneAreLeftAsTheyAre)
{
    struct Case
    {
        const char* name;
        std::vector<float> take;
    };
    const Case cases[] = {
        { "speech", syntheticSpeech(8.0, 3u) },
        { "fast speech", syntheticSpeech(8.0, 11u) },
        { "singing", syntheticSinging(8.0, 5u) },
        { "speech over steady noise at -40 dBFS", withFloor(syntheticSpeech(8.0, 3u), 0.01) },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const EngineRun off = process(c.take, false);
        const EngineRun on = process(c.take, true);
        EXPECT_EQ(on.detectedHops, 0);
        EXPECT_LT(on.highestProbability, 0.01f);
        const std::vector<TimeSpan> whole { { 0, static_cast<int>(c.take.size()) } };
        EXPECT_NEAR(energyDb(on.output, whole), energyDb(off.output, whole), 0.5);
        // Checked apart from the full band, where stronger low frequencies could hide a loss up
        // here.
        EXPECT_NEAR(energyDb(highBand(on.output), whole), energyDb(highBand(off.output), whole), 0.5);
    }
}

TEST(RustleDetector, RustleOverAVoiceIsCutInItsBursts)
{
    struct Case
    {
        const char* name;
        std::vector<float> voice;
        double rustleRms; // the voice's active RMS is 0.1
    };
    const Case cases[] = {
        { "speech", syntheticSpeech(8.0, 3u), 0.1 },
        { "singing", syntheticSinging(8.0, 5u), 0.1 },
        { "speech, rustle 10 dB quieter", syntheticSpeech(8.0, 3u), 0.03 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Take rustle = syntheticRustle(8.0, 0.5, 2.5, 4.0, c.rustleRms, 17u);
        // Voice and rustle are both 8 s long, so they can be added sample by sample.
        std::vector<float> mix = c.voice;
        for (std::size_t n = 0; n < mix.size(); ++n)
            mix[n] += rustle.samples[n];
        const EngineRun off = process(mix, false);
        const EngineRun on = process(mix, true);
        EXPECT_GT(on.detectedHops, 0);
        const double reduction = energyDb(highBand(off.output), rustle.bursts) - energyDb(highBand(on.output), rustle.bursts);
        // 6 dB leaves about a quarter of the energy. It is summed over all bursts, so the early
        // ones that pass count against the result.
        EXPECT_GE(reduction, 6.0);
    }
}
} // namespace
} // namespace quillane
