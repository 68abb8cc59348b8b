#include "engine/VoiceEngine.h"

#include "engine/GainFir.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The zero-latency join of the sample and spectral domains: inputs are
// collected into hops for the per-hop analysis while every sample is filtered
// at once through the current gain filter; after each new design the output
// moves linearly from the old filter to the new one over the next hop.

namespace quillane
{
namespace
{
// Crossfade of current c and previous p at weight s of the current filter.
// Written as c + (1 - s)(p - c): equal filters give c exactly and the last
// sample of a fade (s = 1) gives c exactly, so a filter at rest is bit-exact.
inline float crossfade(float s, float c, float p) noexcept
{
    return c + (1.0f - s) * (p - c);
}

inline void addTail(float* out, const float* tail, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        out[i] += tail[i];
}
} // namespace

void VoiceEngine::scheduleHops(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept
{
    if (count <= 0 || ch0 == nullptr || hopBuffer.empty())
        return;
    if (isLookaheadChild)
        scheduleChildAnalysis(ch0, count, ch1, channelsIdentical);
    else if (settings.useMinPhaseFir == 1)
        scheduleGainFilter(ch0, count, ch1, channelsIdentical);
    else
    {
        // The filter's history is not kept here: its tails start afresh.
        gainFilterTail.historyBroken();
        scheduleOverlapAdd(ch0, count, ch1, channelsIdentical);
    }
}

void VoiceEngine::completeHop() noexcept
{
    hopFill = 0;
    ++hopsAnalysed;
    gainFilterTail.hopEnded();
    analyseHop();
}

void VoiceEngine::scheduleGainFilter(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept
{
    const bool distinct = ch1 != nullptr && ! channelsIdentical;
    const bool copy = ch1 != nullptr && channelsIdentical;
    const bool rustleOn = settings.rustleAmount > 0.0f && settings.analysisOnly == 0;
    const int length = firLength;
    // At the highest rates only the head of each filter runs in direct form
    // here; the rest comes from the tail computed once per hop.
    const bool withTail = gainFilterTail.isActive();
    const int direct = withTail ? gainFilterTail.headLength() : length;
    const int skip = length - direct;
    const auto capacity = static_cast<int>(firHistory[0].size());

    for (int start = 0; start < count;)
    {
        const int k = std::min(hopSize - hopFill, count - start);

        // The history keeps its last length - 1 inputs in front of the piece;
        // it moves back to the front of its buffer only when full.
        if (firHistoryStart + length - 1 + k > capacity)
        {
            for (auto& history : firHistory)
                std::memmove(history.data(), history.data() + firHistoryStart, sizeof(float) * (length - 1));
            firHistoryStart = 0;
        }
        float* history0 = firHistory[0].data() + firHistoryStart;
        float* history1 = firHistory[1].data() + firHistoryStart;
        std::copy_n(ch0 + start, k, history0 + length - 1);
        if (ch1 != nullptr)
            std::copy_n(ch1 + start, k, history1 + length - 1);

        float* current0 = firOutput[0].data();
        float* previous0 = firOutput[1].data();
        float* current1 = firOutput[2].data();
        float* previous1 = firOutput[3].data();
        const bool fading = firCrossfadePos < hopSize;
        const float* taps = firTaps.data() + skip;
        const float* previousTaps = previousFirTaps.data() + skip;
        if (fading)
        {
            firBlockPair(taps, previousTaps, history0 + skip, direct, current0, previous0, k);
            if (distinct)
                firBlockPair(taps, previousTaps, history1 + skip, direct, current1, previous1, k);
        }
        else
        {
            firBlock(taps, history0 + skip, direct, current0, k);
            if (distinct)
                firBlock(taps, history1 + skip, direct, current1, k);
        }
        if (withTail)
        {
            gainFilterTail.ensureTails(history0, history1, hopFill, fading, distinct);
            addTail(current0, gainFilterTail.tail(0, false) + hopFill, k);
            if (fading)
                addTail(previous0, gainFilterTail.tail(0, true) + hopFill, k);
            if (distinct)
            {
                addTail(current1, gainFilterTail.tail(1, false) + hopFill, k);
                if (fading)
                    addTail(previous1, gainFilterTail.tail(1, true) + hopFill, k);
            }
        }

        float* out0 = ch0 + start;
        float* out1 = ch1 != nullptr ? ch1 + start : nullptr;
        float* hop = hopBuffer.data() + hopFill;
        const float* dry0 = history0 + length - 1;
        const float* dry1 = history1 + length - 1;
        int fadePos = firCrossfadePos;
        const auto hopLength = static_cast<float>(hopSize);
        for (int i = 0; i < k; ++i)
        {
            if (fadePos < hopSize)
            {
                const float s = static_cast<float>(fadePos + 1) / hopLength;
                out0[i] = crossfade(s, current0[i], previous0[i]);
                if (distinct)
                    out1[i] = crossfade(s, current1[i], previous1[i]);
                ++fadePos;
            }
            else
            {
                out0[i] = current0[i];
                if (distinct)
                    out1[i] = current1[i];
            }
            if (copy)
                out1[i] = out0[i];
            hop[i] = distinct ? (dry0[i] + dry1[i]) * 0.5f : dry0[i];
        }
        firCrossfadePos = fadePos;

        // The Riz Ivazov filter on the filtered piece, then the tone filter
        // driven by the piece's dry samples.
        if (rustleOn)
            rustleRemover.processPiece(out0, out1, hop, k, settings.rustleAmount);

        firHistoryStart += k;
        hopFill += k;
        start += k;
        if (hopFill == hopSize)
            completeHop();
    }
}

void VoiceEngine::scheduleOverlapAdd(float* ch0, int count, float* ch1, bool channelsIdentical) noexcept
{
    // Each sample goes into the hop being collected and the output is taken
    // from the hop the analysis resynthesised before, at the same position.
    for (int start = 0; start < count;)
    {
        const int k = std::min(hopSize - hopFill, count - start);
        OverlapAddSynthesis::exchangePiece(ch0 + start, ch1 != nullptr ? ch1 + start : nullptr, channelsIdentical, k,
                                           hopFill, hopBuffer.data(), stftOutput.data());
        hopFill += k;
        start += k;
        if (hopFill == hopSize)
            completeHop();
    }
}

void VoiceEngine::scheduleChildAnalysis(const float* ch0, int count, const float* ch1, bool channelsIdentical) noexcept
{
    // A look-ahead child only analyses: it collects hops and writes nothing.
    const bool distinct = ch1 != nullptr && ! channelsIdentical;
    for (int i = 0; i < count; ++i)
    {
        hopBuffer[hopFill] = distinct ? (ch0[i] + ch1[i]) * 0.5f : ch0[i];
        if (++hopFill == hopSize)
            completeHop();
    }
}
} // namespace quillane
