#include "EngineFixtures.h"

#include "feedback/VoiceSynth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillane
{
namespace
{
// With the shipped band-history tables, running speech with no PA return
// leaves the band-history gain at 1.0, in Live and in Ensemble, at full Clean
// (the network and the subtraction run on every hop).
TEST(BandHistoryInTheEngine, ShippedTablesKeepTheGainAtOneOnSpeech)
{
    for (bool ensemble : { false, true })
    {
        VoiceEngine engine;
        ParameterValues values;
        values.amount = 100.0f;
        values.group = ensemble ? 1.0f : 0.0f;
        EngineSettings built;
        buildEngineSettings(built, values, 0);
        pushEngineSettings(engine, built);
        engine.prepare(48000.0);

        test::VoiceSynth voice(48000.0f, test::makeSpeech(7, 140.0f, 4.0f), 0.01f, 3);
        std::vector<float> block(256);
        float worst = 0.0f;
        for (int b = 0; b < 48000 * 4 / 256; ++b)
        {
            voice.render(block.data(), 256);
            for (auto& s : block)
                s *= 0.3f;
            engine.process(block.data(), 256, nullptr, false);
            for (float g : engine.bandHistoryNetwork.bandHistoryGain)
                worst = std::max(worst, std::abs(g - 1.0f));
        }
        EXPECT_FALSE(engine.bandHistoryNetwork.awaitingFirstUpdate) << ensemble; // the network did run
        EXPECT_LE(worst, 1e-6f) << (ensemble ? "Ensemble" : "Live");
        for (float s : block)
            ASSERT_TRUE(std::isfinite(s));
    }
}
} // namespace
} // namespace quillane
