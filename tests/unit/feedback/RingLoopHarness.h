#pragma once

// A ring detector run through the ring-detection stage with the builder's
// settings, fed from the engine's analysis front end, and a synthetic feedback
// loop around it: a tone at one bin whose next-hop amplitude follows the
// stage's own gain at that bin times a loop gain (closed loop), or the loop
// gain alone (open loop: a tone of the source that no cut can change).

#include "RingTestSignals.h"

#include "engine/SettingsBuilder.h"
#include "feedback/RingDetectionStage.h"
#include "feedback/RingDetector.h"

#include <array>
#include <vector>

namespace quillane::ringtest {

class RingStageRunner
{
public:
    explicit RingStageRunner (bool ensemble = false) : howlGain (numBins, 1.0f)
    {
        ParameterValues parameters;
        parameters.group = ensemble ? 1.0f : 0.0f;
        buildEngineSettings (settings, parameters, 0);
        detector.prepare (sampleRate, fftSize, hopSize);
    }

    // One hop of samples through the front end and the stage.
    void hop (const float* samples)
    {
        frontEnd.push (samples);
        runRingDetectionStage (detector, settings, frontEnd.spectrum(), frontEnd.power(), pitchHz, pitchClarity,
                               mask.empty() ? nullptr : mask.data(), ! mask.empty(), howlGain.data());
    }

    float minGain() const { return *std::min_element (howlGain.begin(), howlGain.end()); }

    EngineSettings settings;
    RingDetector detector;
    AnalysisFrontEnd frontEnd;
    std::vector<float> howlGain;
    std::vector<float> mask; // the engine's voice mask when not empty (settings.maskOn decides whether it is seen)
    float pitchHz = 0.0f;
    float pitchClarity = 0.0f;
};

class FeedbackLoop
{
public:
    // A tone at the centre of `bin` circulating in a loop of `delayHops` hops:
    // each round trip multiplies it by the loop gain (roundTripDb) and, when
    // the loop is closed, by the stage's gain at that bin as it stood one round
    // trip earlier. The growth is spread evenly over the hops of a trip. The
    // room's noise keeps the loop excited at floorAmplitude.
    FeedbackLoop (int bin, float startAmplitude, float roundTripDb, int delayHops, bool closed, uint32_t seed = 7)
        : toneBin (bin), amplitude (startAmplitude), loopDb (roundTripDb), closedLoop (closed),
          pastGain (static_cast<size_t> (delayHops), 1.0f), tone (bin * binHz, 1e-4f, seed)
    {
    }

    void step (RingStageRunner& runner)
    {
        std::array<float, hopSize> samples {};
        tone.fill (samples.data(), amplitude);
        for (auto& x : samples)
            x *= sourceScale;
        runner.hop (samples.data());

        const float cutThen = pastGain[position];
        pastGain[position] = closedLoop ? runner.howlGain[static_cast<size_t> (toneBin)] : 1.0f;
        position = (position + 1) % pastGain.size();
        const float tripGain = std::pow (10.0f, loopDb / 20.0f) * cutThen;
        amplitude *= std::pow (tripGain, 1.0f / static_cast<float> (pastGain.size()));
        amplitude = std::clamp (amplitude, floorAmplitude, maxAmplitude);
    }

    int toneBin;
    float amplitude;
    float loopDb;
    bool closedLoop;
    float floorAmplitude = 1e-5f;
    float maxAmplitude = 1.0f; // the loop saturates at full scale
    float sourceScale = 1.0f;  // scales the whole microphone signal, noise included
    std::vector<float> pastGain;
    size_t position = 0;
    ToneOverNoise tone;
};

} // namespace quillane::ringtest
