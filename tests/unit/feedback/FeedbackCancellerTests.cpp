#include "LoopNotchFixtures.h"

#include "engine/SettingsBuilder.h"
#include "feedback/CancellerConfig.h"
#include "feedback/FeedbackCanceller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace quillane
{
namespace
{
using testing::SeededNoise;

constexpr double rate = 48000.0;
constexpr int32_t hop = 64;

// A loudspeaker-to-microphone path: silence for `delay` samples (the sound's
// flight), then a decaying diffuse tail, scaled to a total energy gain.
struct FeedbackPath
{
    std::vector<double> taps;
    std::size_t delay;

    FeedbackPath(int32_t delaySamples, double decaySamples, double gain, uint64_t seed) : delay(static_cast<std::size_t>(delaySamples))
    {
        SeededNoise noise(seed);
        const int32_t length = delaySamples + static_cast<int32_t>(8.0 * decaySamples);
        taps.assign(static_cast<std::size_t>(length), 0.0);
        double energy = 0.0;
        for (int32_t k = delaySamples; k < length; ++k)
        {
            const double tap = noise.gaussian() * std::exp(-(k - delaySamples) / decaySamples);
            taps[static_cast<std::size_t>(k)] = tap;
            energy += tap * tap;
        }
        for (double& tap : taps)
            tap *= gain / std::sqrt(energy);
    }

    // What reaches the microphone at sample n from the loudspeaker signal.
    double at(const std::vector<float>& speaker, std::size_t n) const
    {
        double sum = 0.0;
        const std::size_t reach = std::min(taps.size(), n + 1);
        for (std::size_t k = delay; k < reach; ++k)
            sum += taps[k] * speaker[n - k];
        return sum;
    }
};

CancellerConfig builtConfig()
{
    EngineSettings settings {};
    buildEngineSettings(settings, ParameterValues {}, 0);
    CancellerConfig config;
    refreshCancellerConfig(config, settings);
    return config;
}

double reductionDb(const std::vector<float>& feedback, const std::vector<float>& subtracted, std::size_t from, std::size_t to)
{
    double before = 0.0, after = 0.0;
    for (std::size_t n = from; n < to; ++n)
    {
        before += static_cast<double>(feedback[n]) * feedback[n];
        const double left = static_cast<double>(feedback[n]) - subtracted[n];
        after += left * left;
    }
    return 10.0 * std::log10(after / before);
}

TEST(FeedbackCancellerSetUp, SizesFollowBlockRateAndLength)
{
    struct Case
    {
        double sampleRate;
        int32_t block, partitions;
        int32_t n, k, t, w, minLag, maxLag, h;
    };
    const Case cases[] = {
        { 48000.0, 64, 128, 128, 65, 130, 640, 120, 960, 1904 },
        { 44100.0, 59, 127, 128, 65, 129, 588, 110, 882, 1754 },
        { 96000.0, 128, 128, 256, 129, 130, 1280, 240, 1920, 3760 },
        { 8000.0, 4, 16, 16, 9, 18, 107, 20, 160, 347 }, // a block below 8 is taken as 8
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sampleRate);
        FeedbackCanceller canceller;
        canceller.prepare(c.block, c.partitions, 2, 40, c.sampleRate);
        EXPECT_EQ(canceller.blockSize(), std::max(8, c.block));
        EXPECT_EQ(canceller.partitionCount(), c.partitions);
        EXPECT_EQ(canceller.totalPartitions(), c.t);
        EXPECT_EQ(canceller.transformSize(), c.n);
        EXPECT_EQ(canceller.spectrumBins(), c.k);
        EXPECT_EQ(canceller.predictorOrder(), 40);
        EXPECT_EQ(canceller.lpcWindow(), c.w);
        EXPECT_EQ(canceller.getMinPitchLag(), c.minLag);
        EXPECT_EQ(canceller.getMaxPitchLag(), c.maxLag);
        EXPECT_EQ(canceller.historySize(), c.h);
        EXPECT_EQ(canceller.getConfidence(), 0.0f);
        EXPECT_EQ(canceller.getLpcCoefficient(0), 1.0f);
    }
}

TEST(FeedbackCancellerSettings, BuilderLeavesItOffAndTheCopyTakesEveryField)
{
    for (float group : { 0.0f, 1.0f })
    {
        EngineSettings settings {};
        ParameterValues parameters;
        parameters.group = group;
        buildEngineSettings(settings, parameters, 0);
        EXPECT_EQ(settings.afcAmount, 0.0f); // the block entry never calls the canceller
    }

    // The starting record is what the copy from the builder's settings gives.
    const CancellerConfig built = builtConfig();
    const CancellerConfig starting {};
#define QUILLANE_EXPECT_SAME(field) EXPECT_EQ(built.field, starting.field) << #field
    QUILLANE_EXPECT_SAME(afcProcessNoise);
    QUILLANE_EXPECT_SAME(afcInitialUncertainty);
    QUILLANE_EXPECT_SAME(afcEchoPowerWeight);
    QUILLANE_EXPECT_SAME(afcErrorPowerSmoothing);
    QUILLANE_EXPECT_SAME(afcWhiteningOn);
    QUILLANE_EXPECT_SAME(afcPitchTaps);
    QUILLANE_EXPECT_SAME(afcConstraintsPerBlock);
    QUILLANE_EXPECT_SAME(afcConfidenceOn);
    QUILLANE_EXPECT_SAME(afcConfidenceLowDb);
    QUILLANE_EXPECT_SAME(afcConfidenceHighDb);
    QUILLANE_EXPECT_SAME(afcLeadSkipGate);
    QUILLANE_EXPECT_SAME(afcConfidenceRiseSec);
    QUILLANE_EXPECT_SAME(afcBandHighHz);
    QUILLANE_EXPECT_SAME(afcBandLowHz);
    QUILLANE_EXPECT_SAME(afcDivergenceMarginDb);
    QUILLANE_EXPECT_SAME(afcDivergenceShrink);
    QUILLANE_EXPECT_SAME(afcPowerRatioOn);
    QUILLANE_EXPECT_SAME(afcPartitionDecayDbPerSec);
    QUILLANE_EXPECT_SAME(afcEarlyTapSuppression);
    QUILLANE_EXPECT_SAME(afcLeakSec);
    QUILLANE_EXPECT_SAME(afcWarmupSec);
    QUILLANE_EXPECT_SAME(afcConfidenceBands);
#undef QUILLANE_EXPECT_SAME

    EngineSettings settings {};
    settings.afcWhiteningOn = 0;
    settings.afcPowerRatioOn = 2;
    settings.afcPitchTaps = 1;
    settings.afcBandHighHz = 5000.0f;
    CancellerConfig config;
    config.afcDivergenceShrink = 0.5f;
    refreshCancellerConfig(config, settings);
    EXPECT_FALSE(config.afcWhiteningOn);
    EXPECT_TRUE(config.afcPowerRatioOn);
    EXPECT_EQ(config.afcPitchTaps, 1);
    EXPECT_EQ(config.afcBandHighHz, 5000.0f);
    EXPECT_EQ(config.afcDivergenceShrink, 0.5f); // no settings source
}

// The block entry's way of running a canceller: pieces that end at the
// canceller's block boundaries; each piece takes the prediction made for it,
// and the canceller adapts on the microphone and the loudspeaker signal.
template <typename Microphone, typename Speaker>
void runCanceller(FeedbackCanceller& canceller, const CancellerConfig& config, std::size_t total, int32_t piece,
                  std::vector<float>& subtracted, Microphone&& microphone, Speaker&& speaker)
{
    std::vector<float> mic(static_cast<std::size_t>(canceller.blockSize())), out(mic.size());
    subtracted.assign(total, 0.0f);
    std::size_t n = 0;
    while (n < total)
    {
        const int32_t count = static_cast<int32_t>(std::min<std::size_t>(
            static_cast<std::size_t>(std::min(piece, canceller.blockSize() - canceller.getFillCount())), total - n));
        const float* prediction = canceller.getPrediction() + canceller.getFillCount();
        for (int32_t i = 0; i < count; ++i)
        {
            mic[static_cast<std::size_t>(i)] = microphone(n + static_cast<std::size_t>(i));
            subtracted[n + static_cast<std::size_t>(i)] = prediction[i];
            out[static_cast<std::size_t>(i)] = speaker(n + static_cast<std::size_t>(i), mic[static_cast<std::size_t>(i)] - prediction[i]);
        }
        canceller.process(mic.data(), out.data(), count, config);
        n += static_cast<std::size_t>(count);
    }
}

TEST(FeedbackCancellerOn, LowersTheFeedbackComponentByTwentyDecibels)
{
    // The loudspeaker plays a speech-like programme (a whispered vowel in
    // syllables); the microphone hears only it, through a room path 12 ms
    // away. The builder's values, with two changes: adaptation down to 0 Hz
    // (with 64-sample blocks the lowest bin spans 0..190 Hz, and the
    // builder's 70 Hz edge keeps it from ever adapting, which would cap any
    // broadband figure), and no pre-whitening, whose predictors come from a
    // talker in the error signal and there is none here.
    CancellerConfig config = builtConfig();
    config.afcBandLowHz = 0.0f;
    config.afcWhiteningOn = false;

    const FeedbackPath path(576, 120.0, 0.3, 17);
    std::vector<float> speaker = testing::makeVowel(rate, 10.0, 0.0, 4.0, 0.03, 77);
    for (float& s : speaker)
        s *= 3.0f;
    std::vector<float> feedback(speaker.size());
    for (std::size_t n = 0; n < speaker.size(); ++n)
        feedback[n] = static_cast<float>(path.at(speaker, n));

    FeedbackCanceller canceller;
    canceller.prepare(hop, 32, 2, 40, rate);
    std::vector<float> subtracted;
    runCanceller(canceller, config, speaker.size(), 37, subtracted, [&](std::size_t n) { return feedback[n]; },
                 [&](std::size_t n, float) { return speaker[n]; });

    const std::size_t end = speaker.size();
    EXPECT_LT(reductionDb(feedback, subtracted, end - static_cast<std::size_t>(2 * rate), end), -20.0);
    EXPECT_GT(canceller.getConfidence(), 0.9f);
    EXPECT_GT(canceller.getClarityDb(), config.afcConfidenceHighDb);

    // A reset clears the adaptive state and the prediction; the published
    // confidence stays until the next evaluation.
    canceller.reset();
    EXPECT_EQ(canceller.getFillCount(), 0);
    EXPECT_EQ(canceller.getBlockCount(), 0);
    for (int32_t i = 0; i < canceller.blockSize(); ++i)
        ASSERT_EQ(canceller.getPrediction()[i], 0.0f);
    EXPECT_GT(canceller.getConfidence(), 0.9f);
}

TEST(FeedbackCancellerOn, InAClosedLoopWhiteningLetsItLearnThePathAndNotTheVoice)
{
    // A talker in front of the microphone; what the canceller leaves goes to
    // the loudspeaker and comes back through the room. The loudspeaker signal
    // then carries the talker too, and an unwhitened filter would learn the
    // talker's own correlation: its confidence stays low and it subtracts
    // next to nothing. Whitened, it learns the path.
    const FeedbackPath path(576, 120.0, 0.3, 17);
    const std::vector<float> talker = testing::makeVowel(rate, 16.0, 0.0, 5.5, 0.02, 5);
    double reduction[2] = {};
    for (int whitened = 0; whitened < 2; ++whitened)
    {
        CancellerConfig config = builtConfig();
        config.afcBandLowHz = 0.0f;
        config.afcWhiteningOn = whitened != 0;
        FeedbackCanceller canceller;
        canceller.prepare(hop, 32, 2, 40, rate);
        std::vector<float> speaker(talker.size(), 0.0f), feedback(talker.size(), 0.0f), subtracted;
        runCanceller(
            canceller, config, talker.size(), hop, subtracted,
            [&](std::size_t n) {
                feedback[n] = static_cast<float>(path.at(speaker, n));
                return talker[n] + feedback[n];
            },
            [&](std::size_t n, float out) { return speaker[n] = out; });
        const std::size_t end = talker.size();
        reduction[whitened] = reductionDb(feedback, subtracted, end - static_cast<std::size_t>(4 * rate), end);
    }
    EXPECT_GT(reduction[0], -1.0);
    EXPECT_LT(reduction[1], -5.0); // and still falling: about 9 dB after 20 s
}

TEST(FeedbackCancellerOn, PredictsNothingBeforeItsHistoriesFillAndOnlyStoresPartialPieces)
{
    CancellerConfig config = builtConfig();
    config.afcConfidenceOn = 0; // the full prediction is subtracted
    const FeedbackPath path(576, 120.0, 0.3, 17);
    struct
    {
        std::vector<float> speaker, feedback;
    } loop;
    loop.speaker = testing::makeVowel(rate, 1.0, 0.0, 4.0, 0.03, 77);
    for (std::size_t n = 0; n < loop.speaker.size(); ++n)
        loop.feedback.push_back(static_cast<float>(path.at(loop.speaker, n)));
    FeedbackCanceller canceller;
    canceller.prepare(hop, 32, 2, 40, rate);

    const int32_t quiet = canceller.totalPartitions();
    std::size_t n = 0;
    for (int32_t block = 0; block < quiet; ++block, n += hop)
    {
        canceller.process(loop.feedback.data() + n, loop.speaker.data() + n, hop, config);
        for (int32_t i = 0; i < hop; ++i)
            ASSERT_EQ(canceller.getPrediction()[i], 0.0f) << "block " << block;
    }
    for (int32_t block = 0; block < 8; ++block, n += hop)
        canceller.process(loop.feedback.data() + n, loop.speaker.data() + n, hop, config);
    float before[hop];
    std::memcpy(before, canceller.getPrediction(), sizeof before);
    double energy = 0.0;
    for (float v : before)
        energy += static_cast<double>(v) * v;
    EXPECT_GT(energy, 0.0);

    canceller.process(loop.feedback.data() + n, loop.speaker.data() + n, 20, config);
    EXPECT_EQ(canceller.getFillCount(), 20);
    EXPECT_EQ(std::memcmp(before, canceller.getPrediction(), sizeof before), 0);
    // A piece longer than the rest of the block is cut at its end.
    canceller.process(loop.feedback.data() + n + 20, loop.speaker.data() + n + 20, 100, config);
    EXPECT_EQ(canceller.getFillCount(), 0);
}
} // namespace
} // namespace quillane
