/*
 * Checks the state an engine starts with, what its full and soft resets take back, and what its
 * destruction does to a link slot it holds. For the resets, a helper processes a signal and then
 * overwrites members by hand, so that there is something to clear. The engine has to be prepared
 * before that, since only then does its lookahead child exist. A full reset is expected to reach
 * the engine and the child, a soft reset only the feedback state of the engine it is called on.
 */
#include "engine/VoiceEngine.h"

#include "engine/SettingsBuilder.h"
#include "link/LinkTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quillane
{
namespace
{
bool isUnitImpulse(const std::vector<float>& taps)
{
    // The test for an empty vector comes first because back() must not be called on one. The 1 has
    // to be in the last tap: { 0, 0, 1 } passes and { 1, 0, 0 } does not.
    return ! taps.empty() && taps.back() == 1.0f
           && std::all_of(taps.begin(), taps.end() - 1, [](float x) { return x == 0.0f; });
}

// Leaves state behind in every part the resets are meant to clear.
void dirty(VoiceEngine& engine)
{
    // At a hop of 64 this completes 15 hops and leaves 40 samples waiting, so the hop buffer and
    // its fill count are in use too.
    std::vector<float> block(1000);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = 0.3f * static_cast<float>((i * 7919) % 101) / 101.0f;
    engine.process(block.data(), static_cast<int>(block.size()), nullptr, false);
    // Written after the processing, because the hops it completes could overwrite these values.
    engine.firTaps.assign(engine.firTaps.size(), 0.01f);
    // Any position below the hop of 64 stands for a crossfade still under way.
    engine.firCrossfadePos = 3;
    engine.howlGain.assign(engine.howlGain.size(), 0.5f);
    engine.armTimer = 2.0f;
    engine.removedDb = -7.0f;
    engine.sceneBlend = 0.7f;
    engine.t60Seconds = 2.5f;
}
} // namespace

TEST(EngineConstruction, StartsAt48kWithDefaults)
{
    VoiceEngine engine;
    EXPECT_EQ(engine.sampleRate, 48000.0);
    EXPECT_EQ(engine.fftSize, 1024);
    EXPECT_EQ(engine.hopSize, 64);
    EXPECT_EQ(engine.numBins, 513);
    EXPECT_EQ(engine.hopSeconds, 64.0f / 48000.0f);
    EXPECT_EQ(engine.linkSlot, -1);
    EXPECT_EQ(engine.t60Seconds, 1.0f);
    EXPECT_EQ(engine.automixGain, 1.0f);
    EXPECT_EQ(engine.safeguardDepthDb, -24.0f);
    EXPECT_TRUE(engine.maskNetworksBound);
    // The 48 kHz figures above are set at construction, but the engine does not count as prepared
    // until prepare has run.
    EXPECT_FALSE(engine.isPrepared());
    // Comparing bytes covers the whole record without naming its fields, so a field added later is
    // checked too.
    EXPECT_EQ(std::memcmp(&engine.settings, &defaultEngineSettings, sizeof(EngineSettings)), 0);
    // The second loop-notch analyser starts from its own fixed values.
    EXPECT_EQ(engine.loopNotch2.config.changeScoreDb, 1000000.0f);
    EXPECT_EQ(engine.loopNotch2.config.stepHoldSeconds, 60.0f);
    EXPECT_EQ(engine.loopNotch1.config.stepHoldSeconds, 300.0f);
}

TEST(EngineConstruction, DestructionFreesTheLinkSlotItHolds)
{
    constexpr int place = 61;
    auto& slot = linkTable().slots[place];
    // The slot is filled in by hand, as if an engine had claimed it; the engine below is merely
    // given its index.
    word(slot.inUse).store(1);
    word(slot.linkGroup).store(3);
    word(slot.stampMs).store(1234u);
    {
        // The inner scope ends the engine's life before the checks, so they see what its
        // destructor left in the table.
        VoiceEngine engine;
        engine.linkSlot = place;
    }
    EXPECT_EQ(word(slot.inUse).load(), 0);
    EXPECT_EQ(word(slot.linkGroup).load(), 0);
    // The time stamp stays as it was: freeing a slot clears only its use flag and its group.
    EXPECT_EQ(word(slot.stampMs).load(), 1234u);
}

TEST(EngineReset, FullResetRestoresThePreparedStateInEngineAndChild)
{
    VoiceEngine engine;
    engine.prepare(48000.0);
    dirty(engine);
    dirty(*engine.lookaheadEngine);
    // Only the outer engine is reset; the loop below then expects the child to be restored by the
    // same call.
    engine.reset();

    for (VoiceEngine* e : { &engine, engine.lookaheadEngine.get() })
    {
        EXPECT_TRUE(isUnitImpulse(e->firTaps));
        EXPECT_TRUE(isUnitImpulse(e->previousFirTaps));
        EXPECT_EQ(e->firCrossfadePos, e->hopSize);
        EXPECT_EQ(e->hopFill, 0);
        EXPECT_TRUE(std::all_of(e->hopBuffer.begin(), e->hopBuffer.end(), [](float x) { return x == 0.0f; }));
        EXPECT_TRUE(std::all_of(e->firHistory[0].begin(), e->firHistory[0].end(), [](float x) { return x == 0.0f; }));
        EXPECT_TRUE(std::all_of(e->howlGain.begin(), e->howlGain.end(), [](float x) { return x == 1.0f; }));
        EXPECT_EQ(e->armTimer, 0.0f);
        EXPECT_EQ(e->removedDb, 0.0f);
        EXPECT_EQ(e->sceneBlend, 0.0f);
        EXPECT_EQ(e->interference.roomDecayEstimator.bandDecaySeconds[3], 1.0f);
        // The room decay time shown is not the reset's to change.
        EXPECT_EQ(e->t60Seconds, 2.5f);
    }
}

TEST(EngineReset, SoftResetClearsFeedbackStateAndKeepsTheVoicePath)
{
    VoiceEngine engine;
    engine.prepare(48000.0);
    dirty(engine);
    dirty(*engine.lookaheadEngine);
    // Copied after the engine was dirtied: the soft reset has to keep these values, not the
    // prepared ones.
    const std::vector<float> taps = engine.firTaps;
    const std::vector<float> history = engine.firHistory[0];
    const int fill = engine.hopFill;
    const int fade = engine.firCrossfadePos;

    engine.softReset();
    EXPECT_TRUE(std::all_of(engine.howlGain.begin(), engine.howlGain.end(), [](float x) { return x == 1.0f; }));
    EXPECT_EQ(engine.armTimer, 0.0f);
    EXPECT_EQ(engine.firTaps, taps);
    EXPECT_EQ(engine.firHistory[0], history);
    EXPECT_EQ(engine.hopFill, fill);
    EXPECT_EQ(engine.firCrossfadePos, fade);
    // The scene blend and the removed level also stay, although a full reset sets both to 0.
    EXPECT_EQ(engine.sceneBlend, 0.7f);
    EXPECT_EQ(engine.removedDb, -7.0f);
    // The processor soft-resets the child itself.
    EXPECT_EQ(engine.lookaheadEngine->howlGain.front(), 0.5f);
    EXPECT_EQ(engine.lookaheadEngine->armTimer, 2.0f);
}

TEST(EngineReset, RoomDecayStartsFromTheStrengthSettingWhenPositive)
{
    VoiceEngine engine;
    engine.prepare(48000.0);
    engine.settings.strengthAmount = 0.6f;
    engine.reset();
    // A positive strength is taken as the starting decay time in seconds, so 0.6 gives 0.6 s; 0
    // falls back to 1 s.
    EXPECT_EQ(engine.interference.roomDecayEstimator.bandDecaySeconds[0], 0.6f);
    // The same engine is reset again, so the 0.6 from the first reset has to be replaced and not
    // merely left alone.
    engine.settings.strengthAmount = 0.0f;
    engine.reset();
    EXPECT_EQ(engine.interference.roomDecayEstimator.bandDecaySeconds[0], 1.0f);
}
} // namespace quillane
