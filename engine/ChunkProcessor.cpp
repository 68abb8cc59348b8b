#include "engine/VoiceEngine.h"

#include "engine/LoopNotchConfigRefresh.h"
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
    bandShifter.refresh(settings, sampleRate);

    int64_t lookaheadHops = 0;
    if (! isLookaheadChild && settings.lookaheadHops >= 1)
    {
        const int64_t wanted = static_cast<int64_t>(settings.lookaheadHops) + settings.lookaheadExtraHops;
        lookaheadHops = std::min<int64_t>(48, 2 * std::max<int64_t>(0, wanted));
    }
    if (lookaheadHops > 0 && lookaheadEngine != nullptr)
    {
        runLookaheadPath(ch0, count, ch1, channelsIdentical);
    }
    else
    {
        lookaheadRingLength = 0;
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
    if (settings.notchBankMinQ > 0.0f && (settings.ringNotchSource > 0.0f || settings.notchBankAlt != 0))
        notchBank.process(settings, ch0, ch1, count);
    if (settings.bandShiftHz != 0.0f)
        bandShifter.process(ch0, count);
    // The shifter also runs while its wet level fades out; it decides that itself.
    frequencyShifter.processChunk(ch0, ch1, count, channelsIdentical, settings, hopFillAtEntry);
}
} // namespace quillane
