/*
 * Runs the analyser and its plain counterpart side by side on one synthetic input sequence and
 * compares their decisions, states and gains after each hop. HopSequence carries its random
 * generator, burst and tone from hop to hop, so next is called once per hop, in order, and its
 * result goes to both analysers. State arrays must agree bit for bit, while gains that pass
 * through the vector power law get a small tolerance. That power law is then tested alone against
 * std::pow on each vector target.
 */
#include "PlainHfEventAnalyser.h"
#include "analysis/HfEventAnalyser.h"
#include "analysis/HfEventKernels.h"
#include "../VectorTargetSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
// Unlike ==, this treats NaNs with identical bits as equal and tells 0.0 from -0.0, so states that
// hold NaN can still be compared.
bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A voice-like spectrum with noise per bin; now and then a high-band burst
// that decays (an event and its tail), narrow tones that come and go, a
// voiced pitch, the band-history ratio, and hops that are not finite.
struct HopSequence
{
    HopSequence(double rate, int fft, unsigned seed) : binHz(static_cast<float>(rate / fft)), power(static_cast<std::size_t>(fft / 2 + 1)), ratio(power.size()), random(seed) {}

    HfEventAnalyser::Inputs next(int hop)
    {
        std::normal_distribution<float> jitterDb(0.0f, 2.0f);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        // The burst loses 0.8 dB per hop, its first hop included, so it starts at 34.2 dB and is
        // gone by the 44th hop, long before the next one.
        if (hop % 150 == 20)
            burstDb = 35.0f;
        burstDb = std::max(0.0f, burstDb - 0.8f);
        if (hop % 90 == 0)
        {
            // The tone stays about 20 bins away from both ends of the spectrum. In roughly three
            // of ten draws its level is 0 dB, which leaves 90 hops without a tone.
            toneBin = static_cast<int>(unit(random) * static_cast<float>(power.size() - 40)) + 20;
            toneDb = unit(random) < 0.7f ? 15.0f + 20.0f * unit(random) : 0.0f;
        }
        for (std::size_t k = 0; k < power.size(); ++k)
        {
            const float hz = static_cast<float>(k) * binHz;
            // The highs lie at least 22.5 dB below the lows before jitter: at 10 kHz the level is
            // -70 dB, and a fresh burst lifts it to -35.8 dB.
            float db = hz < 2500.0f ? -40.0f : -60.0f - 0.001f * hz;
            if (hz > 4000.0f)
                db += burstDb;
            db += jitterDb(random);
            power[k] = std::pow(10.0f, db / 10.0f);
            ratio[k] = 0.5f * unit(random);
        }
        if (static_cast<std::size_t>(toneBin) < power.size())
            power[static_cast<std::size_t>(toneBin)] *= std::pow(10.0f, toneDb / 10.0f);
        // The loop above rewrites the whole spectrum, so a zero, NaN or infinity set here lasts
        // one hop in the input. What it leaves behind in the analysers is compared on the hops
        // that follow.
        if (hop % 37 == 5)
            power[static_cast<std::size_t>(hop) % power.size()] = 0.0f;
        if (hop % 211 == 100)
            power[power.size() / 2] = std::numeric_limits<float>::quiet_NaN();
        if (hop % 317 == 200)
            power[power.size() / 3] = std::numeric_limits<float>::infinity();

        HfEventAnalyser::Inputs in;
        in.powerSpectrum = power;
        // Voiced and unvoiced stretches alternate every 60 hops. The configuration below changes
        // every 700 hops, so both kinds of stretch occur under each one.
        in.pitchHz = (hop / 60) % 2 == 0 ? 180.0f + static_cast<float>(hop % 7) : 0.0f;
        in.pitchClarity = in.pitchHz > 0.0f ? 0.8f : 0.1f;
        in.altConfig = static_cast<uint8_t>((hop / 700) % 2);
        // Two linked mics are reported for the last 49 hops of every 1000, and the level is 0 for
        // the last 19 of every 500. Both conditions end within the run, so the return to normal is
        // compared too.
        in.liveLinkedMics = hop % 1000 > 950 ? 2 : 1;
        in.altLevel = hop % 500 > 480 ? 0.0f : 0.6f + 0.4f * static_cast<float>((hop / 100) % 2);
        if ((hop / 250) % 2 == 1)
        {
            in.bandHistoryRatio = ratio;
            if (hop % 53 == 7)
                ratio[ratio.size() / 4] = std::numeric_limits<float>::quiet_NaN();
        }
        return in;
    }

    float binHz;
    // ratio takes its size from power in the constructor, so power must stay declared first.
    std::vector<float> power, ratio;
    std::mt19937 random;
    float burstDb = 0.0f;
    int toneBin = 0;
    float toneDb = 0.0f;
};

// The analyser against its plain form, hop by hop: every decision and every
// state bit for bit; the transient gain and what follows from it within the
// vector power law's rounding.
TEST(HfEventAnalyserSpeed, MatchesThePlainLoopsHopByHop)
{
    struct Geometry
    {
        double rate;
        int fft, hop;
    };
    for (const Geometry g : { Geometry { 48000.0, 1024, 64 }, Geometry { 16000.0, 256, 32 }, Geometry { 96000.0, 2048, 128 },
                              Geometry { 44100.0, 512, 64 } })
    {
        SCOPED_TRACE(g.rate);
        HfEventAnalyser fast;
        plain::PlainHfEventAnalyser plainOne;
        fast.prepare(g.rate, g.fft, g.hop);
        plainOne.prepare(g.rate, g.fft, g.hop);
        HopSequence sequence(g.rate, g.fft, 7u + static_cast<unsigned>(g.fft));
        // These counts start afresh for each geometry, so every one must reach the tail, the held
        // cuts and the persistent peaks by itself. Otherwise the comparison could pass without
        // running those branches.
        int tailHops = 0, cutHops = 0, persistentHops = 0;
        for (int hop = 0; hop < 2400; ++hop)
        {
            const auto in = sequence.next(hop);
            fast.step(in);
            plainOne.step(in);
            ASSERT_EQ(fast.inEvent, plainOne.inEvent) << hop;
            ASSERT_EQ(fast.inTail, plainOne.inTail) << hop;
            ASSERT_EQ(fast.activeHeldCuts, plainOne.activeHeldCuts) << hop;
            ASSERT_TRUE(sameBits(fast.trackerDb, plainOne.trackerDb)) << hop;
            for (std::size_t k = 0; k < fast.hfEventGain.size(); ++k)
            {
                for (const auto& [a, b] : { std::pair { &fast.boxSpectrum, &plainOne.boxSpectrum }, std::pair { &fast.fastSpectrum, &plainOne.fastSpectrum },
                                            std::pair { &fast.slowSpectrum, &plainOne.slowSpectrum }, std::pair { &fast.heldSpectrum, &plainOne.heldSpectrum },
                                            std::pair { &fast.onsetMs, &plainOne.onsetMs }, std::pair { &fast.fastCutDb, &plainOne.fastCutDb },
                                            std::pair { &fast.heldCutDb, &plainOne.heldCutDb }, std::pair { &fast.heldCutAgeSec, &plainOne.heldCutAgeSec },
                                            std::pair { &fast.persistenceMs, &plainOne.persistenceMs }, std::pair { &fast.tonalProminence, &plainOne.tonalProminence },
                                            std::pair { &fast.tonalGain, &plainOne.tonalGain } })
                    ASSERT_TRUE(sameBits((*a)[k], (*b)[k])) << "hop " << hop << " bin " << k << ": " << (*a)[k] << " vs " << (*b)[k];
                // ASSERT_NEAR fails on NaN, so the gains must stay free of it even on hops whose
                // input is not finite. Above 1 the tolerance grows with the gain.
                ASSERT_NEAR(fast.eventGain[k], plainOne.eventGain[k], 2e-6f * std::max(1.0f, plainOne.eventGain[k])) << hop << " " << k;
                ASSERT_NEAR(fast.hfEventGain[k], plainOne.hfEventGain[k], 2e-6f) << hop << " " << k;
            }
            ASSERT_NEAR(fast.maxCutDb, plainOne.maxCutDb, 1e-4f) << hop;
            tailHops += fast.inTail;
            cutHops += fast.activeHeldCuts > 0 ? 1 : 0;
            persistentHops += std::any_of(fast.persistenceMs.begin(), fast.persistenceMs.end(), [&](float t) { return t >= fast.activeConfig.persistenceMinMs; }) ? 1 : 0;
        }
        // The sequence reaches the tail cut, the held tonal cuts and
        // persistent peaks.
        EXPECT_GT(tailHops, 50);
        EXPECT_GT(cutHops, 50);
        EXPECT_GT(persistentHops, 20);
    }
}

// The power law against std::pow on every vector target, with the awkward
// values the analyser could hand it.
TEST(HfEventAnalyserSpeed, PowerLawMatchesStdPow)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float sub = std::numeric_limits<float>::denorm_min() * 1000.0f;
    // Bases and exponents pair up by index, so both lists must keep the same length. The subnormal
    // base is about 1.4e-42.
    std::vector<float> base { 0.5f, 0.03f, 0.999999f, 1.0f, 1.5f, 0.0f, sub, -0.5f, nan, inf, 1e-30f, 0.2f, 0.7f, 0.9f, 0.1f, 0.05f, 0.6f, 0.3f, 0.25f };
    std::vector<float> exponent { 0.5f, 0.9f, 0.0f, 0.3f, 0.3f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.7f, nan, 1.0f, 2.0f, -0.5f, 0.999f, 0.01f, 0.4f, 0.0f };
    std::mt19937 random(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < 200; ++i)
    {
        base.push_back(0.02f + 0.98f * unit(random));
        exponent.push_back(unit(random));
    }
    vectortest::forEveryVectorTarget([&](VectorTarget) {
        // None of the lengths 219, 3 and 13 is a multiple of 4, so elements remain after the last
        // full vector, and 3 does not fill even one.
        for (std::size_t n : { base.size(), std::size_t { 3 }, std::size_t { 13 } })
        {
            // The power law overwrites its input, so each run works on a new copy and base stays
            // intact for the reference.
            std::vector<float> t(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(n));
            hfevent::powerLawBelowOne(t.data(), exponent.data(), n);
            for (std::size_t i = 0; i < n; ++i)
            {
                const float b = base[i], e = exponent[i];
                // The power applies only where base and exponent are both below 1; otherwise the
                // base is returned. So 1.5 with 0.3 stays 1.5, 0.9 with 2 stays 0.9, and 0.2 with
                // a NaN exponent stays 0.2 because the comparison is false. A negative exponent
                // still counts as below 1: 0.1 with -0.5 gives about 3.16.
                const float want = (b < 1.0f && e < 1.0f) ? std::pow(b, e) : b;
                // A relative tolerance is useless for zero, infinity and NaN, so these need the
                // same bits, or NaN on both sides. A base of exactly 1 must also come back
                // unchanged.
                if (std::isnan(want) || std::isinf(want) || want == 0.0f || b == 1.0f)
                    EXPECT_TRUE(sameBits(t[i], want) || (std::isnan(want) && std::isnan(t[i]))) << b << "^" << e;
                else
                    EXPECT_NEAR(t[i], want, 1e-6f * want) << b << "^" << e;
            }
        }
    });
}
} // namespace
} // namespace quillane
