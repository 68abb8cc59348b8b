/*
 * Answers HTTP requests from a page on the same machine by polling non-blocking sockets in short
 * timer rounds. Each round in poll accepts new peers, reads what has arrived, parses and checks a
 * request once its head is complete, hands it to the handler and writes as much of the answer as
 * the socket takes. A connection carries its own buffers and flags between rounds, so a partial
 * read or write simply resumes in the next one. Connections are marked during a round and erased
 * at its end. Sockets are also listed process-wide, so that a forked child can close its copies.
 */
#include "editor/webbridge/LoopbackServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace quillane::webbridge
{
namespace
{
constexpr const char* loopbackAddress = "127.0.0.1";

// Gives 64 hex characters from 32 random bytes, or an empty string when the kernel gives none;
// start then refuses to run rather than serve under a guessable path.
std::string randomToken()
{
    unsigned char bytes[32] {};
    std::size_t got = 0;
    while (got < sizeof(bytes))
    {
        // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the
        // loop goes on from the bytes already filled.
        const auto n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const auto b : bytes)
    {
        // High half first, so the byte 0xa7 becomes "a7": 0xa7 >> 4 is 10, giving 'a', and 0xa7 &
        // 15 is 7.
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

// Compares without an early exit, so the time taken tells nothing of the token.
bool sameSecret(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    // Any differing bit is kept by the OR, so the result stays non-zero whatever follows.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string lowerCase(std::string_view text)
{
    std::string result(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 may be.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Strips spaces and tabs only. The result is a view into the caller's text, so it must be copied
// before that text changes.
std::string_view trimmed(std::string_view text) noexcept
{
    while (! text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (! text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

const char* reasonPhrase(int status) noexcept
{
    switch (status)
    {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// Every running server's sockets, so that a forked child (the framework starts
// each web view's process by fork without exec) can close them at once: a
// second editor's web view must not hold the first one's port or connections
// open after the first editor has closed them. Changed and read only on the
// message thread, which is also the thread that forks.
std::vector<int>& openSockets()
{
    static std::vector<int> sockets;
    return sockets;
}

void closeSocketsInForkedChild()
{
    // The child closes only its own copies of the descriptors; the parent's connections carry on.
    // A shutdown here would end them for both.
    for (const int s : openSockets())
        ::close(s);
}

void trackSocket(int s)
{
    // A fork handler cannot be unregistered, so the static makes sure it is added once per
    // process, however many servers come and go.
    static const bool registered = ::pthread_atfork(nullptr, nullptr, closeSocketsInForkedChild) == 0;
    juce::ignoreUnused(registered);
    openSockets().push_back(s);
}

void closeTrackedSocket(int s)
{
    auto& sockets = openSockets();
    // The number is forgotten as the socket closes, because the kernel may give it to an unrelated
    // file, which a forked child would then close.
    sockets.erase(std::remove(sockets.begin(), sockets.end(), s), sockets.end());
    ::close(s);
}
} // namespace

// One accepted peer and its progress: bytes gather in "in" until a request is whole, then
// "answered" is set and only "out" matters. It owns its socket, so erasing it from the list closes
// the connection.
struct LoopbackServer::Connection
{
    int socket = -1;
    std::string in;
    std::string out;
    // Set on accepting and never refreshed, so both time limits in poll count from the opening and
    // a peer cannot stretch them by sending slowly.
    juce::uint32 openedMs = 0;
    bool answered = false;
    bool eventStream = false;
    bool peerClosed = false;

    ~Connection()
    {
        if (socket >= 0)
            closeTrackedSocket(socket);
    }
};

// Finds the first header of that name, or null. The argument must already be lower case, and the
// pointer holds only while the headers are unchanged. Repeated headers have to be counted
// separately.
const std::string* HttpRequest::header(std::string_view lowerCaseName) const
{
    for (const auto& [name, value] : headers)
        if (name == lowerCaseName)
            return &value;
    return nullptr;
}

std::string formatHttpResponse(const HttpResponse& response)
{
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    if (! response.contentType.empty())
        text += "Content-Type: " + response.contentType + "\r\n";
    // The page is the module's own: never cached, never sniffed, and its address
    // (which carries the secret) is never passed on as a referrer.
    text += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
    // A stream has no known end, so it gets no Content-Length, and its body field is not sent;
    // events follow later through sendToEventStreams.
    if (response.eventStream)
        return text + "Connection: keep-alive\r\n\r\n";
    text += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    return text + response.body;
}

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer()
{
    stop();
}

void LoopbackServer::stop()
{
    // May be called repeatedly or before start. Clearing the list closes each peer through its
    // destructor, and dropping the handler releases whatever it captured.
    stopTimer();
    connections.clear();
    if (listenSocket >= 0)
        closeTrackedSocket(listenSocket);
    listenSocket = -1;
    handler = nullptr;
}

bool LoopbackServer::start(Handler requestHandler)
{
    // Already running: the token, port and first handler stay, and the new handler is ignored.
    if (listenSocket >= 0)
        return true;
    // Each fresh start draws a new token, so an address from before a stop no longer works.
    token = randomToken();
    if (token.empty())
        return false;

    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = 0; // the kernel picks a free ephemeral port
    ::inet_pton(AF_INET, loopbackAddress, &address.sin_addr);
    socklen_t length = sizeof(address);
    // The port was bound as 0, so getsockname is what tells the real one. On failure a plain close
    // is enough, since the socket is not tracked yet.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(s, 16) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ::close(s);
        return false;
    }
    listenSocket = s;
    trackSocket(s);
    boundPort = ntohs(address.sin_port);
    handler = std::move(requestHandler);
    startTimer(pollIntervalMs);
    return true;
}

std::string LoopbackServer::origin() const
{
    // Has no trailing slash because checkRequest compares it character for character with the
    // Origin header.
    return std::string("http://") + loopbackAddress + ":" + std::to_string(boundPort);
}

std::string LoopbackServer::rootUrl() const
{
    return origin() + "/" + token + "/";
}

int LoopbackServer::eventStreamCount() const noexcept
{
    return static_cast<int>(std::count_if(connections.begin(), connections.end(),
                                          [](const auto& c) { return c->eventStream; }));
}

void LoopbackServer::sendToEventStreams(std::string_view bytes)
{
    for (auto& connection : connections)
    {
        if (! connection->eventStream)
            continue;
        // A page that stopped reading is dropped rather than buffered without end.
        if (connection->out.size() + bytes.size() > maxPendingEventBytes)
        {
            ::shutdown(connection->socket, SHUT_RDWR);
            // With "answered" still set and nothing left to send, the next poll treats this as a
            // finished answer and erases it. Erasing it here would upset the loop over the list.
            connection->eventStream = false;
            connection->out.clear();
            continue;
        }
        connection->out.append(bytes);
        flush(*connection);
    }
}

void LoopbackServer::closeEventStreams()
{
    // Erasing closes the sockets, and bytes still waiting in their buffers are lost. The server
    // keeps listening, so the page can open a new stream.
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [](const auto& c) { return c->eventStream; }),
                      connections.end());
}

void LoopbackServer::poll()
{
    if (listenSocket < 0)
        return;
    acceptPending();

    std::vector<pollfd> fds;
    fds.reserve(connections.size());
    // Writability is asked for only when output is waiting, as an idle socket is nearly always
    // writable. The zero timeout below keeps the message thread from blocking.
    for (const auto& c : connections)
        fds.push_back({ c->socket, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0 });
    if (! fds.empty())
        ::poll(fds.data(), static_cast<nfds_t>(fds.size()), 0);

    const auto now = juce::Time::getMillisecondCounter();
    std::vector<Connection*> finished;
    // Entry i of fds belongs to connection i, so connections are only marked as finished in this
    // loop and erased after it.
    for (std::size_t i = 0; i < connections.size() && i < fds.size(); ++i)
    {
        auto& c = *connections[i];
        bool keep = true;
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            keep = readFrom(c);
        if (keep && ! c.answered)
        {
            answerIfComplete(c);
            // A peer that has closed can send no more, so an incomplete request is dropped without
            // a reply. One that is merely slow gets a 408; the unsigned subtraction stays right
            // when the millisecond counter wraps.
            if (! c.answered && c.peerClosed)
                keep = false;
            else if (! c.answered && now - c.openedMs > static_cast<juce::uint32>(requestTimeoutMs))
                refuse(c, 408);
        }
        // An answer the peer does not read is given up after a while.
        if (keep && c.answered && ! c.eventStream && now - c.openedMs > 2 * static_cast<juce::uint32>(requestTimeoutMs))
            keep = false;
        if (keep && ! c.out.empty())
            keep = flush(c);
        // Once an ordinary answer is fully written the connection ends, as its "Connection: close"
        // header promised.
        if (keep && c.answered && ! c.eventStream && c.out.empty())
            keep = false;
        if (! keep)
            finished.push_back(&c);
    }
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [&](const auto& c) {
                                         return std::find(finished.begin(), finished.end(), c.get())
                                                != finished.end();
                                     }),
                      connections.end());
}

void LoopbackServer::acceptPending()
{
    for (;;)
    {
        // Takes everyone waiting until accept fails, usually because the queue is empty. The flags
        // are given again because on Linux an accepted socket does not inherit them from the
        // listener.
        const int s = ::accept4(listenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0)
            return;
        // Event streams count towards the limit too. The surplus peer is accepted and closed at
        // once, so it does not linger in the queue.
        if (connections.size() >= maxConnections)
        {
            ::close(s);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->socket = s;
        trackSocket(s);
        c->openedMs = juce::Time::getMillisecondCounter();
        connections.push_back(std::move(c));
    }
}

// Drains the socket until it would block. False means the connection is to be dropped; true means
// poll carries on with it, even after a refusal, so that the refusal can be sent.
bool LoopbackServer::readFrom(Connection& c)
{
    char buffer[16384];
    for (;;)
    {
        const auto n = ::recv(c.socket, buffer, sizeof(buffer), 0);
        if (n > 0)
        {
            if (c.answered)
                continue; // nothing more is read from a connection once answered
            c.in.append(buffer, static_cast<std::size_t>(n));
            // Checked after each chunk, so the buffer can pass 8192 + 1048576 bytes by at most one
            // 16384-byte read before the 413 clears it.
            if (c.in.size() > maxHeadBytes + maxBodyBytes)
            {
                refuse(c, 413);
                return true;
            }
            continue;
        }
        if (n == 0)
        {
            // The peer closed its side: a stream ends; a request already whole is
            // still answered below; anything else is dropped.
            c.peerClosed = true;
            if (c.eventStream)
                return false;
            // After the peer has closed, an answered connection stays while output is left, and an
            // unanswered one while there are bytes that may form a whole request.
            return c.answered ? ! c.out.empty() : ! c.in.empty();
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Needs a complete head in c.in. On true, request has everything but its body, and bodyLength says
// how much body to wait for. On false the refusal has already been issued, so the caller must not
// answer again.
bool LoopbackServer::checkRequest(Connection& c, HttpRequest& request, std::size_t& bodyLength)
{
    const auto headEnd = c.in.find("\r\n\r\n");
    const std::string_view head(c.in.data(), headEnd);

    const auto lineEnd = head.find("\r\n");
    const auto requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is "/x". A further space ends
    // up in the version part, which then fails the comparison.
    const auto secondSpace = requestLine.find(' ', firstSpace == std::string_view::npos ? 0 : firstSpace + 1);
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos
        || requestLine.substr(secondSpace + 1) != "HTTP/1.1")
    {
        refuse(c, 400);
        return false;
    }
    request.method = std::string(requestLine.substr(0, firstSpace));
    const auto target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);

    std::size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (at < head.size())
    {
        auto end = head.find("\r\n", at);
        // The head was cut before its closing blank line, so the last header has no line break
        // after it.
        if (end == std::string_view::npos)
            end = head.size();
        const auto line = head.substr(at, end - at);
        const auto colon = line.find(':');
        // An empty line has no colon, so the first test guards the calls to front(). A leading
        // space or tab would continue the previous header, a form refused here.
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t')
        {
            refuse(c, 400);
            return false;
        }
        request.headers.emplace_back(lowerCase(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
        at = end + 2;
    }

    const auto count = [&](std::string_view name) {
        return std::count_if(request.headers.begin(), request.headers.end(),
                             [&](const auto& h) { return h.first == name; });
    };
    const auto* host = request.header("host");
    const std::string expectedHost = std::string(loopbackAddress) + ":" + std::to_string(boundPort);
    // header() returns the first match only, so the count catches a repeated Host. It also catches
    // a missing one before the pointer is followed.
    if (count("host") != 1 || *host != expectedHost)
    {
        refuse(c, 403);
        return false;
    }
    // Browsers send Origin with every POST and with cross-origin reads; another
    // site's page, or one of a rebinding name, never sends ours.
    const auto* originHeader = request.header("origin");
    if (count("origin") > 1 || (originHeader != nullptr && *originHeader != origin())
        || (request.method == "POST" && originHeader == nullptr))
    {
        refuse(c, 403);
        return false;
    }
    if (request.method != "GET" && request.method != "POST")
    {
        refuse(c, 405);
        return false;
    }

    const std::string prefix = "/" + token + "/";
    if (target.size() < prefix.size() || ! sameSecret(target.substr(0, prefix.size()), prefix))
    {
        refuse(c, 404);
        return false;
    }
    // Starts one character early to keep the slash: after the token, "/app.js?v=2" gives the path
    // "/app.js" and the query "v=2". Percent escapes are passed on undecoded.
    auto rest = target.substr(prefix.size() - 1);
    const auto question = rest.find('?');
    request.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos)
        request.query = std::string(rest.substr(question + 1));

    // Body length is taken from Content-Length alone, so a chunked body could not be delimited.
    if (request.header("transfer-encoding") != nullptr)
    {
        refuse(c, 501);
        return false;
    }
    bodyLength = 0;
    if (const auto* length = request.header("content-length"))
    {
        // At most 8 digits and nothing else, so stoul can neither throw nor overflow. "1048576"
        // passes the size check below; "1048577" gets a 413.
        if (count("content-length") != 1 || length->empty() || length->size() > 8
            || ! std::all_of(length->begin(), length->end(), [](unsigned char ch) { return std::isdigit(ch); }))
        {
            refuse(c, 400);
            return false;
        }
        bodyLength = static_cast<std::size_t>(std::stoul(*length));
        if (bodyLength > maxBodyBytes)
        {
            refuse(c, 413);
            return false;
        }
    }
    else if (request.method == "POST")
    {
        refuse(c, 411);
        return false;
    }
    return true;
}

// Runs each round until the connection is answered. Nothing parsed is kept while a body is still
// arriving: the head is checked afresh each time, so a bad one is refused without waiting for its
// body.
void LoopbackServer::answerIfComplete(Connection& c)
{
    const auto headEnd = c.in.find("\r\n\r\n");
    if (headEnd == std::string::npos)
    {
        if (c.in.size() > maxHeadBytes)
            refuse(c, 431);
        return;
    }
    // The blank line counts: a head of 8188 bytes plus its 4 closing ones just fits.
    if (headEnd + 4 > maxHeadBytes)
    {
        refuse(c, 431);
        return;
    }

    HttpRequest request;
    std::size_t bodyLength = 0;
    if (! checkRequest(c, request, bodyLength))
        return;
    if (c.in.size() < headEnd + 4 + bodyLength)
        return; // the body is still coming
    request.body = c.in.substr(headEnd + 4, bodyLength);
    // Bytes beyond the body are discarded too; a connection serves one request.
    c.in.clear();

    // The handler runs synchronously on the polling thread, so a slow one holds up every
    // connection. Without a handler the default response is a 404.
    respond(c, handler ? handler(request) : HttpResponse {});
}

void LoopbackServer::refuse(Connection& c, int status)
{
    HttpResponse response;
    response.status = status;
    respond(c, response);
}

void LoopbackServer::respond(Connection& c, const HttpResponse& response)
{
    c.answered = true;
    c.in.clear();
    c.eventStream = response.eventStream && response.status == 200;
    c.out = formatHttpResponse(response);
    // The result can be ignored: leftover bytes stay in "out", and poll's own flush meets a broken
    // socket again and drops it.
    flush(c);
}

// False means the connection is broken. True can still leave bytes in "out" when the socket is
// full, and a later round sends them.
bool LoopbackServer::flush(Connection& c)
{
    while (! c.out.empty())
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would by
        // default end the whole host process.
        const auto n = ::send(c.socket, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            c.out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}
} // namespace quillane::webbridge
