#include "BundleFixture.h"
#include "FeedbackLoop.h"

namespace quillane::test
{
TEST_F(BundleTest, HoldsAFeedbackLoopThatRunsAwayWithoutIt)
{
    const FeedbackLoopSpec spec;
    const auto open = runFeedbackLoop(nullptr, spec);
    // Without the plug-in the ring grows to full scale within the run.
    ASSERT_GT(open.peakDb(spec.seconds - 2.0, spec.sampleRate), -1.0f);

    struct Case
    {
        const char* mode;
        float group;
    };
    for (const Case c : { Case { "Live", 0.0f }, Case { "Ensemble", 1.0f } })
    {
        SCOPED_TRACE(c.mode);
        auto plugin = loadBundle(builtBundlePath(), 1, false);
        ASSERT_TRUE(plugin->setChannels(1));
        ASSERT_TRUE(plugin->setParameter("group", c.group));
        ASSERT_TRUE(plugin->prepare(spec.sampleRate, spec.blockSize));
        const auto held = runFeedbackLoop(plugin.get(), spec);
        // With it the loop is held well below howling for the last two seconds.
        EXPECT_LT(held.peakDb(spec.seconds - 2.0, spec.sampleRate), -20.0f);
    }
}
} // namespace quillane::test
