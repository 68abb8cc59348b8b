#include "engine/stages/NlmsCanceller.h"

#include "engine/StageSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillane
{
namespace
{
// An open-loop room: the microphone hears the reference (the engine's
// output) through a short decaying path that starts one block later, which
// is what the canceller models.
struct Room
{
    std::vector<float> reference;
    std::vector<float> mic;
};

Room makeRoom(int samples, int delay, uint32_t seed)
{
    Room room;
    room.reference = test::whiteNoise(samples, 0.3f, seed);
    std::vector<float> path = test::whiteNoise(48, 1.0f, seed + 1);
    for (std::size_t j = 0; j < path.size(); ++j)
        path[j] *= 0.5f * std::exp(-static_cast<float>(j) / 12.0f);
    room.mic.assign(static_cast<std::size_t>(samples), 0.0f);
    for (int t = 0; t < samples; ++t)
        for (std::size_t j = 0; j < path.size(); ++j)
        {
            const int source = t - delay - static_cast<int>(j);
            if (source >= 0)
                room.mic[t] += path[j] * room.reference[source];
        }
    return room;
}

NlmsCancellerConfig adapting()
{
    NlmsCancellerConfig c;
    c.amount = 1.0f;
    c.stepLow = 0.0f;
    c.stepHigh = 0.5f;
    c.leak = 1.0f;
    c.divergenceDb = 1.0f;
    return c;
}

// Runs the block entry's loop: pieces up to the block end, subtraction,
// (no processing), adaptation with the known reference. Returns the mic
// signal after subtraction.
std::vector<float> cancel(NlmsCanceller& canceller, const Room& room, const NlmsCancellerConfig& config,
                          const std::vector<float>& weights, int piece, int from = 0, int to = -1)
{
    const int end = to < 0 ? static_cast<int>(room.mic.size()) : to;
    std::vector<float> out(room.mic.begin() + from, room.mic.begin() + end);
    for (int start = 0; start < static_cast<int>(out.size());)
    {
        const int k = std::min({ piece, canceller.samplesToBlockEnd(), static_cast<int>(out.size()) - start });
        canceller.subtractPrediction(out.data() + start, nullptr, k, config.amount);
        canceller.adapt(room.reference.data() + from + start, k, config, weights.data());
        start += k;
    }
    return out;
}

TEST(NlmsCanceller, GeometryFollowsRateHopAndLength)
{
    struct Row
    {
        double rate;
        int hop;
        float lengthMs;
        int block;
        int transform;
        int partitions;
    };
    const Row rows[] = {
        { 48000.0, 64, 170.0f, 64, 128, 128 },
        { 44100.0, 59, 170.0f, 59, 128, 127 },
        { 8000.0, 11, 170.0f, 11, 32, 124 },
        { 48000.0, 64, 0.0f, 64, 128, 128 },  // 0 or less means 170 ms
        { 48000.0, 64, 10.0f, 64, 128, 8 },
        { 48000.0, 64, 0.1f, 64, 128, 1 },    // at least one partition
        { 3000.0, 4, 170.0f, 8, 16, 128 },    // block at least 8
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.rate);
        NlmsCanceller c;
        c.prepare(row.rate, row.hop, row.lengthMs);
        EXPECT_EQ(c.blockSize(), row.block);
        EXPECT_EQ(c.transformSize(), row.transform);
        EXPECT_EQ(c.partitionCount(), row.partitions);
        EXPECT_EQ(c.samplesToBlockEnd(), row.block);
    }
}

TEST(NlmsCanceller, LearnsTheFeedbackPathAndRemovesIt)
{
    const double rate = 48000.0;
    NlmsCanceller canceller;
    canceller.prepare(rate, 64, 20.0f);
    const Room room = makeRoom(3 * 48000, 64, 40);
    const std::vector<float> fullStep(static_cast<std::size_t>(canceller.transformSize() / 2 + 1), 1.0f);
    const std::vector<float> out = cancel(canceller, room, adapting(), fullStep, 37);
    const int last = 48000;
    const double before = test::powerDb(room.mic, static_cast<int>(room.mic.size()) - last, last);
    const double after = test::powerDb(out, static_cast<int>(out.size()) - last, last);
    EXPECT_LT(after, before - 25.0);
    EXPECT_LT(canceller.convergenceDb(), -25.0f);
}

TEST(NlmsCanceller, WithoutStepWeightTheLowStepApplies)
{
    // stepLow 0 and no per-bin weight: nothing is learnt.
    NlmsCanceller canceller;
    canceller.prepare(48000.0, 64, 20.0f);
    const Room room = makeRoom(24000, 64, 41);
    const std::vector<float> noWeight(static_cast<std::size_t>(canceller.transformSize() / 2 + 1), 0.0f);
    const std::vector<float> out = cancel(canceller, room, adapting(), noWeight, 64);
    EXPECT_TRUE(test::sameBits(out, room.mic));
}

TEST(NlmsCanceller, DivergingBinsShrinkTheirWeights)
{
    // Two cancellers learn the same path; then, without further steps, one
    // block runs with a guard that fires in every bin (-100 dB) and one with a
    // guard that never fires. Every weight of the first is 0.7 times the
    // second's.
    NlmsCanceller guarded;
    NlmsCanceller free;
    guarded.prepare(48000.0, 64, 10.0f);
    free.prepare(48000.0, 64, 10.0f);
    const Room room = makeRoom(24000, 64, 42);
    const std::vector<float> fullStep(static_cast<std::size_t>(guarded.transformSize() / 2 + 1), 1.0f);
    cancel(guarded, room, adapting(), fullStep, 64, 0, 12800);
    cancel(free, room, adapting(), fullStep, 64, 0, 12800);

    NlmsCancellerConfig frozen = adapting();
    frozen.stepHigh = 0.0f;
    NlmsCancellerConfig fires = frozen;
    fires.divergenceDb = -100.0f;
    NlmsCancellerConfig never = frozen;
    never.divergenceDb = 1000.0f;
    cancel(guarded, room, fires, fullStep, 64, 12800, 12864);
    cancel(free, room, never, fullStep, 64, 12800, 12864);

    const int floats = guarded.transformSize() + 2;
    double largest = 0.0;
    for (int p = 0; p < guarded.partitionCount(); ++p)
        for (int i = 0; i < floats; ++i)
        {
            const float a = guarded.partitionWeights(p)[i];
            const float b = free.partitionWeights(p)[i];
            largest = std::max(largest, static_cast<double>(std::fabs(b)));
            ASSERT_NEAR(a, 0.7f * b, 1e-5f + 1e-4f * std::fabs(b)) << p << " " << i;
        }
    EXPECT_GT(largest, 0.01);
}

TEST(NlmsCanceller, SubtractsTheAmountAndCopiesTheSecondChannel)
{
    NlmsCanceller canceller;
    canceller.prepare(48000.0, 64, 20.0f);
    const Room room = makeRoom(24000, 64, 43);
    const std::vector<float> fullStep(static_cast<std::size_t>(canceller.transformSize() / 2 + 1), 1.0f);
    cancel(canceller, room, adapting(), fullStep, 64, 0, 19200);

    // Amount 0: the microphone passes bit for bit even with a prediction.
    std::vector<float> mic(room.mic.begin() + 19200, room.mic.begin() + 19264);
    std::vector<float> second(64, 9.0f);
    const std::vector<float> dry = mic;
    canceller.subtractPrediction(mic.data(), second.data(), 64, 0.0f);
    EXPECT_TRUE(test::sameBits(mic, dry));
    EXPECT_TRUE(test::sameBits(second, dry));

    // After a reset there is nothing to subtract.
    canceller.reset();
    canceller.subtractPrediction(mic.data(), nullptr, 64, 1.0f);
    EXPECT_TRUE(test::sameBits(mic, dry));
    EXPECT_EQ(canceller.convergenceDb(), 0.0f);
}
} // namespace
} // namespace quillane
