#include "engine/VoiceEngine.h"

#include "engine/LoopNotchConfigRefresh.h"
#include "engine/SettingsPush.h"
#include "engine/SoftLimiter.h"

#include <algorithm>
#include <array>
#include <cstdint>

// The sample-domain path of one block: the loop-notch analysers watch the
// input, the hop scheduler filters it (per-hop analysis, gain filter, Riz
// Ivazov stage), the proven loop notches cut the result, and the soft limiter
// bends the peaks. In place on the caller's buffers.

namespace quillane
{
namespace
{
// The analysers see the mono mix of two distinct channels in pieces of this
// many samples, mixed into a buffer on the stack.
constexpr int mixPieceLength = 256;

void feedAnalyser(LoopNotchAnalyser& analyser, const float* ch0, const float* ch1, int count, bool distinct,
                  float activity) noexcept
{
    if (! distinct)
    {
        analyser.analyse(ch0, count, activity);
        return;
    }
    std::array<float, mixPieceLength> mix;
    for (int start = 0; start < count; start += mixPieceLength)
    {
        const int n = std::min(mixPieceLength, count - start);
        for (int i = 0; i < n; ++i)
            mix[i] = (ch0[start + i] + ch1[start + i]) * 0.5f;
        analyser.analyse(mix.data(), n, activity);
    }
}
} // namespace

void VoiceEngine::processChunk(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept
{
    if (ch0 == nullptr || count <= 0)
        return;
    const bool distinct = ch1 != nullptr && ! channelsIdentical;

    // Where the hop grid stands, and the hops analysed in this chunk: the
    // frequency shifter cuts its pieces along them.
    const int hopFillAtEntry = hopFill;
    sceneHopCount = 0;
    refreshBandShifterConfig(bandShifterConfig, settings);
    bandShifter.refresh(bandShifterConfig, sampleRate);

    const int lookahead = lookaheadLength(settings, hopSize, isLookaheadChild);
    if (lookahead > 0 && lookaheadEngine != nullptr)
    {
        runLookaheadPath(ch0, count, ch1, channelsIdentical, lookahead);
    }
    else
    {
        lookaheadDelay.setLength(0);
        bool ran1 = false;
        bool ran2 = false;
        runLoopNotchAnalysers(ch0, count, ch1, distinct, ran1, ran2);
        scheduleHops(ch0, count, ch1, channelsIdentical);
        float* second = distinct ? ch1 : nullptr;
        if (ran1)
            loopNotch1.applyNotches(ch0, second, count);
        if (ran2)
            loopNotch2.applyNotches(ch0, second, count);
        if (channelsIdentical && ch1 != nullptr && (ran1 || ran2))
            std::copy_n(ch0, count, ch1);
    }

    runDormantChunkStages(ch0, count, ch1, channelsIdentical, hopFillAtEntry);

    if (settings.softLimiterOn != 0)
    {
        applySoftLimiter(ch0, count);
        if (ch1 != nullptr)
            applySoftLimiter(ch1, count);
    }
}

void VoiceEngine::runLookaheadPath(float* ch0, int count, float* ch1, bool channelsIdentical, int length) noexcept
{
    VoiceEngine& child = *lookaheadEngine;
    copyChildEngineSettings(child.settings, child.baseSettings, child.fullyOff, child.sceneBlend, settings);
    // A new length starts both engines afresh (the full reset resets the child).
    if (length != lookaheadDelay.length())
    {
        reset();
        lookaheadDelay.setLength(length);
    }

    // Per piece up to the main engine's next hop boundary: the child analyses
    // the undelayed mono signal, the main engine filters the delayed one.
    const bool distinct = ch1 != nullptr && ! channelsIdentical;
    for (int start = 0; start < count;)
    {
        const int n = std::min(hopSize - hopFill, count - start);
        float* piece0 = ch0 + start;
        float* piece1 = ch1 != nullptr ? ch1 + start : nullptr;
        // What the child's scheduleHops does: collect and analyse, write nothing.
        child.scheduleChildAnalysis(lookaheadDelay.monoMix(piece0, piece1, n, distinct), n, nullptr, false);
        lookaheadDelay.delay(piece0, piece1, n);
        scheduleHops(piece0, n, piece1, false);
        start += n;
    }
}

void VoiceEngine::runLoopNotchAnalysers(const float* ch0, int count, const float* ch1, bool distinct, bool& ran1,
                                        bool& ran2) noexcept
{
    const bool allowed = settings.engineActive > 0.0f && ! isLookaheadChild && settings.analysisOnly == 0;
    const bool on1 = allowed && settings.loopNotchOn != 0;
    const bool on2 = allowed && settings.loopNotch2On != 0;
    if (! on1 && ! on2)
        return;

    const float allow = allowFactor(0.0f);
    const float activity = std::max(allow, feedbackReducer.armLevel);

    if (on1)
    {
        refreshFirstLoopNotchConfig(loopNotch1.config, settings);
        refreshLoopNotchRange(loopNotch1, settings.loopMinHz, settings.loopMaxHz);
        const bool proven = loopNotch1.proofFlag != 0;
        loopNotch1.proofFlag = 0;
        if (proven && settings.loopSignalsCanceller != 0)
            loopArmRequest = 1;
        feedAnalyser(loopNotch1, ch0, ch1, count, distinct, activity);
        ran1 = true;
    }
    if (on2)
    {
        refreshSecondLoopNotchConfig(loopNotch2.config, settings);
        refreshLoopNotchRange(loopNotch2, settings.loop2MinHz, settings.loop2MaxHz);
        loopNotch2.proofFlag = 0;
        float activity2 = activity;
        if (settings.loop2ArmedActivity > 0.5f)
            activity2 = armTimer > 0.0f ? 1.0f : allow;
        feedAnalyser(loopNotch2, ch0, ch1, count, distinct, activity2);
        ran2 = true;
    }
}

void VoiceEngine::runDormantChunkStages(float* ch0, int count, float* ch1, bool channelsIdentical,
                                        int hopFillAtEntry) noexcept
{
    if (isLookaheadChild || settings.analysisOnly != 0)
        return;
    // The bank takes over the ring detector's residual and ring-out cuts as
    // narrow notches; it leaves the samples alone while it is off.
    refreshNotchBankConfig(notchBankConfig, settings);
    if (NotchBank::isOn(notchBankConfig))
    {
        const auto& bins = ringDetector.bins;
        const NotchBankCandidates candidates { bins.residualDepth.data(), bins.howlHz.data(), bins.ringoutDepth.data(),
                                               bins.ringoutHz.data(), ringDetector.maxRingoutDepth,
                                               ringDetector.numBins };
        notchBank.processChunk(ch0, ch1, count, sampleRate, notchBankConfig, candidates);
    }
    if (bandShifterConfig.shiftHz != 0.0f)
        bandShifter.processChunk(ch0, count, bandShifterConfig, ringDetector.ringingDepthMax);
    // The shifter also runs while its wet level fades out; it decides that itself.
    refreshFrequencyShifterConfig(frequencyShifterConfig, settings);
    const FrequencyShifterHops hops { hopSize, hopFillAtEntry, sceneHoldLog.data(),
                                      std::min(sceneHopCount, FrequencyShifter::holdLogCapacity) };
    frequencyShifter.processChunk(ch0, ch1, count, channelsIdentical, frequencyShifterConfig, hops);
}
} // namespace quillane
