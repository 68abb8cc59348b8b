#include "engine/VoiceEngine.h"

#include "engine/AnalysisWindows.h"
#include "engine/ConstantTables.h"
#include "engine/SettingsPush.h"

#include <algorithm>
#include <bit>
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
// Builds a plan only when the size changed; the new plan is complete before
// the old one goes.
void ensurePlan(std::unique_ptr<FftPlan>& plan, int size)
{
    const int order = std::countr_zero(static_cast<unsigned>(size));
    if (plan != nullptr && plan->getOrder() == order)
        return;
    auto fresh = std::make_unique<FftPlan>(order);
    plan = std::move(fresh);
}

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
    ensurePlan(analysisPlan, fftSize);

    loopNotch1.prepare(sampleRate);
    loopNotch2.prepare(sampleRate);
    loopNotch2.peer = &loopNotch1;
    loopNotch2.rangeKey = -1;

    ensurePlan(designPlan, 2 * fftSize);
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
    const int subtractionBlock = std::max(feedbackCanceller1.blockSize, nlmsCanceller.blockSize);
    for (auto& copy : micCopies)
        fill(copy, subtractionBlock, 0.0f);
    fill(referenceMix, subtractionBlock, 0.0f);
    fill(totalGain, numBins, 1.0f);
    fill(heldFinalGain, numBins, 1.0f);
    finalGainCrossfadeSeconds = 0.0f;

    prepareAutomix();

    // The shelf gains are rebuilt by the first hop that needs them.
    shelfGain.clear();
    shelfGain.reserve(static_cast<std::size_t>(numBins));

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
    fill(gainDesignBuffers[0], 4 * fftSize, 0.0f);
    fill(gainDesignBuffers[1], 4 * fftSize, 0.0f);
    fill(firTaps, firLength, 0.0f);
    fill(previousFirTaps, firLength, 0.0f);
    for (auto& history : firHistory)
        fill(history, 2 * firLength + hopSize, 0.0f);
    firHistoryStart = 0;
    for (auto& output : firOutput)
        fill(output, hopSize, 0.0f);
    fill(finalGain, numBins, 1.0f);
    fill(gainDesignBuffers[2], 4 * fftSize + 4, 0.0f);
    buildTailTaper(gainFirTaper, fftSize);

    buildAnalysisWindow(analysisWindow, fftSize, hopSize);
    buildSynthesisWindow(synthesisWindow, analysisWindow, fftSize, hopSize);
}

void VoiceEngine::prepareAnalysis()
{
    for (auto& buffer : analysisBuffers)
        fill(buffer, fftSize, 0.0f);
    fill(spectrum, 2 * fftSize, 0.0f);
    fill(hopBuffer, hopSize, 0.0f);
    fill(stftOutput, hopSize, 0.0f);
    fill(powerSpectrum, numBins, 0.0f);
    fill(noiseFloor, numBins, 0.0f);
    fill(reverbEstimateA, numBins, 0.0f);
    fill(reverbEstimateB, numBins, 0.0f);
    fill(suppressionGain, numBins, 0.0f);
    fill(netGain, numBins, 0.0f);

    // Hop-based delays, windows and one-pole factors exp(-hop / tau).
    const float hs = hopSeconds;
    lateDelayHops = std::max(1, static_cast<int>(std::lroundf(0.04f / hs)));
    const int early = static_cast<int>(std::lroundf(0.012f / hs));
    earlyDelayHops = lateDelayHops <= early ? lateDelayHops - 1 : std::max(1, early);
    fill(powerHistory, (lateDelayHops + 1) * numBins, 0.0f);
    subWindowHops = std::max(1, static_cast<int>(0.1875f / hs));
    coefficient8ms = std::exp(-hs / 0.008f);
    coefficient6ms = std::exp(-hs / 0.006f);
    coefficient20ms = std::exp(-hs / 0.020f);
    coefficient600ms = std::exp(-hs / 0.6f);
    coefficient120ms = std::exp(-hs / 0.12f);
    noiseGrowthPerHop = std::pow(10.0f, (0.5f * hs) / 10.0f);

    // The broadband band of the suppression gain: the first bin strictly
    // above 250 Hz up to 5 kHz, both kept inside the spectrum at low rates.
    const double binHz = sampleRate / fftSize;
    int first = static_cast<int>(std::ceil(250.0 / binHz));
    if (! (first * binHz > 250.0))
        ++first;
    broadbandFirstBin = std::min(first, numBins - 1);
    broadbandEndBin = std::clamp(static_cast<int>(std::ceil(5000.0 / binHz)), broadbandFirstBin + 1, numBins);

    // Room decay estimator: 7 octave bands from 90 Hz to 11.2 kHz, 60
    // log-spaced decay times from 0.15 s to 8 s.
    auto& room = roomDecayEstimator;
    room.binCount = numBins;
    room.hopsPerStep = std::max(1, static_cast<int>(std::lround(sampleRate * 512.0 / 48000.0 / hopSize)));
    room.stepSeconds = static_cast<float>(room.hopsPerStep * hopSize / sampleRate);
    static constexpr float roomEdgeHz[8] = { 90.0f, 180.0f, 355.0f, 710.0f, 1400.0f, 2800.0f, 5600.0f, 11200.0f };
    const auto binHzFloat = static_cast<float>(binHz);
    for (int b = 0; b < 8; ++b)
        room.bandEdges[b] = std::clamp(static_cast<int>(std::ceil(roomEdgeHz[b] / binHzFloat)), 0, numBins);
    for (int i = 0; i < RoomDecayEstimator::numCentres; ++i)
    {
        room.logCentres[i] = static_cast<float>(i) * 3.9765615f / 59.0f - 1.89712f;
        room.centreSeconds[i] = std::exp(room.logCentres[i]);
    }
    room.sampleRate = static_cast<float>(sampleRate);
    fill(binLog2Hz, numBins, 0.0f);
    for (int i = 0; i < numBins; ++i)
        binLog2Hz[i] = std::log2(std::max(20.0f, static_cast<float>(i) * binHzFloat));
    decayBandCentres = { 6.9918532f, 7.9817638f, 8.9716749f, 9.9614429f, 10.951211f, 11.951211f, 12.951211f };
    room.reset(1.0f);

    bandGrid.prepare(sampleRate, fftSize);
    maskFeatures.fill(0.0f);
}

void VoiceEngine::prepareStages()
{
    ringDetector.prepare(sampleRate, fftSize, hopSize, numBins);
    ringDetector.reset();
    feedbackReducer.prepare(sampleRate, fftSize, hopSize, numBins);
    feedbackReducer.reset();
    auxiliaryAnalysisStage.prepare(sampleRate, fftSize, hopSize, numBins);
    hfEventAnalyser.prepare(sampleRate, fftSize, hopSize, numBins);
    hfEventAnalyser.reset();
    bandHistoryNetwork.prepare(sampleRate, fftSize, hopSize, numBins);
    bandDynamicsStage.prepare(sampleRate, fftSize, hopSize, numBins);
    rustleRemover.prepare(sampleRate, fftSize, hopSize, numBins);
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

    for (auto& ring : lookaheadRings)
        fill(ring, 48 * hopSize, 0.0f);
    fill(lookaheadMix, hopSize, 0.0f);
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
    automixNetwork.loadWeights(constantTables().automixWeights());
    automixNetwork.hopSeconds = hopSeconds;
    resetPeerStats(peerStats, hopSeconds);
    automixNetwork.reset();
}
} // namespace quillane
