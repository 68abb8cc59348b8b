#pragma once

#include "editor/webbridge/BridgeOptions.h"
#include "editor/webbridge/LoopbackServer.h"

#include <memory>
#include <string>

namespace quillane::webbridge
{
// The native half of the page protocol, served over the loopback server.
//
// Serving "index.html" starts a new page session: a small script, placed first
// in the page's <head>, defines the object the framework's page scripts expect
// (window.__JUCE__ with its initialisation data and postMessage). The page's
// messages travel as POSTs, one at a time so their order holds, and events to
// the page as one server-sent event stream. Messages and streams of an older
// session are refused, so only the page loaded last talks to the editor.
class PageBridge
{
public:
    static constexpr const char* messagesPath = "/__bridge__/messages";
    static constexpr const char* eventsPath = "/__bridge__/events";
    static constexpr int maxMessagesPerPost = 4096;

    explicit PageBridge(Options options);
    ~PageBridge();

    bool start();
    // Closes every connection and drops every function and listener: after
    // this nothing the page sends reaches the native side.
    void shutdown();
    bool isRunning() const noexcept { return server.isRunning(); }
    // The page root: every address of the page starts with it.
    std::string rootUrl() const { return server.rootUrl(); }
    bool isPageAddress(const juce::String& url) const;

    // Sends {eventId, payload} to the page of the current session, if connected.
    void emitEvent(const juce::Identifier& eventId, const juce::var& payload);
    bool isPageConnected() const noexcept { return server.eventStreamCount() > 0; }
    // Messages of the current page carried out so far (a sign of a working page).
    int getMessageCount() const noexcept { return messageCount; }

    LoopbackServer& getServer() noexcept { return server; }

private:
    HttpResponse handle(const HttpRequest& request);
    HttpResponse servePage(const HttpRequest& request);
    HttpResponse openEvents(const HttpRequest& request);
    HttpResponse takeMessages(const HttpRequest& request);
    bool isCurrentSession(const HttpRequest& request) const;
    void dispatch(const juce::String& messageText);
    void invoke(const juce::var& payload);
    std::string pageScript() const;

    Options options;
    LoopbackServer server;
    std::string session;
    juce::int64 lastSequence = -1;
    int messageCount = 0;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// Places script first inside the page's <head> (or at the very start when the
// page has none).
std::string injectIntoHead(const std::string& html, const std::string& script);
} // namespace quillane::webbridge
