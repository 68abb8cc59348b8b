#pragma once

#include "analysis/BandGrid.h"
#include "analysis/GainCombination.h"
#include "analysis/MinimumPhaseDesigner.h"
#include "analysis/PitchEstimator.h"
#include "analysis/RemovedLevelMeter.h"
#include "analysis/SpectrumAnalysis.h"

#include <cmath>
#include <span>
#include <vector>

namespace quillane
{
// The per-hop frame in miniature, with every stage that is not part of the
// analysis classes left at rest: those classes called in the order of the
// hop, the stage gains at their resting values, the combination, the switch
// crossfade and the filter design. It stands for the engine's analyseHop in
// tests of the frame's rest state.
struct RestingHopFrame
{
    explicit RestingHopFrame(double rate)
    {
        sampleRate = rate;
        fftSize = rate > 100000.0 ? 4096 : rate > 50000.0 ? 2048 : 1024;
        hopSize = static_cast<int>(std::lround(64.0 * rate / 48000.0));
        numBins = fftSize / 2 + 1;
        hopSeconds = static_cast<float>(hopSize / rate);
        binHz = static_cast<float>(rate) / static_cast<float>(fftSize);

        spectrum.prepare(fftSize, hopSize, rate);
        pitch.prepare(fftSize, rate);
        bandGrid.prepare(rate, fftSize);
        removedMeter.prepare(rate, fftSize);
        designer.prepare(fftSize);

        const auto bins = static_cast<std::size_t>(numBins);
        fastPower.assign(bins, 1e-10f);
        netGain.assign(bins, 1.0f);
        howlGain.assign(bins, 1.0f);
        reducerGain.assign(bins, 1.0f);
        hfEventGain.assign(bins, 1.0f);
        bandHistoryGain.assign(bins, 1.0f);
        totalGain.assign(bins, 1.0f);
        finalGain.assign(bins, 1.0f);
        heldFinalGain.assign(bins, 1.0f);
        firTaps.assign(static_cast<std::size_t>(fftSize), 0.0f);
        previousFirTaps.assign(static_cast<std::size_t>(fftSize), 0.0f);
        resetGainFir(firTaps, previousFirTaps, firCrossfadePos, hopSize);
    }

    // One hop; hop holds hopSize samples.
    void analyseHop(std::span<const float> hop) noexcept
    {
        // 2, 3: input window, spectrum, pitch.
        spectrum.processHop(hop);
        pitch.advanceHop(fastPower);
        // 4 to 14 rest: their gains stay 1.0.
        // 15: removed level.
        removedDb = removedMeter.measure(netGain);
        // 16, 17 rest: no shelf built, no roll-off, the band gate did not run.
        // 18: total gain.
        refreshGainCombinationConfig(config, settings);
        TotalGainInputs inputs;
        inputs.binHz = binHz;
        inputs.netGain = netGain;
        inputs.howlGain = howlGain;
        inputs.reducerGain = reducerGain;
        inputs.hfEventGain = hfEventGain;
        inputs.bandHistoryGain = bandHistoryGain;
        combineTotalGain(inputs, config, totalGain);
        // 20: final gain (the shelf vector is still empty).
        combineFinalGain(totalGain, {}, finalGain);
        // 22: switch crossfade.
        applySwitchCrossfade(finalGain, heldFinalGain, finalGainCrossfadeSeconds, hopSeconds);
        // 24: output.
        designGainFir(designer, finalGain, firTaps, previousFirTaps, firCrossfadePos);
        if (advanceHopCount(hopCount))
            ++decayCurveRefreshes;
    }

    double sampleRate = 0.0;
    int fftSize = 0;
    int hopSize = 0;
    int numBins = 0;
    float hopSeconds = 0.0f;
    float binHz = 0.0f;
    EngineSettings settings = defaultEngineSettings;

    SpectrumAnalysis spectrum;
    PitchEstimator pitch;
    BandGrid bandGrid;
    RemovedLevelMeter removedMeter;
    MinimumPhaseDesigner designer;
    GainCombinationConfig config;

    std::vector<float> fastPower, netGain, howlGain, reducerGain, hfEventGain, bandHistoryGain;
    std::vector<float> totalGain, finalGain, heldFinalGain;
    float finalGainCrossfadeSeconds = 0.0f;
    std::vector<float> firTaps, previousFirTaps;
    int firCrossfadePos = 0;
    float removedDb = 0.0f;
    int hopCount = 0;
    int decayCurveRefreshes = 0;
};
} // namespace quillane
