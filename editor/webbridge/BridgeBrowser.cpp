#include "editor/webbridge/BridgeBrowser.h"

#include <cstdlib>

namespace quillane::webbridge
{
BridgeBrowser::BridgeBrowser(const webbridge::Options& options)
    : juce::WebBrowserComponent(options.browserOptions), emitterUsers(options.emitterUsers), bridge(options)
{
    for (auto* user : emitterUsers)
        user->attachEmitter(this);
}

BridgeBrowser::~BridgeBrowser()
{
    for (auto* user : emitterUsers)
        user->attachEmitter(nullptr);
}

void BridgeBrowser::goToResourceRoot()
{
    // The server starts only now, after the framework has started the web view's
    // process, so that process holds none of its sockets.
    if (bridge.start())
        goToURL(juce::String(bridge.rootUrl()));
}

void BridgeBrowser::emitEventIfBrowserIsVisible(const juce::Identifier& eventId, const juce::var& payload)
{
    if (isVisible())
        bridge.emitEvent(eventId, payload);
}

bool BridgeBrowser::pageAboutToLoad(const juce::String& newURL)
{
    return bridge.isPageAddress(newURL);
}

bool canShowWebView()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}
} // namespace quillane::webbridge
