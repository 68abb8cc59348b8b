/*
 * Checks how the gains of separate stages are multiplied into one gain per bin, and how that gain
 * is shaped and faded. combineTotalGain folds the stages into a total, and combineFinalGain
 * applies a last curve to it. One test rebuilds the product factor by factor and another compares
 * it bit for bit with a plain loop, so the order of multiplication is part of what is fixed here.
 * Further tests cover the high-band roll-off, the crossfade from a held snapshot and the hop
 * counter that makes periodic work due.
 */
#include "analysis/GainCombination.h"

#include "analysis/HopCounter.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
constexpr int bins = 513;
constexpr float binHz48k = 48000.0f / 1024.0f;

std::vector<float> randomGains(unsigned seed, float low = 0.05f, float high = 1.0f)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> gain(low, high);
    std::vector<float> v(bins);
    for (auto& g : v)
        g = gain(generator);
    return v;
}

TEST(GainCombination, StagesAtRestGiveUnityWhetherEmptyOrOnes)
{
    const std::vector<float> ones(bins, 1.0f);
    GainCombinationConfig config;
    refreshGainCombinationConfig(config, defaultEngineSettings);
    EXPECT_EQ(config.finalGainMix, 1.0f);
    EXPECT_FALSE(config.bandHistoryOn);
    // Switched on so that the history gain takes part, as ones in the first input and as an empty
    // span in the second.
    config.bandHistoryOn = true;

    TotalGainInputs asOnes;
    asOnes.binHz = binHz48k;
    asOnes.netGain = asOnes.bandGateCurve = asOnes.howlGain = asOnes.reducerGain = asOnes.hfEventGain = asOnes.bandHistoryGain = ones;
    asOnes.bandGateRan = true;
    TotalGainInputs asEmpty;
    asEmpty.binHz = binHz48k;

    for (const auto* inputs : { &asOnes, &asEmpty })
    {
        std::vector<float> totalGain(bins, -1.0f), finalGain(bins, -1.0f);
        // The probe starts after the output vectors exist, so it counts only the two combine
        // calls. The outputs start at -1, which exposes a bin that was never written.
        AllocationProbe probe;
        combineTotalGain(*inputs, config, totalGain);
        combineFinalGain(totalGain, {}, finalGain);
        EXPECT_EQ(probe.allocations(), 0);
        for (int k = 0; k < bins; ++k)
        {
            ASSERT_EQ(totalGain[k], 1.0f) << k;
            ASSERT_EQ(finalGain[k], 1.0f) << k;
        }
    }
}

TEST(GainCombination, TotalGainMultipliesTheStagesInOrder)
{
    const auto net = randomGains(1), gate = randomGains(2), howl = randomGains(3), reducer = randomGains(4),
               hfEvent = randomGains(5), history = randomGains(6), shelf = randomGains(7, 0.5f, 1.0f);
    const float duck = 0.8f;

    struct Case
    {
        float mix;
        bool gateRan;
        bool historyOn;
    };
    // The mix blends the voice gain with unity: at 0.25 a voice gain of 0.4 gives 1 - 0.25 + 0.25
    // * 0.4 = 0.85. At 0 the net gain and the gate drop out, but the later stages still apply.
    for (const auto& c : { Case { 1.0f, true, true }, Case { 1.0f, false, false }, Case { 0.25f, true, false }, Case { 0.0f, false, true } })
    {
        SCOPED_TRACE(testing::Message() << "mix " << c.mix << " gate " << c.gateRan << " history " << c.historyOn);
        TotalGainInputs inputs;
        inputs.binHz = binHz48k;
        inputs.netGain = net;
        inputs.bandGateCurve = gate;
        inputs.bandGateRan = c.gateRan;
        inputs.howlGain = howl;
        inputs.reducerGain = reducer;
        inputs.duckAgcGain = duck;
        inputs.hfEventGain = hfEvent;
        inputs.bandHistoryGain = history;
        const GainCombinationConfig config { c.mix, c.historyOn };

        std::vector<float> totalGain(bins), finalGain(bins);
        combineTotalGain(inputs, config, totalGain);
        combineFinalGain(totalGain, shelf, finalGain);
        for (int k = 0; k < bins; ++k)
        {
            // Each factor in place, in this order; the band gate and the band
            // history only when they take part.
            const float voice = c.gateRan ? net[k] * gate[k] : net[k];
            // Float products depend on their order in the last bit, so the exact comparison below
            // holds only while this sequence matches combineTotalGain.
            float expected = 1.0f * (1.0f - c.mix + c.mix * voice);
            expected *= howl[k];
            expected *= reducer[k];
            expected *= duck;
            expected *= hfEvent[k];
            if (c.historyOn)
                expected *= history[k];
            ASSERT_EQ(totalGain[k], expected) << k;
            ASSERT_EQ(finalGain[k], expected * shelf[k]) << k;
        }
        if (c.mix == 1.0f && !c.gateRan)
        {
            // With the mix at 1 the voice term is the net gain itself.
            TotalGainInputs netOnly;
            // The other inputs keep their defaults and must act as unity, since the result has to
            // equal the net gain exactly. Only the second case gets here, with the band history
            // off.
            netOnly.binHz = binHz48k;
            netOnly.netGain = net;
            combineTotalGain(netOnly, config, totalGain);
            EXPECT_EQ(totalGain, net);
        }
    }
}

// The per-bin loop the factor passes replaced, tests and all.
void plainTotalGain(const TotalGainInputs& in, const GainCombinationConfig& config, std::vector<float>& total)
{
    // An empty span becomes a null pointer, which the loop reads as a stage that takes no part.
    const auto at = [](std::span<const float> s) { return s.empty() ? nullptr : s.data(); };
    const float* net = at(in.netGain);
    const float* gate = in.bandGateRan ? at(in.bandGateCurve) : nullptr;
    const float* history = config.bandHistoryOn ? at(in.bandHistoryGain) : nullptr;
    // The total is multiplied in place, so it must already hold the roll-off on entry. Each span
    // in use needs at least as many elements as the total.
    for (std::size_t k = 0; k < total.size(); ++k)
    {
        float voice = net != nullptr ? net[k] : 1.0f;
        if (gate != nullptr)
            voice = voice * gate[k];
        float g = total[k] * ((1.0f - config.finalGainMix) + config.finalGainMix * voice);
        for (const float* f : { at(in.howlGain), at(in.reducerGain) })
            if (f != nullptr)
                g = g * f[k];
        g = g * in.duckAgcGain;
        for (const float* f : { at(in.hfEventGain), history })
            if (f != nullptr)
                g = g * f[k];
        total[k] = g;
    }
}

TEST(GainCombination, TotalGainIsThePlainLoopBitForBitWithAwkwardValues)
{
    // Zeros, a subnormal, NaN and infinities among the gains, and every
    // combination of stages at rest.
    auto awkward = [](unsigned seed) {
        auto v = randomGains(seed, 0.0f, 1.2f);
        const float edges[] = { 0.0f, -0.0f, 1e-40f, std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(), 1.0f };
        // The offsets keep the edge values of the six stages in different bins, so each one meets
        // ordinary gains from the others. Seed 11 puts 0 in bin 407 and NaN in bin (407 + 183) %
        // 513 = 77.
        for (std::size_t i = 0; i < std::size(edges); ++i)
            v[(seed * 37 + i * 61) % v.size()] = edges[i];
        return v;
    };
    const auto net = awkward(11), gate = awkward(12), howl = awkward(13), reducer = awkward(14), hfEvent = awkward(15),
               history = awkward(16);
    // Each of the six bits hands one stage its gains or an empty span: 5 has bits 0 and 2 set, so
    // only the net and howl gains are present.
    for (int stages = 0; stages < 64; ++stages)
    {
        SCOPED_TRACE(testing::Message() << "stages " << stages);
        const auto use = [stages](int bit, const std::vector<float>& v) {
            return (stages >> bit) & 1 ? std::span<const float>(v) : std::span<const float>();
        };
        TotalGainInputs inputs;
        inputs.binHz = binHz48k;
        inputs.highBandRolloffDb = 6.0f;
        inputs.highBandCornerBin = 300;
        inputs.netGain = use(0, net);
        inputs.bandGateCurve = use(1, gate);
        // The gate flag and the history switch stay on throughout, so an empty span alone has to
        // take those stages out.
        inputs.bandGateRan = true;
        inputs.howlGain = use(2, howl);
        inputs.reducerGain = use(3, reducer);
        inputs.duckAgcGain = stages % 3 == 0 ? 0.7f : 1.0f;
        inputs.hfEventGain = use(4, hfEvent);
        inputs.bandHistoryGain = use(5, history);
        const GainCombinationConfig config { stages % 5 == 0 ? 1.0f : 0.6f, true };
        std::vector<float> totalGain(bins), plain(bins);
        combineTotalGain(inputs, config, totalGain);
        // The roll-off must be written first, because plain starts as zeros and the loop only
        // multiplies. Both sides share this function, so its curve is checked in the next test
        // instead.
        highBandRolloff(plain, inputs.highBandRolloffDb, inputs.highBandCornerBin, inputs.binHz);
        plainTotalGain(inputs, config, plain);
        // Comparing bits tells -0 from +0, which a float comparison would not. Two NaNs count as
        // equal whatever their payloads.
        for (int k = 0; k < bins; ++k)
            if (!(std::isnan(totalGain[k]) && std::isnan(plain[k])))
                ASSERT_EQ(std::bit_cast<std::uint32_t>(totalGain[k]), std::bit_cast<std::uint32_t>(plain[k])) << k;
    }
}

struct RolloffCase
{
    float depthDb;
    int cornerBin;
};

TEST(GainCombination, HighBandRolloffReachesItsDepthTwoKilohertzAboveTheCorner)
{
    // The attenuation in dB grows linearly over 42.67 bins: with 12 dB and corner 405, bin 421 is
    // 16 bins up and loses 12 * 16 / 42.67 = 4.5 dB. Corner 500 leaves only 12 bins, so the full
    // depth is never reached; corner 600 lies past the last bin and changes nothing. With corner
    // -5, bin 0 is already 5 bins into the slope. Depths up to 0.01 dB give exact unity.
    const RolloffCase cases[] = { { 12.0f, 405 }, { 6.0f, 100 }, { 12.0f, 500 }, { 12.0f, 600 }, { 12.0f, -5 }, { 0.01f, 200 }, { 0.0f, 200 } };
    const float binsPer2k = 2000.0f / binHz48k; // 42.67
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.depthDb << " dB at bin " << c.cornerBin);
        std::vector<float> gain(bins, -1.0f);
        highBandRolloff(gain, c.depthDb, c.cornerBin, binHz48k);
        for (int k = 0; k < bins; ++k)
        {
            const float dB = 20.0f * std::log10(gain[k]);
            if (c.depthDb <= 0.01f || k <= c.cornerBin)
            {
                ASSERT_EQ(gain[k], 1.0f) << k;
            }
            else if (static_cast<float>(k - c.cornerBin) >= binsPer2k)
            {
                ASSERT_NEAR(dB, -c.depthDb, 1e-4f) << k;
            }
            else
            {
                ASSERT_NEAR(dB, -c.depthDb * static_cast<float>(k - c.cornerBin) / binsPer2k, 1e-4f) << k;
                ASSERT_LT(gain[k], k > 0 ? gain[k - 1] : 1.0f) << k;
            }
        }
    }
}

TEST(GainCombination, SwitchCrossfadeStartsAtTheSnapshotAndLastsEightyMilliseconds)
{
    struct Case
    {
        double rate;
        int hopSize;
        int expectedHops;
    };
    // The count is 80 ms divided by the hop, rounded up: 11 samples at 8 kHz last 1.375 ms, and 80
    // / 1.375 = 58.2 gives 59 hops.
    for (const auto& c : { Case { 48000.0, 64, 60 }, Case { 44100.0, 59, 60 }, Case { 96000.0, 128, 60 }, Case { 8000.0, 11, 59 } })
    {
        SCOPED_TRACE(c.rate);
        const auto hopSeconds = static_cast<float>(c.hopSize / c.rate);
        const auto held = randomGains(8);
        const auto fresh = randomGains(9);
        std::vector<float> snapshot(bins, 0.0f);
        float remaining = 0.0f;
        startSwitchCrossfade(held, snapshot, remaining);
        EXPECT_EQ(snapshot, held);
        EXPECT_EQ(remaining, switchCrossfadeSeconds);

        int hops = 0;
        float lastWeight = 1.0f;
        // 200 hops run well past the end of the fade, so the later ones show that the fresh gains
        // pass through untouched.
        for (int hop = 0; hop < 200; ++hop)
        {
            std::vector<float> finalGain = fresh;
            const float before = remaining;
            applySwitchCrossfade(finalGain, snapshot, remaining, hopSeconds);
            if (!(before > 0.0f))
            {
                ASSERT_EQ(finalGain, fresh) << "no crossfade once the time is out";
                continue;
            }
            ++hops;
            // Exact equality is more than the weight formula promises, since fresh + 1 * (held -
            // fresh) can round away from held.
            if (hop == 0)
            {
                ASSERT_EQ(finalGain, held) << "the first hop outputs the snapshot exactly";
            }
            // The weight uses the time left before this hop's decrement, so it starts at 1. Half
            // the time left gives 0.25 * 2 = 0.5, and the last of 60 hops about 0.0008.
            const float a = before / switchCrossfadeSeconds;
            lastWeight = a * a * (3.0f - 2.0f * a);
            ASSERT_NEAR(finalGain[10], fresh[10] + lastWeight * (held[10] - fresh[10]), 1e-6f);
        }
        EXPECT_EQ(hops, c.expectedHops);
        EXPECT_LT(lastWeight, 0.01f);
        EXPECT_LE(remaining, 0.0f);
    }
}

TEST(GainCombination, DecayCurveIsDueEverySixteenHopsAcrossTheWrap)
{
    int hopCount = 0;
    std::vector<int> due;
    for (int hop = 1; hop <= 50; ++hop)
        if (advanceHopCount(hopCount))
            due.push_back(hop);
    EXPECT_EQ(due, (std::vector<int> { 16, 32, 48 }));

    // Starting 20 below the wrap lets the 80 hops cross it and run on, so an interval that the
    // wrap shortened or stretched would show up as a distance other than 16.
    hopCount = hopCounterWrap - 20;
    int last = -1;
    for (int hop = 0; hop < 80; ++hop)
    {
        if (advanceHopCount(hopCount))
        {
            if (last >= 0)
            {
                ASSERT_EQ(hop - last, 16);
            }
            last = hop;
        }
        ASSERT_GT(hopCount, 0);
    }
}
} // namespace
} // namespace quillane
