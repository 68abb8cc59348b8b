// Voice is never taken for feedback: a sustained sung vowel (harmonics,
// vibrato) and speech run through the front end and the stage for 10 s
// without a single cut.
#include "RingLoopHarness.h"

#include <gtest/gtest.h>

namespace quillane::ringtest {
namespace {

struct VoiceRun
{
    float minGain = 1.0f;
    int harmonicPeaks = 0; // bin-passes in which a scored peak was marked harmonic
    int scoredPasses = 0;  // bin-passes with a ring score above 0.5
    int classVisits = 0;   // bin-passes spent in any class other than free
};

template <typename Source>
VoiceRun runVoice (Source& source, bool ensemble, double seconds)
{
    RingStageRunner runner (ensemble);
    VoiceRun run;
    std::array<float, hopSize> samples {};
    const auto& bins = runner.detector.bins;
    for (int h = 0; h < static_cast<int> (seconds * hopsPerSecond); ++h)
    {
        source.fill (samples.data());
        runner.hop (samples.data());
        run.minGain = std::min (run.minGain, runner.minGain());
        if (runner.detector.passCounter != 0)
            continue;
        for (int k = runner.detector.scanLo; k < runner.detector.scanHi; ++k)
        {
            const auto i = static_cast<size_t> (k);
            run.harmonicPeaks += bins.candidate[i] != 0 && bins.harmonic[i] != 0 ? 1 : 0;
            run.scoredPasses += bins.ringScore[i] > 0.5f ? 1 : 0;
            run.classVisits += bins.ringClass[i] != 0 ? 1 : 0;
        }
    }
    EXPECT_EQ (runner.detector.confirmCount, 0);
    EXPECT_EQ (runner.detector.broadbandGain, 1.0f);
    return run;
}

TEST (RingDetectorVoice, SustainedSungVowelIsNeverCut)
{
    struct Case
    {
        double f0;
        double vibratoHz;
        double vibratoDepth;
        uint32_t seed;
    };
    // Low and high voices; the high ones have harmonics far enough apart to
    // stand out as peaks, so only the harmonic test keeps them from ringing.
    const Case cases[] = {
        { 220.0, 5.5, 0.015, 1 },
        { 392.0, 5.0, 0.02, 2 },
        { 587.0, 6.0, 0.012, 3 },
        { 659.0, 5.5, 0.004, 4 }, // nearly straight tone
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.f0);
        SungVowel vowel (c.f0, c.vibratoHz, c.vibratoDepth, c.seed);
        const auto run = runVoice (vowel, false, 10.0);
        EXPECT_EQ (run.minGain, 1.0f);
        EXPECT_EQ (run.classVisits, 0);
        if (c.f0 > 500.0)
        {
            // The peaks were scored and recognised as partials of one voice.
            EXPECT_GT (run.harmonicPeaks, 1000);
            EXPECT_GT (run.scoredPasses, 100);
        }
    }
}

TEST (RingDetectorVoice, SpeechIsNeverCut)
{
    for (uint32_t seed : { 11u, 12u, 13u })
    {
        for (bool ensemble : { false, true })
        {
            SCOPED_TRACE (seed);
            SyntheticSpeech speech (seed);
            const auto run = runVoice (speech, ensemble, 10.0);
            EXPECT_EQ (run.minGain, 1.0f);
            EXPECT_EQ (run.classVisits, 0);
        }
    }
}

} // namespace
} // namespace quillane::ringtest
