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
    bool pageLoadHadNetworkError(const juce::String&) override { return ! retiring; }

    // Takes a web view out of service and deletes it a little later. The
    // framework's web-view thread waits on the message thread for each event of
    // the page (a navigation, a finished load); deleting the component while one
    // is on its way leaves both threads waiting for each other for ever. So the
    // page is stopped and the bridge closed at once (nothing reaches the editor
    // any more), and the component goes only once those events have been served.
    static void retire(std::unique_ptr<BridgeBrowser> browser);

    PageBridge& getBridge() noexcept { return bridge; }

private:
    bool retiring = false;
    std::vector<EmitterUser*> emitterUsers;
    PageBridge bridge;
};

// True when a web view can be shown at all: an X display to draw on.
bool canShowWebView();
} // namespace quillane::webbridge
