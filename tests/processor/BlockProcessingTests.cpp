/*
 * Drives whole audio blocks through a prepared processor and checks what comes back in the buffer,
 * the meters, the engine's state and the processor's view slot. Processing happens in place, so a
 * test that needs its input later copies it before calling run. State carries over from block to
 * block, and several tests rely on that by counting samples towards a ramp, a hop or a meter
 * point. The last two tests call the notch-counting functions directly, without a processor.
 */
#include "ProcessorFixture.h"

#include "link/ViewTable.h"
#include "processor/NotchesMeter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quillane::test
{
namespace
{
class BlockTest : public ProcessorTest
{
protected:
    juce::MidiBuffer midi;

    // The engine is the processor's own; tests reach into it only to plant a
    // fault or a marker.
    VoiceEngine& engine() { return const_cast<VoiceEngine&>(processor.getEngine()); }

    // Left starts at 0 and right at the full amplitude, so a block with offset 0 peaks at exactly
    // the amplitude. Passing the number of samples already played as offset continues the waves
    // without a jump: sine(256, 0.5f, 256) follows on from sine(256).
    juce::AudioBuffer<float> sine(int samples, float amplitude = 0.5f, int offset = 0)
    {
        juce::AudioBuffer<float> buffer(2, samples);
        for (int i = 0; i < samples; ++i)
        {
            buffer.setSample(0, i, amplitude * std::sin(0.05f * static_cast<float>(i + offset)));
            buffer.setSample(1, i, amplitude * std::cos(0.03f * static_cast<float>(i + offset)));
        }
        return buffer;
    }

    void run(juce::AudioBuffer<float>& buffer) { processor.processBlock(buffer, midi); }

    // Compares exactly, without a tolerance, and takes the channel and sample counts from a, so b
    // must be at least as large. A NaN makes the result false, even against another NaN.
    bool same(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        for (int c = 0; c < a.getNumChannels(); ++c)
            for (int i = 0; i < a.getNumSamples(); ++i)
                if (a.getSample(c, i) != b.getSample(c, i))
                    return false;
        return true;
    }

    // Indexes the table directly, so the processor must hold a slot, that is, have an index of 0
    // or more.
    ViewSlot& slot() { return viewTable().slots[processor.getViewSlotIndex()]; }
};

// A NaN differs from 0 and gives false. Negative zero passes, and so does a buffer with no
// samples.
bool allZero(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (buffer.getSample(c, i) != 0.0f)
                return false;
    return true;
}
} // namespace

// A block without samples lasts no time and has nothing to average, so a plain mean or load share
// would divide by zero. The input peak must read its floor of -100 and the load exactly 0.
TEST_F(BlockTest, AnEmptyBlockLeavesEveryMeterFinite)
{
    processor.prepareToPlay(48000.0, 256);
    juce::AudioBuffer<float> empty(2, 0);
    run(empty);
    const auto& m = processor.getMeters();
    for (float value : { m.inRms.load(), m.outRms.load(), m.inPk.load(), m.outPk.load(), m.cpu.load() })
        EXPECT_TRUE(std::isfinite(value));
    EXPECT_EQ(m.inPk.load(), -100.0f);
    EXPECT_EQ(m.cpu.load(), 0.0f);
}

TEST_F(BlockTest, NonFiniteInputIsReplacedBySilenceAtEntry)
{
    processor.prepareToPlay(48000.0, 256);
    auto buffer = sine(256);
    // Copied before the bad samples go in, so that their neighbours can be compared. Exact
    // equality holds there because these samples come early in the first block after preparation,
    // where the engine still passes its input unchanged.
    const auto input = buffer;
    buffer.setSample(0, 10, std::numeric_limits<float>::quiet_NaN());
    buffer.setSample(1, 20, std::numeric_limits<float>::infinity());
    buffer.setSample(1, 21, -std::numeric_limits<float>::infinity());
    run(buffer);
    EXPECT_EQ(buffer.getSample(0, 10), 0.0f);
    EXPECT_EQ(buffer.getSample(1, 20), 0.0f);
    EXPECT_EQ(buffer.getSample(1, 21), 0.0f);
    EXPECT_EQ(buffer.getSample(0, 11), input.getSample(0, 11));
    EXPECT_EQ(buffer.getSample(1, 19), input.getSample(1, 19));
    // One NaN in a sum of squares would make the whole RMS NaN, so a finite value shows the meter
    // works on the repaired samples.
    EXPECT_TRUE(std::isfinite(processor.getMeters().inRms.load()));
}

TEST_F(BlockTest, NonFiniteOutputSilencesTheBlockAndPreparesTheEngineAgain)
{
    processor.prepareToPlay(48000.0, 256);
    // The fault needs an engine that is already filtering; a freshly prepared one passes its first
    // hop through and might not use the taps.
    auto warmUp = sine(256);
    run(warmUp);

    // A fault inside the engine: both filters turn to NaN.
    engine().firTaps.back() = std::numeric_limits<float>::quiet_NaN();
    engine().previousFirTaps.back() = std::numeric_limits<float>::quiet_NaN();
    auto faulty = sine(256, 0.5f, 256);
    run(faulty);
    EXPECT_TRUE(allZero(faulty));
    EXPECT_EQ(processor.getMeters().outPk.load(), -100.0f);
    // The planted NaN has given way to 1 and the hop is empty again, so the engine was prepared
    // anew within the same call that silenced the block.
    EXPECT_EQ(engine().firTaps.back(), 1.0f);
    EXPECT_EQ(engine().hopFill, 0);

    // Prepared afresh, the engine passes its input unchanged until it has
    // analysed its first hop, then filters it again.
    auto next = sine(256, 0.5f, 512);
    const auto input = next;
    run(next);
    // Read from the engine so that the boundary between the unchanged samples and the filtered
    // ones follows the prepared hop size.
    const int hop = engine().hopSize;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
        {
            if (i < hop)
                ASSERT_EQ(next.getSample(c, i), input.getSample(c, i)) << c << ", " << i;
            ASSERT_TRUE(std::isfinite(next.getSample(c, i))) << c << ", " << i;
        }
    EXPECT_FALSE(allZero(next));
}

// Uses a planted value of 0.5 to see when a reset runs, since a reset writes 1. The marker
// survives the three ramp blocks, turns to 1 in the fourth, survives the next block while fully
// off, and turns to 1 again in the first block after bypass ends. Engine and lookahead child must
// go through the switch together.
TEST_F(BlockTest, EnteringAndLeavingFullyOffSoftResetsTheEngineChainOnce)
{
    processor.prepareToPlay(48000.0, 480);
    auto block = sine(480);
    run(block);
    ASSERT_NE(engine().lookaheadEngine, nullptr);
    VoiceEngine& child = *engine().lookaheadEngine;
    // The marker: the dormant harmonic-excess guard, which only the resets
    // write (the ring detector rewrites howlGain on every hop).
    const auto marker = [](VoiceEngine& e) { return e.harmonicExcessStage.guardGain.front(); };
    const auto mark = [&] {
        // Assigning with the current size refills the vector without resizing it.
        engine().harmonicExcessStage.guardGain.assign(engine().harmonicExcessStage.guardGain.size(), 0.5f);
        child.harmonicExcessStage.guardGain.assign(child.harmonicExcessStage.guardGain.size(), 0.5f);
    };
    mark();

    // 30 ms of gate ramp are 1440 samples: three blocks of 480.
    setValue("bypass", 1.0f);
    for (int i = 0; i < 3; ++i)
    {
        block = sine(480);
        run(block);
        EXPECT_FALSE(engine().fullyOff) << i;
        EXPECT_EQ(marker(engine()), 0.5f) << i;
    }
    block = sine(480);
    // Taken before the run, since the fully off block must return its input bit for bit.
    const auto dry = block;
    run(block);
    EXPECT_TRUE(engine().fullyOff);
    EXPECT_TRUE(child.fullyOff);
    EXPECT_EQ(marker(engine()), 1.0f);
    EXPECT_EQ(marker(child), 1.0f);
    EXPECT_EQ(engine().settings.engineActive, 0.0f);
    EXPECT_TRUE(same(block, dry));

    // Planted again after the reset: if every fully off block reset the chain, the next one would
    // overwrite the marker.
    mark();
    block = sine(480);
    run(block);
    EXPECT_EQ(marker(engine()), 0.5f);

    // Leaving: the soft reset comes at the start of the ramp back.
    setValue("bypass", 0.0f);
    block = sine(480);
    run(block);
    EXPECT_FALSE(engine().fullyOff);
    EXPECT_FALSE(child.fullyOff);
    EXPECT_EQ(marker(engine()), 1.0f);
    // The value is 0 when fully off and 0.5 in the first block of the way back, so it is not a
    // plain on/off flag.
    EXPECT_EQ(engine().settings.engineActive, 0.5f);
}

// The algorithm already differs from its default when the processor is prepared, and the first
// block must not fade. Only a change between two running blocks starts a fade. What is left of it
// after the block is checked as a range, above 0 and at most 0.08 s.
TEST_F(BlockTest, ChangingTheAlgorithmFadesTheGainCurveButNotAfterPreparation)
{
    setValue("group", 1.0f);
    processor.prepareToPlay(48000.0, 256);
    auto block = sine(256);
    run(block);
    EXPECT_EQ(engine().finalGainCrossfadeSeconds, 0.0f);

    setValue("group", 0.0f);
    block = sine(256);
    run(block);
    EXPECT_GT(engine().finalGainCrossfadeSeconds, 0.0f);
    EXPECT_LE(engine().finalGainCrossfadeSeconds, 0.08f);
}

TEST_F(BlockTest, MeterHistoryIsPublishedAboutThirtyTimesASecond)
{
    ASSERT_GE(processor.getViewSlotIndex(), 0);
    struct Row
    {
        int blockSize;
        // Running total of points after each block, counted from the preparation of the row.
        std::vector<int> pointsAfterBlock;
    };
    // 1600 samples per point at 48 kHz; a block of more than twice that
    // writes one point and starts counting afresh.
    const Row rows[] = { { 512, { 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4 } }, { 4096, { 1, 2, 3 } } };
    // Samples beyond a point carry over. With blocks of 512 the fourth block reaches 2048, writes
    // a point and keeps 448; three more blocks make 1984, enough for the next. Dropping the
    // remainder would cost four blocks for every point. A block of 4096 is more than 3200, so it
    // writes one point and not two.
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.blockSize);
        processor.prepareToPlay(48000.0, row.blockSize);
        // The second row runs on the same slot after the first, so only the difference from this
        // count means anything.
        const uint32_t start = meterPointCount(slot());
        // A point carries the output peak of the blocks since the one before.
        float outPeak = 0.0f;
        float pointOutPeak = 0.0f;
        for (std::size_t b = 0; b < row.pointsAfterBlock.size(); ++b)
        {
            const uint32_t before = meterPointCount(slot());
            auto block = sine(row.blockSize);
            run(block);
            outPeak = std::max(outPeak, block.getMagnitude(0, row.blockSize));
            // A point appeared during this block, so the peak gathered up to and including it
            // belongs to that point, and gathering starts again.
            if (meterPointCount(slot()) != before)
            {
                pointOutPeak = outPeak;
                outPeak = 0.0f;
            }
            ASSERT_EQ(meterPointCount(slot()) - start, static_cast<uint32_t>(row.pointsAfterBlock[b])) << b;
        }
        const MeterPoint point = meterPointAt(slot(), meterPointCount(slot()) - 1);
        // 20 * log10(0.5) is -6.0206, the level of the sine's amplitude of 0.5.
        EXPECT_NEAR(point.inDb, -6.0206f, 0.01f);
        EXPECT_NEAR(point.outDb, 20.0f * std::log10(pointOutPeak), 1e-4f);
        EXPECT_LT(point.outDb, point.inDb + 0.5f);
        EXPECT_EQ(point.gain, 1.0f);
    }
}

TEST_F(BlockTest, PublishesTheSlotWordsEveryBlock)
{
    processor.prepareToPlay(48000.0, 512);
    // Set after preparation, so the words below can only be right if the block itself reads the
    // parameters and publishes them. The amount of 45.5 travels as the whole number 455 in tenths.
    setValue("link", 2.0f);
    setValue("weight", 3.0f);
    setValue("sgDepth", -30.0f);
    setValue("amount", 45.5f);
    auto block = sine(512);
    run(block);
    EXPECT_EQ(word(slot().activeLinkGroup).load(), 2);
    EXPECT_EQ(word(slot().weightDb).load(), 3);
    EXPECT_EQ(word(slot().safeguardDepthDb).load(), -30);
    EXPECT_EQ(word(slot().cleanTenths).load(), 455);
    EXPECT_EQ(word(slot().muted).load(), 0);
    EXPECT_EQ(engine().weightDb, 3.0f);
    EXPECT_EQ(engine().safeguardDepthDb, -30.0f);

    // Muted: a 20 ms ramp (960 samples), then exact zeros and a gain of 0.
    setValue("mute", 1.0f);
    // Eight blocks are 4096 samples. The ramp ends inside the second, so the last block is silent
    // throughout, and a meter point covering only silent blocks is written before the loop ends.
    for (int i = 0; i < 8; ++i)
    {
        block = sine(512);
        run(block);
    }
    EXPECT_TRUE(allZero(block));
    EXPECT_EQ(word(slot().muted).load(), 1);
    EXPECT_TRUE(engine().muteActive);
    EXPECT_EQ(processor.getMeters().outPk.load(), -100.0f);
    EXPECT_EQ(meterPointAt(slot(), meterPointCount(slot()) - 1).gain, 0.0f);

    setValue("bypass", 1.0f);
    block = sine(512);
    run(block);
    // The link group is given up in the first block after bypass is set, at 512 samples, well
    // before a gate ramp of 1440 samples could end.
    EXPECT_EQ(word(slot().activeLinkGroup).load(), 0);
}

// Feeds gain curves with chosen bins cut to 0.1 and checks how many separate notches are counted.
// The timers carry the hold time from call to call, so each row starts with fresh ones.
TEST(NotchesMeter, CountsHeldGroupsOfAtMostEightBins)
{
    struct Row
    {
        const char* name;
        std::vector<int> cutBins;
        int expected;
    };
    // The distance runs from the last bin of one run to the first of the next: 11 to 14 is 3 and
    // joins, 11 to 15 is 4 and separates. Width covers the whole group, so 50 to 57 is eight bins
    // and counts, while 50 to 58 is nine and does not. Bins 0 and 512 are the two ends of the 513.
    const Row rows[] = {
        { "none", {}, 0 },
        { "two adjacent bins", { 40, 41 }, 1 },
        { "runs three bins apart join", { 10, 11, 14, 15 }, 1 },
        { "runs four bins apart count apart", { 10, 11, 15, 16 }, 2 },
        { "eight bins wide", { 50, 51, 52, 53, 54, 55, 56, 57 }, 1 },
        { "nine bins wide", { 50, 51, 52, 53, 54, 55, 56, 57, 58 }, 0 },
        { "edge bins skipped", { 0, 512 }, 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<float> howl(513, 1.0f), reducer(513, 1.0f), event(513, 1.0f), timers(2049, 0.0f);
        for (int k : row.cutBins)
            howl[static_cast<std::size_t>(k)] = 0.1f;
        // Held only after more than 0.1 s below the level.
        EXPECT_EQ(countHeldNotches(howl, 1.0f, reducer, event, 513, 0.06f, timers), 0);
        // The second call brings the time to 0.12 s, past the limit that the first call's 0.06 s
        // did not reach.
        EXPECT_EQ(countHeldNotches(howl, 1.0f, reducer, event, 513, 0.06f, timers), row.expected);
    }

    // The ring detector's broadband part does not count as a notch.
    std::vector<float> howl(513, 0.2f), ones(513, 1.0f), timers(2049, 0.0f);
    // The step of 0.2 s is past the hold time in a single call, so a hold still running cannot
    // explain the zero.
    EXPECT_EQ(countHeldNotches(howl, 0.2f, ones, ones, 513, 0.2f, timers), 0);
    // Vectors too short for the bins count nothing.
    EXPECT_EQ(countHeldNotches(std::vector<float>(100, 0.0f), 1.0f, ones, ones, 513, 0.2f, timers), 0);
}

// The caller keeps both the shown count and the hold time and passes them in again each time.
// After the rise to 2, five empty calls of 0.25 s make 1.25 s and keep it; the sixth reaches 1.5 s
// and drops it. Steps of 0.25 are exact in binary, so no rounding shifts that moment.
TEST(NotchesMeter, ShowsARiseAtOnceAndFallsBackAfterOneAndAHalfSeconds)
{
    int32_t shown = 0;
    float hold = 0.0f;
    holdNotchCount(2, 0.25f, shown, hold);
    EXPECT_EQ(shown, 2);
    for (int i = 0; i < 5; ++i)
    {
        holdNotchCount(0, 0.25f, shown, hold);
        ASSERT_EQ(shown, 2) << i;
    }
    holdNotchCount(0, 0.25f, shown, hold);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(hold, 0.0f);
}
} // namespace quillane::test
