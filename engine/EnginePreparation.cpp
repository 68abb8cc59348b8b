#include "engine/VoiceEngine.h"

#include "engine/AnalysisWindows.h"
#include "dsp/ConstantTables.h"
#include "engine/SettingsPush.h"

#include <algorithm>
#include <cmath>

// Preparation for one sample rate: the only place where an engine sizes
// anything. Every vector is reassigned with its starting value in every
// element; storage that is already large enough is kept, and so is a plan of
// unchanged size, so preparing again at the same rate allocates nothing (the
// processor relies on that when it re-prepares on the audio thread).

namespace quillane
{
namespace
{
template <typename T>
void fill(std::vector<T>& vector, int count, T value)
{
    vector.assign(static_cast<std::size_t>(std::max(0, count)), value);
}

// Seconds of a feedback canceller: its own setting, or 170 ms.
float cancellerSeconds(const EngineSettings& settings) noexcept
{
    return settings.afcInlineLengthMs > 0.0f ? settings.afcInlineLengthMs / 1000.0f : 0.17f;
}
} // namespace

void VoiceEngine::prepare(double requestedRate)
{
    const double rate = supportedSampleRate(requestedRate);
    prepareFrame(rate);
    ensureFftPlan(analysisPlan, fftOrderFor(fftSize));

    loopNotch1.prepare(sampleRate);
    loopNotch2.prepare(sampleRate);
    // The second analyser keeps its notches away from the first's, and takes
    // its range afresh at the next chunk.
    loopNotch2.setPeer(&loopNotch1);
    loopNotch2.forgetRange();

    prepareGainFilter();
    prepareAnalysis();
    prepareStages();

    primeMaskNetworks(liveNet, refineNet, lookaheadNet, ensembleNet, std::span<float>(netGain),
                      [this](std::span<const float> curve) { designGainFir(curve); });

    if (! isLookaheadChild)
        prepareLookaheadChild();

    const int partitions = std::max(1, static_cast<int>(std::lround(cancellerSeconds(settings) * sampleRate / hopSize)));
    nlmsCanceller.prepare(sampleRate, hopSize, settings.afcInlineLengthMs);
    feedbackCanceller1.prepare(hopSize, partitions, settings.afcDelayPartitions, settings.afcPredictorOrder, sampleRate);
    feedbackCanceller2.prepare(hopSize, partitions, settings.afcDelayPartitions, settings.afcPredictorOrder, sampleRate);
    const int subtractionBlock = std::max(feedbackCanceller1.blockSize(), nlmsCanceller.blockSize());
    fill(nlmsBinWeight, nlmsCanceller.transformSize() / 2 + 1, 0.0f);
    for (auto& copy : micCopies)
        fill(copy, subtractionBlock, 0.0f);
    fill(referenceMix, subtractionBlock, 0.0f);
    fill(totalGain, numBins, 1.0f);
    fill(heldFinalGain, numBins, 1.0f);
    finalGainCrossfadeSeconds = 0.0f;

    prepareAutomix();

    // Flat, and sized here so that the hop that first builds the bell
    // allocates nothing.
    fill(shelfGain, numBins, 1.0f);
    hfShelf.prepare();
    bandGate.prepare(numBins);

    reset();
}

void VoiceEngine::prepareFrame(double rate)
{
    sampleRate = rate;
    fftSize = fftSizeForRate(rate);
    hopSize = hopSizeForRate(rate);
    numBins = fftSize / 2 + 1;
    hopSeconds = static_cast<float>(static_cast<double>(hopSize) / rate);
}

void VoiceEngine::prepareGainFilter()
{
    firLength = fftSize;
    gainDesigner.prepare(fftSize);
    fill(firTaps, firLength, 0.0f);
    fill(previousFirTaps, firLength, 0.0f);
    for (auto& history : firHistory)
        fill(history, 2 * firLength + hopSize, 0.0f);
    firHistoryStart = 0;
    gainFilterTail.prepare(firLength, hopSize,
                           allowGainFilterTail && ! isLookaheadChild && sampleRate >= GainFilterTail::lowestRate);
    for (auto& output : firOutput)
        fill(output, hopSize, 0.0f);
    fill(finalGain, numBins, 1.0f);
}

void VoiceEngine::prepareAnalysis()
{
    spectrumAnalysis.prepare(fftSize, hopSize, sampleRate);
    pitchEstimator.prepare(fftSize, sampleRate);
    // The overlap-add path's window completes the analysis window to a Hann
    // window over the last two hops.
    buildSynthesisWindow(synthesisWindow, spectrumAnalysis.analysisWindow(), fftSize, hopSize);
    overlapAdd.prepare(fftSize, hopSize, synthesisWindow.data());

    fill(hopBuffer, hopSize, 0.0f);
    fill(stftOutput, hopSize, 0.0f);
    for (auto* vector : { &fastPower, &fastPowerSpread, &noiseFloor, &noiseEstimate, &reverbEstimateA,
                          &reverbEstimateB, &suppressionGain, &netGain })
        fill(*vector, numBins, 0.0f);
    // The vectors keep their size from here on, so the view stays valid.
    interferenceView = { spectrumAnalysis.powerSpectrum(), spectrumAnalysis.smoothedPower(), fastPower,
                         fastPowerSpread, noiseFloor, noiseEstimate, reverbEstimateA, reverbEstimateB };
    interference.prepare(sampleRate, fftSize, hopSize);

    removedLevelMeter.prepare(sampleRate, fftSize);
    broadbandFirstBin = removedLevelMeter.broadbandFirstBin();
    broadbandEndBin = removedLevelMeter.broadbandEndBin();

    bandGrid.prepare(sampleRate, fftSize);
    prepareVoicePath();
}

void VoiceEngine::prepareStages()
{
    ringDetector.prepare(sampleRate, fftSize, hopSize);
    feedbackReducer.prepare(static_cast<float>(sampleRate), fftSize, hopSize);
    gapLineDetector.prepare(numBins, sampleRate, fftSize);
    auxiliaryAnalysisStage.prepare(sampleRate, fftSize, hopSize, numBins);
    hfEventAnalyser.prepare(sampleRate, fftSize, hopSize);
    bandHistoryNetwork.prepare(sampleRate, fftSize, hopSize,
                               { constantTables().singleMicWeights(), constantTables().ensembleWeights(),
                                 constantTables().linkedMicWeights() });
    bandDynamicsStage.prepare(sampleRate, fftSize, hopSize, numBins);
    rustleRemover.prepare(sampleRate, fftSize, hopSize, numBins, constantTables().rustleWeights());
    harmonicExcessStage.prepare(sampleRate, numBins);

    fill(howlGain, numBins, 1.0f);
    fill(binMask, numBins, 1.0f);
}

void VoiceEngine::prepareLookaheadChild()
{
    if (lookaheadEngine == nullptr)
        lookaheadEngine = std::make_unique<VoiceEngine>();
    VoiceEngine& child = *lookaheadEngine;
    child.isLookaheadChild = true;
    pushEngineSettings(child, settings);
    child.prepare(sampleRate);

    lookaheadDelay.prepare(hopSize);
    fill(bandHistoryRows, 50 * 32, 1.0f);
}

void VoiceEngine::prepareAutomix()
{
    fill(linkBandMap, numBins, static_cast<uint8_t>(0xFF));
    for (int i = 1; i < numBins - 1; ++i)
    {
        const double f = sampleRate * i / fftSize;
        if (f >= 150.0 && f < 12000.0)
            linkBandMap[i] = static_cast<uint8_t>(std::min(15, static_cast<int>(16.0 * std::log(f / 150.0) / 4.3820267)));
    }
    // Each engine keeps its own copy of the network's weights; a table whose
    // header does not match leaves the copy it held.
    automixNetwork.loadWeights(constantTables().automixWeights());
    automixNetwork.hopSeconds = hopSeconds;
    resetPeerStats(peerStats, automixMeter, hopSeconds);
    automixNetwork.reset();
    fill(linkSideGain, numBins, 1.0f);
}
} // namespace quillane
