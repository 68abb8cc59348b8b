#include "editor/webbridge/BridgeBrowser.h"

#include <cstdlib>
#include <dlfcn.h>

namespace quillane::webbridge
{
namespace
{
// The framework loads WebKitGTK and GTK into the host process by name and
// unloads them when it shuts down (the last instance closed), while threads
// WebKit started there (speech, media) still run their code: the next editor
// then crashes the host. Pinned once, they stay loaded for the process's life.
bool pinWebKitLibraries()
{
    for (const char* name : { "libgtk-3.so", "libwebkit2gtk-4.0.so" })
        ::dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return true;
}

const juce::WebBrowserComponent::Options& withLibrariesPinned(const juce::WebBrowserComponent::Options& options)
{
    static const bool pinned = pinWebKitLibraries();
    juce::ignoreUnused(pinned);
    return options;
}
} // namespace

BridgeBrowser::BridgeBrowser(const webbridge::Options& options)
    : juce::WebBrowserComponent(withLibrariesPinned(options.browserOptions)), emitterUsers(options.emitterUsers),
      bridge(options)
{
    for (auto* user : emitterUsers)
        user->attachEmitter(this);
}

BridgeBrowser::~BridgeBrowser()
{
    for (auto* user : emitterUsers)
        user->attachEmitter(nullptr);
}

void BridgeBrowser::retire(std::unique_ptr<BridgeBrowser> browser)
{
    if (browser == nullptr)
        return;
    browser->retiring = true;
    for (auto* user : browser->emitterUsers)
        user->attachEmitter(nullptr);
    browser->emitterUsers.clear();
    browser->bridge.shutdown();
    browser->stop();
    browser->setVisible(false);
    if (auto* parent = browser->getParentComponent())
        parent->removeChildComponent(browser.get());
    constexpr int settleMs = 300;
    juce::Timer::callAfterDelay(settleMs, [raw = browser.release()] { delete raw; });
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
    return ! retiring && bridge.isPageAddress(newURL);
}

bool canShowWebView()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}
} // namespace quillane::webbridge
