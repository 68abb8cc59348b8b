#include "analysis/HfEventAnalyser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
// A voice-like steady spectrum (the low band 20 dB above the highs, so a
// steady spectrum is no transient), with an optional narrow tone.
struct ToneFixture
{
    explicit ToneFixture(double rate = 48000.0, int fft = 1024, int hop = 64)
        : binHz(static_cast<float>(rate / fft)), hopMs(static_cast<float>(hop * 1000.0 / rate))
    {
        analyser.prepare(rate, fft, hop);
        power.assign(static_cast<std::size_t>(fft / 2 + 1), 0.0f);
        for (std::size_t k = 0; k < power.size(); ++k)
            power[k] = static_cast<float>(k) * binHz < 2500.0f ? 1e-4f : 1e-6f;
        background = power;
    }

    void setTone(float hz, float aboveDb)
    {
        power = background;
        if (hz > 0.0f)
        {
            toneBin = static_cast<int>(std::lround(hz / binHz));
            power[static_cast<std::size_t>(toneBin)] *= std::pow(10.0f, aboveDb / 10.0f);
        }
    }

    void hops(int count, float pitchHz = 0.0f, float clarity = 0.0f)
    {
        for (int h = 0; h < count; ++h)
        {
            HfEventAnalyser::Inputs in;
            in.powerSpectrum = power;
            in.pitchHz = pitchHz;
            in.pitchClarity = clarity;
            in.altConfig = ensemble;
            in.altLevel = 1.0f;
            in.liveLinkedMics = linkedMics;
            analyser.step(in);
        }
    }

    int hopsFor(float ms) const { return static_cast<int>(std::ceil(ms / hopMs)); }

    float binHz, hopMs;
    HfEventAnalyser analyser;
    std::vector<float> power, background;
    int toneBin = 0;
    uint8_t ensemble = 0;
    int linkedMics = 0;
};

void expectUnityBelow2500Hz(const ToneFixture& f)
{
    for (std::size_t k = 0; k < f.power.size(); ++k)
    {
        if (static_cast<float>(k) * f.binHz < 2500.0f)
        {
            ASSERT_EQ(f.analyser.hfEventGain[k], 1.0f) << k << " at " << f.binHz * 1024.0f << " Hz";
        }
    }
}

// A steady 6 kHz whistle 20 dB above its neighbours: the fast cut acts after
// 10 ms, the held cut (6 dB at most) after 40 ms; the held cut stays 3 s after
// the whistle ends, then falls 1 dB per second. Nothing below 2.5 kHz moves.
TEST(HfEventAnalyser, WhistleGetsTheFastAndHeldCutsOnTime)
{
    ToneFixture f;
    f.setTone(6000.0f, 20.0f);
    const int k = f.toneBin;
    const HfEventAnalyser& a = f.analyser;
    int hop = 0;
    int fastStart = -1, heldStart = -1;
    for (; hop < f.hopsFor(60.0f); ++hop)
    {
        f.hops(1);
        if (fastStart < 0 && a.fastCutDb[k] > 0.0f)
            fastStart = hop + 1;
        if (heldStart < 0 && a.heldCutDb[k] > 0.0f)
            heldStart = hop + 1;
    }
    EXPECT_NEAR(static_cast<float>(fastStart) * f.hopMs, 10.0f, f.hopMs + 0.01f);
    EXPECT_NEAR(static_cast<float>(heldStart) * f.hopMs, 40.0f, f.hopMs + 0.01f);
    EXPECT_EQ(a.heldCutDb[k], 6.0f);

    f.hops(f.hopsFor(200.0f));
    EXPECT_LT(a.hfEventGain[k], std::pow(10.0f, -6.0f / 20.0f));
    EXPECT_GT(a.hfEventGain[k], std::pow(10.0f, -24.5f / 20.0f));
    expectUnityBelow2500Hz(f);

    f.setTone(0.0f, 0.0f);
    f.hops(f.hopsFor(2900.0f));
    EXPECT_EQ(a.heldCutDb[k], 6.0f);
    EXPECT_NEAR(20.0f * std::log10(a.hfEventGain[k]), -6.0f, 0.05f);
    f.hops(f.hopsFor(2100.0f));
    EXPECT_NEAR(a.heldCutDb[k], 4.0f, 0.1f);
}

// The same prominence on a harmonic of the voice pitch is not cut (it would
// need 30 dB over its sides).
TEST(HfEventAnalyser, VoiceHarmonicIsNotCut)
{
    ToneFixture f;
    f.setTone(6000.0f, 20.0f);
    f.hops(f.hopsFor(500.0f), 200.0f, 0.9f);
    EXPECT_EQ(f.analyser.fastCutDb[f.toneBin], 0.0f);
    EXPECT_EQ(f.analyser.heldCutDb[f.toneBin], 0.0f);
    EXPECT_GT(*std::min_element(f.analyser.hfEventGain.begin(), f.analyser.hfEventGain.end()), 0.999f);
}

// A tone too short to be cut, then the input falls away, to digital silence
// (an upstream gate closing) or to a background 60 dB down: the smoothed spectrum still holds
// the tone for a while, but nothing in the hop's spectrum stands out, so no
// tonal cut may start (it would be held into the next phrase).
TEST(HfEventAnalyser, InputFallingAwayStartsNoTonalCut)
{
    for (const float fallDb : { 0.0f, 60.0f })
    {
        SCOPED_TRACE(fallDb);
        ToneFixture f;
        f.setTone(6000.0f, 20.0f);
        f.hops(f.hopsFor(5.0f));
        // The tone ends with the rest: what remains is the background, 60 dB
        // down, or nothing.
        for (std::size_t k = 0; k < f.power.size(); ++k)
            f.power[k] = fallDb > 0.0f ? f.background[k] * std::pow(10.0f, -fallDb / 10.0f) : 0.0f;
        float worstFast = 0.0f, worstHeld = 0.0f;
        for (int hop = 0; hop < f.hopsFor(200.0f); ++hop)
        {
            f.hops(1);
            worstFast = std::max(worstFast, *std::max_element(f.analyser.fastCutDb.begin(), f.analyser.fastCutDb.end()));
            worstHeld = std::max(worstHeld, *std::max_element(f.analyser.heldCutDb.begin(), f.analyser.heldCutDb.end()));
        }
        EXPECT_EQ(worstFast, 0.0f);
        EXPECT_EQ(worstHeld, 0.0f);
        EXPECT_GT(*std::min_element(f.analyser.hfEventGain.begin(), f.analyser.hfEventGain.end()), 0.999f);
    }
}

TEST(HfEventAnalyser, EnsembleConfigurationAndLinkedMics)
{
    ToneFixture f;
    const HfEventConfig live = f.analyser.activeConfig;
    f.ensemble = 1;
    f.hops(1);
    EXPECT_EQ(f.analyser.activeConfig.tonalLowHz, 8000.0f);
    EXPECT_EQ(f.analyser.tonalFirstBin, 171);
    EXPECT_EQ(f.analyser.activeConfig.tailFloorDb, 0.0f);

    // A 10 kHz whistle is cut in Ensemble too, until two linked mics turn the
    // analyser off, which returns the gain to 1.0 at once.
    f.setTone(10000.0f, 25.0f);
    f.hops(f.hopsFor(200.0f));
    EXPECT_GT(f.analyser.maxCutDb, 3.0f);
    f.linkedMics = 2;
    f.hops(1);
    EXPECT_EQ(f.analyser.maxCutDb, 0.0f);
    EXPECT_EQ(*std::min_element(f.analyser.hfEventGain.begin(), f.analyser.hfEventGain.end()), 1.0f);

    f.ensemble = 0;
    f.hops(1);
    EXPECT_EQ(f.analyser.activeConfig, live);
    EXPECT_EQ(f.analyser.tonalFirstBin, 60);
}

// A clap: a sudden rise of the highs that decays slowly (the room tail) is
// cut toward the decaying line of its held spectrum, never deeper than 30 dB.
TEST(HfEventAnalyser, TransientTailIsCutDownToItsFloor)
{
    ToneFixture f;
    f.hops(f.hopsFor(300.0f));
    const std::vector<float> quiet = f.power;
    float deepestDb = 0.0f;
    for (int hop = 0; hop < f.hopsFor(400.0f); ++hop)
    {
        const float t = static_cast<float>(hop) * f.hopMs;
        // 30 dB over the highs for 3 ms, then a tail falling 60 dB per second.
        const float tailDb = t < 3.0f ? 30.0f : 24.0f - 0.06f * t;
        for (std::size_t k = 0; k < f.power.size(); ++k)
            f.power[k] = static_cast<float>(k) * f.binHz >= 2500.0f ? quiet[k] * (1.0f + std::pow(10.0f, tailDb / 10.0f)) : quiet[k];
        f.hops(1);
        deepestDb = std::min(deepestDb, 20.0f * std::log10(f.analyser.eventGain[200]));
    }
    EXPECT_LT(deepestDb, -6.0f);
    EXPECT_GE(deepestDb, -30.01f);
    expectUnityBelow2500Hz(f);
}

// Low rates: the analysis range shrinks to 2.5 kHz .. Nyquist, the level band
// and the side means near the top of the spectrum must not run empty.
TEST(HfEventAnalyser, LowSampleRatesStayFiniteAndStillCut)
{
    struct Case
    {
        double rate;
        float toneHz;
    };
    for (const Case c : { Case { 8000.0, 3500.0f }, Case { 16000.0, 7000.0f }, Case { 32000.0, 15800.0f }, Case { 44100.0, 20000.0f } })
    {
        ToneFixture f(c.rate, 1024, static_cast<int>(std::lround(64.0 * c.rate / 48000.0)));
        std::mt19937 generator(5);
        std::uniform_real_distribution<float> spread(0.5f, 1.5f);
        float deepest = 1.0f;
        for (int hop = 0; hop < f.hopsFor(400.0f); ++hop)
        {
            f.setTone(c.toneHz, 20.0f);
            for (std::size_t k = 0; k < f.power.size(); ++k)
                f.power[k] *= spread(generator);
            f.hops(1);
            for (float g : f.analyser.hfEventGain)
                ASSERT_TRUE(std::isfinite(g) && g >= 0.0f && g <= 1.0f) << c.rate;
            deepest = std::min(deepest, f.analyser.hfEventGain[static_cast<std::size_t>(f.toneBin)]);
        }
        EXPECT_LT(deepest, 0.7f) << c.rate;
        // Only the tone and its spread neighbours are cut, not the noise.
        for (std::size_t k = 0; k < f.power.size(); ++k)
        {
            if (std::abs(static_cast<int>(k) - f.toneBin) > 2)
            {
                ASSERT_GT(f.analyser.hfEventGain[k], 0.89f) << c.rate << " bin " << k;
            }
        }
        expectUnityBelow2500Hz(f);
    }
}
} // namespace
} // namespace quillane
