#include "AllocationCounter.h"

#include "engine/SettingsBuilder.h"
#include "engine/VoiceEngine.h"
#include "engine/stages/RustleNetworkLayout.h"
#include "link/LinkTable.h"
#include "processor/QuillaneProcessor.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

namespace quillane::test
{
namespace
{
class AllocationTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    QuillaneProcessor processor;
    juce::MidiBuffer midi;

    // Message thread, outside any counting scope: a host changing a parameter.
    void set(const char* id, float plainValue)
    {
        auto* p = processor.getValueTreeState().getParameter(id);
        ASSERT_NE(p, nullptr) << id;
        p->setValueNotifyingHost(p->convertTo0to1(plainValue));
    }

    static void fill(juce::AudioBuffer<float>& buffer, int block, bool identical)
    {
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const float left = 0.6f * std::sin(0.013f * static_cast<float>(i + 977 * block));
            buffer.setSample(0, i, left);
            buffer.setSample(1, i, identical ? left : 0.5f * std::cos(0.029f * static_cast<float>(i + 131 * block)));
        }
    }

    // Runs blocks of every size up to the announced one, distinct and
    // identical channels, and counts what the blocks allocate.
    long countBlocks(int blocks, int maxBlock)
    {
        juce::AudioBuffer<float> buffers[] = { juce::AudioBuffer<float>(2, 1), juce::AudioBuffer<float>(2, 37),
                                               juce::AudioBuffer<float>(2, 64), juce::AudioBuffer<float>(2, maxBlock) };
        long total = 0;
        for (int b = 0; b < blocks; ++b)
        {
            auto& buffer = buffers[b % 4];
            fill(buffer, b, b % 3 == 0);
            AllocationScope scope;
            processor.processBlock(buffer, midi);
            total += scope.count();
        }
        return total;
    }
};
} // namespace

TEST_F(AllocationTest, TheCounterSeesAllocationsOfThisThread)
{
    // Through a volatile pointer, so the compiler cannot drop the pairs.
    static void* volatile sink = nullptr;
    AllocationScope scope;
    sink = ::operator new(24);
    ::operator delete(sink);
    sink = std::malloc(16);
    std::free(sink);
    sink = ::operator new(64, std::align_val_t { 64 });
    ::operator delete(sink, std::align_val_t { 64 });
    EXPECT_EQ(scope.count(), 3);
}

TEST_F(AllocationTest, BlocksAllocateNothingAfterPreparation)
{
    for (double rate : { 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        processor.prepareToPlay(rate, 512);
        EXPECT_EQ(countBlocks(200, 512), 0);

        // Every switch the parameters reach: fully off and back (soft resets),
        // mute, the algorithm changes with their crossfade, Riz Ivazov, Automix.
        const std::pair<const char*, float> changes[] = {
            { "bypass", 1.0f }, { "bypass", 0.0f }, { "amount", 0.0f }, { "amount", 55.0f }, { "group", 1.0f },
            { "group", 0.0f },  { "rustle", 1.0f }, { "mute", 1.0f },   { "mute", 0.0f },    { "link", 2.0f },
        };
        for (const auto& [id, value] : changes)
        {
            SCOPED_TRACE(id);
            set(id, value);
            EXPECT_EQ(countBlocks(60, 512), 0);
        }
    }
}

TEST_F(AllocationTest, RecoveringFromNonFiniteOutputAllocatesNothing)
{
    processor.prepareToPlay(48000.0, 512);
    EXPECT_EQ(countBlocks(20, 512), 0);

    // Plant a fault in the engine: its output turns NaN, the processor
    // silences the block and prepares the engine again on this thread.
    auto& engine = const_cast<VoiceEngine&>(processor.getEngine());
    juce::AudioBuffer<float> buffer(2, 512);
    for (int round = 0; round < 3; ++round)
    {
        engine.firTaps.back() = std::numeric_limits<float>::quiet_NaN();
        engine.previousFirTaps.back() = std::numeric_limits<float>::quiet_NaN();
        fill(buffer, round, false);
        AllocationScope scope;
        processor.processBlock(buffer, midi);
        EXPECT_EQ(scope.count(), 0);
        EXPECT_EQ(buffer.getSample(0, 100), 0.0f);
        EXPECT_EQ(engine.firTaps.back(), 1.0f);
    }

    // Non-finite input is silenced at entry and needs no recovery at all.
    fill(buffer, 7, false);
    buffer.setSample(0, 3, std::numeric_limits<float>::infinity());
    AllocationScope scope;
    processor.processBlock(buffer, midi);
    EXPECT_EQ(scope.count(), 0);
}

TEST(EngineAllocation, AnalysingAHopAllocatesNothing)
{
    // Live and Ensemble as the builder writes them, and the overlap-add mode,
    // at every frame size.
    for (double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
        for (int mode = 0; mode < 3; ++mode)
        {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, mode " << mode);
            VoiceEngine engine;
            ParameterValues values;
            values.group = mode == 1 ? 1.0f : 0.0f;
            values.rustle = 1.0f;
            EngineSettings built;
            buildEngineSettings(built, values, 0);
            pushEngineSettings(engine, built);
            engine.prepare(rate);
            if (mode == 2)
                engine.settings.useMinPhaseFir = 0;
            AllocationScope scope;
            for (int hop = 0; hop < 40; ++hop)
            {
                for (std::size_t i = 0; i < engine.hopBuffer.size(); ++i)
                    engine.hopBuffer[i] = 0.3f * std::sin(0.02f * static_cast<float>(i + hop * engine.hopBuffer.size()))
                                          * static_cast<float>(hop % 4);
                engine.analyseHop();
            }
            EXPECT_EQ(scope.count(), 0);
            EXPECT_EQ(engine.hopCount, 40);
        }
}

TEST(EngineAllocation, LinkedEnginesAllocateNothingJoiningExchangingAndLeaving)
{
    linkTable(); // opened once per process, before any engine runs
    std::array<std::unique_ptr<VoiceEngine>, 3> engines;
    for (auto& engine : engines)
    {
        engine = std::make_unique<VoiceEngine>();
        EngineSettings built;
        buildEngineSettings(built, ParameterValues {}, 0);
        pushEngineSettings(*engine, built);
        engine->prepare(48000.0);
    }
    AllocationScope scope;
    for (int hop = 0; hop < 900; ++hop)
        for (std::size_t e = 0; e < engines.size(); ++e)
        {
            auto& engine = *engines[e];
            // Joins, a change of number, and a leave, at different hops.
            engine.settings.linkGroup = hop < 10 * static_cast<int>(e) ? 0 : (hop < 600 ? 2 : (e == 0 ? 3 : 0));
            for (std::size_t i = 0; i < engine.hopBuffer.size(); ++i)
                engine.hopBuffer[i] = 0.3f * std::sin(0.02f * static_cast<float>(i + (hop + 7 * e) * engine.hopBuffer.size()));
            engine.analyseHop();
        }
    EXPECT_EQ(scope.count(), 0);
    EXPECT_EQ(engines[1]->linkSlot, -1);
    EXPECT_GE(engines[0]->linkSlot, 0);
}

TEST(EngineAllocation, PreparingAgainAtTheSameRateAllocatesNothing)
{
    for (double rate : { 44100.0, 48000.0, 192000.0 })
    {
        SCOPED_TRACE(rate);
        VoiceEngine engine;
        engine.prepare(rate);
        std::vector<float> left(3000, 0.25f), right(3000, -0.25f);
        engine.process(left.data(), 3000, right.data(), false);
        AllocationScope scope;
        engine.prepare(rate);
        engine.process(left.data(), 3000, right.data(), false);
        engine.reset();
        engine.softReset();
        EXPECT_EQ(scope.count(), 0);
    }
}
TEST(EngineAllocation, RizIvazovDetectionAndFilterDesignAllocateNothing)
{
    // A table whose outputs detect rustle and cut the middle bands at once, so
    // every per-hop step runs, the filter design and its crossfade included.
    std::vector<float> table(rustle_layout::used, 0.0f);
    for (std::size_t i = 0; i < rustle_layout::features; ++i)
        table[rustle_layout::deviations + i] = 1.0f;
    for (std::size_t b = 0; b < rustle_layout::bands; ++b)
        table[rustle_layout::outputBiases + b] = b >= 14 && b < 26 ? -20.0f : 20.0f;
    table[rustle_layout::outputBiases + rustle_layout::bands] = 20.0f;

    RustleRemover rustle;
    rustle.prepare(48000.0, 1024, 64, 513, table);
    std::vector<float> power(513, 1e-3f), history(1024, 0.01f), out0(64, 0.1f), out1(64, -0.1f), dry(64, 0.1f);
    AllocationScope scope;
    for (int hop = 0; hop < 60; ++hop)
    {
        rustle.analyseHop(power.data(), history.data(), 1.0f);
        rustle.processPiece(out0.data(), out1.data(), dry.data(), 64, 1.0f);
    }
    const bool designed = rustle.rustleFirBypassed == 0;
    rustle.analyseHop(power.data(), history.data(), 0.0f);
    EXPECT_EQ(scope.count(), 0);
    EXPECT_TRUE(designed);
    EXPECT_EQ(rustle.rustleOff, 1);
}
} // namespace quillane::test
