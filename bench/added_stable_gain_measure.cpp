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
// Usage: added_stable_gain_measure [seconds per take, default 20] [--ramp]
//        [--step-seconds S] [--noise DB] [--whole] [--room 0|1|2]
//        [--mode live|ensemble]
// --ramp raises the gain step by step with the processing running throughout
// (a sound check) instead of starting every gain from fresh processing;
// --noise puts steady pink stage noise DB under the talker into the
// microphone; --whole leaves out the loop-notch stage on its own; --room and
// --mode pick one room and one mode of the whole engine (runs in parallel).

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
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
    double seconds = 20.0;
    bool ramped = false;
    bool wholeEngineOnly = false;
    int onlyRoom = -1; // 0, 1, 2: that room alone
    int onlyMode = -1; // 0 Live, 1 Ensemble: that mode alone
    RampSettings ramp;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--ramp")
            ramped = true;
        else if (a == "--whole")
            wholeEngineOnly = true;
        else if (a == "--room" && i + 1 < argc)
            onlyRoom = std::atoi(argv[++i]);
        else if (a == "--mode" && i + 1 < argc)
            onlyMode = std::string(argv[++i]) == "ensemble" ? 1 : 0;
        else if (a == "--noise" && i + 1 < argc)
            ramp.noiseBelowVoiceDb = std::atof(argv[++i]);
        else if (a == "--step-seconds" && i + 1 < argc)
            ramp.stepSeconds = std::max(1.0, std::atof(argv[++i]));
        else
        {
            char* end = nullptr;
            const double value = std::strtod(argv[i], &end);
            if (end == argv[i] || *end != '\0')
            {
                std::fprintf(stderr, "%s: unknown argument '%s'\n", argv[0], argv[i]);
                return 1;
            }
            seconds = std::max(4.0, value);
        }
    }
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
    std::vector<Subject> subjects;
    if (!wholeEngineOnly)
    {
        subjects.push_back({ "Live, loop-notch stage", loopNotchStage(false), -1 });
        subjects.push_back({ "Ensemble, loop-notch stage", loopNotchStage(true), -1 });
    }
    if (onlyMode != 1)
        subjects.push_back({ "Live, whole engine", wholeEngine(false), 0 });
    if (onlyMode != 0)
        subjects.push_back({ "Ensemble, whole engine", wholeEngine(true), 1 });
    const std::size_t subjectCount = subjects.size();

    std::printf("Added stable gain, %.0f s of speech-like input per take, PA gain 0 dB = strongest room gain 1\n", seconds);
    if (ramped)
        std::printf("Sound-check ramp: the processing runs throughout, the PA gain rises by %.2f dB every %.1f s from %+.1f dB\n",
                    ramp.stepDb, ramp.stepSeconds, ramp.fromDb);
    else
        std::printf("Cold start: every gain from fresh processing, judged on the second half of the take\n");
    if (std::isfinite(ramp.noiseBelowVoiceDb))
        std::printf("Stage noise at the microphone: pink, %.0f dB under the talker\n", ramp.noiseBelowVoiceDb);
    std::printf("\n");

    const auto search = [&](const ProcessorFactory& factory, const FeedbackRoom& room, const std::function<void()>& beforeProbe) {
        if (ramped)
            return findMaxStableGainRamped(factory, room, take, ramp, 3.0, beforeProbe);
        return findMaxStableGain(factory, room, take, -6.0, 24.0, ramp.noiseBelowVoiceDb);
    };

    std::vector<double> sums(subjectCount, 0.0);
    for (int r = 0; r < static_cast<int>(std::size(rooms)); ++r)
    {
        if (onlyRoom >= 0 && r != onlyRoom)
            continue;
        const FeedbackRoom& room = rooms[r];
        const StableGain bare = search(wire(), room, {});
        std::printf("%s\n  without: %+6.2f dB\n", room.name.c_str(), bare.gainDb);
        for (std::size_t s = 0; s < subjectCount; ++s)
        {
            const StableGain with = search(subjects[s].factory, room, {});
            const double added = with.gainDb - bare.gainDb;
            sums[s] += added;
            std::printf("  %-27s %+6.2f dB: added stable gain %+5.2f dB, voice level change at that gain %+5.2f dB\n", subjects[s].name,
                        with.gainDb, added, with.atGain.voiceLevelChangeDb);
            if (std::isfinite(with.gainDb) && !with.atGain.stable)
                std::printf("  (the second run did not hold that gain: the voice figure is not at it)\n");
            std::fflush(stdout);
            if (subjects[s].wholeEngineMode >= 0 && std::isfinite(with.gainDb))
            {
                // The same run once more, to see which gains the voice meets
                // as the loop left the engine.
                auto costs = std::make_shared<VoiceCosts>();
                const auto factory = wholeEngine(subjects[s].wholeEngineMode == 1, costs);
                const auto gather = [&costs] { costs->gathering = true; };
                double change = 0.0;
                if (ramped)
                {
                    RampSettings toGain = ramp;
                    toGain.toDb = with.gainDb;
                    change = findMaxStableGainRamped(factory, room, take, toGain, 3.0, gather).atGain.voiceLevelChangeDb;
                }
                else
                    change = runClosedLoop(factory, room, take, with.gainDb, 3.0, gather, ramp.noiseBelowVoiceDb).voiceLevelChangeDb;
                std::printf("  %27s voice meets: ring cuts %+5.2f, reducer cuts %+5.2f, duck and leveller %+5.2f, voice gain %+5.2f,\n"
                            "  %27s all per-bin gains %+5.2f dB; the rest of %+5.2f dB is loop notches and filter\n",
                            "", costs->db(0), costs->db(1), costs->db(2), costs->db(3), "", costs->db(4), change);
            }
        }
    }
    const double count = onlyRoom >= 0 ? 1.0 : static_cast<double>(std::size(rooms));
    std::printf("\nMean added stable gain:\n");
    for (std::size_t s = 0; s < subjectCount; ++s)
        std::printf("  %-27s %+5.2f dB\n", subjects[s].name, sums[s] / count);
    return 0;
}
