#pragma once

#include <juce_events/juce_events.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillane::webbridge
{
// One request that passed every check of the server: loopback Host, our own
// Origin, the secret path prefix and the size limits.
struct HttpRequest
{
    std::string method;
    // What follows the secret prefix, starting with '/' ("/" for the page root),
    // without the query; the query without its '?'.
    std::string path;
    std::string query;
    // Header names in lower case, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    const std::string* header(std::string_view lowerCaseName) const;
};

struct HttpResponse
{
    int status = 404;
    std::string contentType;
    std::string body;
    // Keeps the connection open as a server-sent event stream.
    bool eventStream = false;
};

// A small HTTP/1.1 server on 127.0.0.1 that only the editor's own page can use:
// it listens on a port the kernel picks, every path must start with a secret
// token of 256 random bits, the Host header must name the loopback address and
// port, and an Origin, when sent (always for POST), must be the page's own.
// Heads, bodies and connections are limited in size and number. It runs on the
// message thread: a timer polls the non-blocking sockets, so it needs no thread
// of its own. Every answer but an event stream closes its connection.
class LoopbackServer : private juce::Timer
{
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    static constexpr std::size_t maxHeadBytes = 8192;
    static constexpr std::size_t maxBodyBytes = 1 << 20;
    static constexpr std::size_t maxConnections = 32;
    static constexpr std::size_t maxPendingEventBytes = 4 << 20;
    static constexpr int requestTimeoutMs = 10000;
    static constexpr int pollIntervalMs = 4;

    LoopbackServer();
    ~LoopbackServer() override;

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds and starts polling. False when no socket could be had.
    bool start(Handler handler);
    bool isRunning() const noexcept { return listenSocket >= 0; }
    // Closes the listening socket and every connection.
    void stop();

    int port() const noexcept { return boundPort; }
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // origin() + "/<token>/": the page root every served path lives under.
    std::string rootUrl() const;

    // Appends bytes to every open event stream and sends what the sockets take.
    void sendToEventStreams(std::string_view bytes);
    void closeEventStreams();
    int eventStreamCount() const noexcept;

    // One round of accepting, reading, answering and writing (what the timer does).
    void poll();

private:
    struct Connection;

    void timerCallback() override { poll(); }
    void acceptPending();
    bool readFrom(Connection& connection);
    void answerIfComplete(Connection& connection);
    void refuse(Connection& connection, int status);
    void respond(Connection& connection, const HttpResponse& response);
    bool flush(Connection& connection);
    bool checkRequest(Connection& connection, HttpRequest& request, std::size_t& bodyLength);

    Handler handler;
    int listenSocket = -1;
    int boundPort = 0;
    std::string token;
    std::vector<std::unique_ptr<Connection>> connections;
};

// Writes a response head and body as one HTTP/1.1 message.
std::string formatHttpResponse(const HttpResponse& response);
} // namespace quillane::webbridge
