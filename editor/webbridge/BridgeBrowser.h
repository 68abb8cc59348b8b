#pragma once

#include "editor/webbridge/BridgeOptions.h"
#include "editor/webbridge/PageBridge.h"

namespace quillane::webbridge
{
// The editor's web view: the framework's browser component showing the page
// that the bridge serves. It never leaves that page: every navigation to an
// address outside the page root is refused, and new windows are never opened.
class BridgeBrowser final : public juce::WebBrowserComponent, public EventEmitter
{
public:
    explicit BridgeBrowser(const webbridge::Options& options);
    ~BridgeBrowser() override;

    // Starts the bridge and shows the page root (the provider's "/").
    void goToResourceRoot();

    void emitEventIfBrowserIsVisible(const juce::Identifier& eventId, const juce::var& payload) override;

    bool pageAboutToLoad(const juce::String& newURL) override;
    void newWindowAttemptingToLoad(const juce::String&) override {}

    PageBridge& getBridge() noexcept { return bridge; }

private:
    std::vector<EmitterUser*> emitterUsers;
    PageBridge bridge;
};

// True when a web view can be shown at all: an X display to draw on.
bool canShowWebView();
} // namespace quillane::webbridge
