// Added stable gain: how much more PA gain a microphone loop takes before it
// howls with the processing in it than with a plain wire, for a talker in a
// few synthetic rooms, and what the processing does to the voice's level at
// that gain. Two kinds of processing go in: the loop-notch stage as the chunk
// processor runs it (Live: both analysers; Ensemble: the first), and the
// whole voice engine with the settings the processor builds, for Live and
// for Ensemble at Clean 80 %.
//
// Usage: added_stable_gain_measure [seconds per run, default 20]

#include "ClosedLoopSimulation.h"

#include "dsp/EngineSettings.h"
#include "engine/SettingsBuilder.h"
#include "engine/VoiceEngine.h"
#include "feedback/LoopNotchAnalyser.h"
#include "feedback/LoopNotchSettings.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>

namespace
{
using namespace quillane;
using namespace quillane::bench;

// The loop-notch stage alone, sample by sample: the analysers see the input,
// the notches cut the same sample (a piece of one sample never holds a frame
// boundary inside it). The feedback activity is 0: with the builder's
// activity floor of 1 the notches do not depend on it.
ProcessorFactory loopNotchStage(bool ensemble)
{
    return [ensemble]() -> SampleProcessor {
        struct Stage
        {
            LoopNotchAnalyser first { firstLoopNotchConfig() };
            LoopNotchAnalyser second { secondLoopNotchConfig() };
            EngineSettings settings {};
            bool secondOn = false;
        };
        auto stage = std::make_shared<Stage>();
        ParameterValues parameters;
        parameters.group = ensemble ? 1.0f : 0.0f;
        buildEngineSettings(stage->settings, parameters, 0);
        stage->secondOn = stage->settings.loopNotch2On != 0;
        stage->first.prepare(measureRate);
        stage->second.prepare(measureRate);
        stage->second.setPeer(&stage->first);
        stage->second.forgetRange();
        refreshLoopNotchConfig(stage->first, stage->settings);
        refreshLoopNotch2Config(stage->second, stage->settings);
        return [stage](float x) {
            stage->first.analyse(&x, 1, 0.0f);
            if (stage->secondOn)
                stage->second.analyse(&x, 1, 0.0f);
            stage->first.applyNotches(&x, nullptr, 1);
            if (stage->secondOn)
                stage->second.applyNotches(&x, nullptr, 1);
            return x;
        };
    };
}

// The whole engine, one sample per call (the loop closes within a sample at
// the mouth of the PA, and the engine adds no latency). The built settings are
// pushed at the start of every 64-sample stretch, as the processor pushes them
// at every host block, so the Ensemble scene blend is applied as it moves.
ProcessorFactory wholeEngine(bool ensemble)
{
    return [ensemble]() -> SampleProcessor {
        struct Stage
        {
            VoiceEngine engine;
            EngineSettings built {};
            int untilPush = 0;
        };
        auto stage = std::make_shared<Stage>();
        ParameterValues parameters;
        parameters.amount = 80.0f;
        parameters.group = ensemble ? 1.0f : 0.0f;
        buildEngineSettings(stage->built, parameters, 0);
        pushEngineSettings(stage->engine, stage->built);
        stage->engine.prepare(measureRate);
        return [stage](float x) {
            if (stage->untilPush-- == 0)
            {
                pushEngineSettings(stage->engine, stage->built);
                stage->untilPush = 63;
            }
            stage->engine.process(&x, 1, nullptr, false);
            return x;
        };
    };
}

ProcessorFactory wire()
{
    return []() -> SampleProcessor { return [](float x) { return x; }; };
}
} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::max(4.0, std::atof(argv[1])) : 20.0;
    const VoiceTake take = synthesiseVoice(seconds, 2024);

    const FeedbackRoom rooms[] = {
        makeFeedbackRoom("club, wedge with low-mid boom (300 Hz +6 dB), T60 0.5 s", 6.0, 0.5, 3.0, 300.0, 6.0, 11),
        makeFeedbackRoom("hall, flat main PA, T60 1.2 s", 25.0, 1.2, 8.0, 1000.0, 0.0, 12),
        makeFeedbackRoom("church, warm PA (180 Hz +4 dB), T60 2.0 s", 40.0, 2.0, 10.0, 180.0, 4.0, 13),
    };
    struct Subject
    {
        const char* name;
        ProcessorFactory factory;
    };
    const Subject subjects[] = { { "Live, loop-notch stage", loopNotchStage(false) },
                                 { "Ensemble, loop-notch stage", loopNotchStage(true) },
                                 { "Live, whole engine", wholeEngine(false) },
                                 { "Ensemble, whole engine", wholeEngine(true) } };
    constexpr int subjectCount = static_cast<int>(std::size(subjects));

    std::printf("Added stable gain, %.0f s of speech-like input per run, PA gain 0 dB = strongest room gain 1\n\n", seconds);
    double sums[subjectCount] = {};
    for (const FeedbackRoom& room : rooms)
    {
        const StableGain bare = findMaxStableGain(wire(), room, take);
        std::printf("%s\n  without: %+6.2f dB\n", room.name.c_str(), bare.gainDb);
        for (int s = 0; s < subjectCount; ++s)
        {
            const StableGain with = findMaxStableGain(subjects[s].factory, room, take);
            const double added = with.gainDb - bare.gainDb;
            sums[s] += added;
            std::printf("  %-27s %+6.2f dB: added stable gain %+5.2f dB, voice level change at that gain %+5.2f dB\n", subjects[s].name,
                        with.gainDb, added, with.atGain.voiceLevelChangeDb);
        }
    }
    const double count = static_cast<double>(std::size(rooms));
    std::printf("\nMean added stable gain:\n");
    for (int s = 0; s < subjectCount; ++s)
        std::printf("  %-27s %+5.2f dB\n", subjects[s].name, sums[s] / count);
    return 0;
}
