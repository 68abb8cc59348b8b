#pragma once

#include "tools/host/PluginHost.h"

#include <gtest/gtest.h>

namespace quillane::test
{
// Path of the built bundle, handed in by the build.
inline juce::String builtBundlePath()
{
    return QUILLANE_TEST_BUNDLE;
}

// Loads the built bundle the way a host does, with a message thread of its own.
class BundleTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;

    std::unique_ptr<host::PluginHost> loadBundle(const juce::String& path = builtBundlePath(), int channels = 2,
                                                  bool prepare = true)
    {
        auto plugin = std::make_unique<host::PluginHost>();
        EXPECT_TRUE(plugin->load(path)) << plugin->getLastError();
        if (plugin->isLoaded() && prepare)
        {
            EXPECT_TRUE(plugin->setChannels(channels)) << plugin->getLastError();
            EXPECT_TRUE(plugin->prepare(48000.0, 256)) << plugin->getLastError();
        }
        return plugin;
    }
};
} // namespace quillane::test
