#include "AutomixTestRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

// The shipped Automix network in four linked engines: one talker at a time,
// each microphone also hearing the other talkers 10 dB lower.

namespace quillane
{
namespace
{
constexpr std::size_t hopLength = 64;
constexpr std::size_t segment = 48000; // one second per talker
} // namespace

TEST(AutomixNetworkBehaviour, OpensTheTalkersMicrophoneAndClosesTheOthers)
{
    // Talkers 0, 1, 2, 3, a pause of a second, then talker 1 again.
    const int order[] = { 0, 1, 2, 3, -1, 1 };
    const std::size_t length = std::size(order) * segment;
    const auto mics = test::crosstalkMics(length, 4, [&](std::size_t n) { return order[n / segment]; });

    test::AutomixRig rig(4);
    const std::size_t settle = 150 * 48; // 150 ms
    float worstTalkerDb = 0.0f;
    float worstOtherDb = -200.0f;
    for (std::size_t at = 0; at + hopLength <= length; at += hopLength)
    {
        rig.hop(mics, at);
        const std::size_t seg = at / segment;
        int who = order[seg];
        if (who < 0)
        {
            // The last talker's microphone stays open through the pause.
            for (std::size_t m = 0; m < 4; ++m)
                ASSERT_EQ(rig.engines[m]->automixNetwork.micOpen, m == 3 ? 1 : 0) << m << " at " << at;
            continue;
        }
        // The first talker: the group is still joining.
        if (seg == 0 && at < segment / 2)
            continue;
        if (at % segment < settle)
            continue;
        for (std::size_t m = 0; m < 4; ++m)
        {
            const float g = rig.gainDb(m);
            if (static_cast<int>(m) == who)
                worstTalkerDb = std::min(worstTalkerDb, g);
            else
                worstOtherDb = std::max(worstOtherDb, g);
        }
    }
    std::printf("talker worst %.2f dB, others worst %.2f dB\n", worstTalkerDb, worstOtherDb);
    EXPECT_GT(worstTalkerDb, -0.5f);
    EXPECT_LT(worstOtherDb, -15.0f);
}
} // namespace quillane
