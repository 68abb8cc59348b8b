#include "engine/VoiceEngine.h"

#include "engine/SettingsPush.h"
#include "engine/SoftLimiter.h"
#include "feedback/LoopNotchSettings.h"

#include <algorithm>
#include <array>
#include <cstdint>

// The sample-domain path of one block: the loop-notch analysers watch the
// input, the hop scheduler filters it (per-hop analysis, gain filter, Riz
// Ivazov stage), the proven loop notches cut the result, and the soft limiter
// bends the peaks. In place on the caller's buffers.
//
// While an analyser runs, the chunk is cut where its notch coefficients may
// change (loopNotchPieceLength), and each piece is analysed, filtered and
// notched before the next: the notches then cut every sample with the same
// coefficients whatever the host's block size.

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
        runLoopNotchPath(ch0, count, ch1, channelsIdentical);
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

void VoiceEngine::runLoopNotchPath(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept
{
    const bool allowed = settings.engineActive > 0.0f && ! isLookaheadChild && settings.analysisOnly == 0;
    const bool on1 = allowed && settings.loopNotchOn != 0;
    const bool on2 = allowed && settings.loopNotch2On != 0;
    if (! on1 && ! on2)
    {
        scheduleHops(ch0, count, ch1, channelsIdentical);
        return;
    }

    // Once per chunk: the configurations, the proof flags raised during an
    // earlier chunk, and the activity every piece is analysed with.
    const float allow = allowFactor(0.0f);
    const float activity = std::max(allow, feedbackReducer.armLevel);
    float activity2 = activity;
    if (on1)
    {
        refreshLoopNotchConfig(loopNotch1, settings);
        if (loopNotch1.takeProofFlag() && settings.loopSignalsCanceller != 0)
            loopArmRequest = 1;
    }
    if (on2)
    {
        refreshLoopNotch2Config(loopNotch2, settings);
        loopNotch2.takeProofFlag();
        if (settings.loop2ArmedActivity > 0.5f)
            activity2 = armTimer > 0.0f ? 1.0f : allow;
    }

    const bool distinct = ch1 != nullptr && ! channelsIdentical;
    const LoopNotchAnalyser* const first = on1 ? &loopNotch1 : nullptr;
    const LoopNotchAnalyser* const second = on2 ? &loopNotch2 : nullptr;
    for (int start = 0; start < count;)
    {
        const int n = std::max(1, static_cast<int>(loopNotchPieceLength(count - start, first, second)));
        float* piece0 = ch0 + start;
        float* piece1 = ch1 != nullptr ? ch1 + start : nullptr;
        if (on1)
            feedAnalyser(loopNotch1, piece0, piece1, n, distinct, activity);
        if (on2)
            feedAnalyser(loopNotch2, piece0, piece1, n, distinct, activity2);
        scheduleHops(piece0, n, piece1, channelsIdentical);
        float* const notched1 = distinct ? piece1 : nullptr;
        if (on1)
            loopNotch1.applyNotches(piece0, notched1, n);
        if (on2)
            loopNotch2.applyNotches(piece0, notched1, n);
        if (channelsIdentical && piece1 != nullptr)
            std::copy_n(piece0, n, piece1);
        start += n;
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
