// Added stable gain: how much more PA gain a microphone loop takes before it
// howls with the processing in it than with a plain wire, for a talker in a
// few synthetic rooms, and what the processing does to the voice's level at
// that gain. Two kinds of processing go in: the loop-notch stage as the chunk
// processor runs it (Live: both analysers; Ensemble: the first), and the
// whole voice engine with the settings the processor builds, for Live and
// for Ensemble at Clean 80 %. For the whole engine it also shows which of the
// engine's gains the voice meets at that gain (ring-detector cuts, reducer
// cuts, broadband duck and leveller, voice gain), so that a voice loss can be
// traced to its stage.
//
// Usage: added_stable_gain_measure [seconds per run, default 20]

#include "ClosedLoopSimulation.h"

#include "dsp/EngineSettings.h"
#include "engine/SettingsBuilder.h"
#include "engine/VoiceEngine.h"
#include "feedback/LoopNotchAnalyser.h"
#include "feedback/LoopNotchSettings.h"

#include <algorithm>
#include <cmath>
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

// What the voice meets in the engine's gains, weighted by the power of each
// bin as the engine analyses it: the ring detector's cuts, the reducer's cuts,
// the broadband duck and leveller, the voice gain, and all per-bin gains
// together. Gathered once per hop while `gathering` is set.
struct VoiceCosts
{
    static constexpr int count = 5;
    bool gathering = false;
    double kept[count] = {};
    double power = 0.0;

    void gather(const VoiceEngine& e)
    {
        const auto powers = e.spectrumAnalysis.powerSpectrum();
        const auto& reducer = e.feedbackReducer.config.altGainOn != 0 ? e.feedbackReducer.altGain : e.feedbackReducer.gain;
        const std::size_t bins = std::min({ powers.size(), e.howlGain.size(), reducer.size(), e.netGain.size(), e.finalGain.size() });
        for (std::size_t k = 1; k < bins; ++k)
        {
            const double p = powers[k];
            const double g[count] = { e.howlGain[k], reducer[k], e.duckAgcGain, e.netGain[k], e.finalGain[k] };
            for (int i = 0; i < count; ++i)
                kept[i] += p * g[i] * g[i];
            power += p;
        }
    }

    double db(int i) const { return power > 0.0 ? 10.0 * std::log10(std::max(kept[i], 1e-30) / power) : 0.0; }
};

// The whole engine, one sample per call (the loop closes within a sample at
// the mouth of the PA, and the engine adds no latency). The built settings are
// pushed at the start of every 64-sample stretch, as the processor pushes them
// at every host block, so the Ensemble scene blend is applied as it moves.
ProcessorFactory wholeEngine(bool ensemble, std::shared_ptr<VoiceCosts> costs = nullptr)
{
    return [ensemble, costs]() -> SampleProcessor {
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
        return [stage, costs](float x) {
            const bool hopStart = stage->untilPush == 0;
            if (stage->untilPush-- == 0)
            {
                pushEngineSettings(stage->engine, stage->built);
                stage->untilPush = 63;
            }
            stage->engine.process(&x, 1, nullptr, false);
            if (costs != nullptr && costs->gathering && hopStart)
                costs->gather(stage->engine);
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
        int wholeEngineMode; // -1: not the whole engine; else 1 for Ensemble
    };
    const Subject subjects[] = { { "Live, loop-notch stage", loopNotchStage(false), -1 },
                                 { "Ensemble, loop-notch stage", loopNotchStage(true), -1 },
                                 { "Live, whole engine", wholeEngine(false), 0 },
                                 { "Ensemble, whole engine", wholeEngine(true), 1 } };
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
            if (subjects[s].wholeEngineMode >= 0 && std::isfinite(with.gainDb))
            {
                // The same run once more, to see which gains the voice meets
                // as the loop left the engine.
                auto costs = std::make_shared<VoiceCosts>();
                const LoopOutcome again = runClosedLoop(wholeEngine(subjects[s].wholeEngineMode == 1, costs), room, take, with.gainDb,
                                                        3.0, [&costs] { costs->gathering = true; });
                std::printf("  %27s voice meets: ring cuts %+5.2f, reducer cuts %+5.2f, duck and leveller %+5.2f, voice gain %+5.2f,\n"
                            "  %27s all per-bin gains %+5.2f dB; the rest of %+5.2f dB is loop notches and filter\n",
                            "", costs->db(0), costs->db(1), costs->db(2), costs->db(3), "", costs->db(4), again.voiceLevelChangeDb);
            }
        }
    }
    const double count = static_cast<double>(std::size(rooms));
    std::printf("\nMean added stable gain:\n");
    for (int s = 0; s < subjectCount; ++s)
        std::printf("  %-27s %+5.2f dB\n", subjects[s].name, sums[s] / count);
    return 0;
}
