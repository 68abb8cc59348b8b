/*
 * Runs a PageBridge on its loopback server and talks to it with raw HTTP requests, so that status
 * codes, headers and event text are checked as they go over the wire. The fixture's bridge serves
 * one page, has one native function and one event listener, and both callbacks write into vectors
 * that the tests read afterwards. A test first loads the page, takes the session out of the script
 * put into it, and then uses that session to post messages and to open the event stream. Loading
 * the page again replaces the session, so the order of loads matters.
 */
#include "BridgeClient.h"

#include "editor/webbridge/PageBridge.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <juce_events/juce_events.h>

namespace quillane::test
{
namespace
{
using webbridge::Options;
using webbridge::PageBridge;

// The upper-case tag with an attribute makes the script injection match the tag regardless of case
// and skip to its closing bracket.
constexpr const char* testPage = "<!doctype html><html><HEAD lang=\"x\"><title>t</title></HEAD><body></body></html>";

// Gives an empty string when the first marker is missing. When the second one is missing, find()
// returns npos, the count becomes huge and substr() cuts it to the rest of the text.
std::string between(const std::string& text, const std::string& before, const std::string& after)
{
    const auto start = text.find(before);
    if (start == std::string::npos)
        return {};
    const auto from = start + before.size();
    return text.substr(from, text.find(after, from) - from);
}

// The bridge is the last member, so it is destroyed first, while the vectors its callbacks reach
// through this and the JUCE initialiser still exist.
class BridgeServerTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    std::vector<juce::String> calls;
    std::vector<juce::var> events;
    std::unique_ptr<PageBridge> bridge;

    BridgeServerTest()
    {
        auto options = Options {}
                           .withNativeIntegrationEnabled()
                           .withResourceProvider([](const juce::String& path) -> std::optional<webbridge::Resource> {
                               // The resource path is relative to the secret root: "/" is the page
                               // itself. Other paths yield nothing, which the "missing file" case
                               // below sees as 404.
                               if (path != "/")
                                   return std::nullopt;
                               const std::string page = testPage;
                               webbridge::Resource r;
                               r.data.resize(page.size());
                               std::memcpy(r.data.data(), page.data(), page.size());
                               r.mimeType = "text/html";
                               return r;
                           })
                           .withNativeFunction("echo",
                                               [this](const juce::Array<juce::var>& args, auto complete) {
                                                   // The call is recorded before it is completed, and a
                                                   // call without arguments is recorded as an empty
                                                   // string, so calls.size() counts every call.
                                                   calls.push_back(args.isEmpty() ? juce::String() : args[0].toString());
                                                   complete(args.isEmpty() ? juce::var() : args[0]);
                                                   // Its text must never turn up on the event stream;
                                                   // the message test searches for it.
                                                   complete("a second completion is ignored");
                                               })
                           .withEventListener("ping", [this](const juce::var& payload) { events.push_back(payload); });
        bridge = std::make_unique<PageBridge>(options);
        // A constructor cannot use the ASSERT macros, because they return from the function. A
        // failed start is therefore recorded here and the test body still runs.
        EXPECT_TRUE(bridge->start());
    }

    webbridge::LoopbackServer& server() { return bridge->getServer(); }
    std::string host() { return "127.0.0.1:" + std::to_string(server().port()); }
    // Cuts the origin off the full address, which leaves the request target: a slash, the token
    // and a closing slash.
    std::string root() { return bridge->rootUrl().substr(server().origin().size()); }

    // Each call uses a connection of its own. Extra headers must be whole lines ending in CRLF,
    // since the blank line that ends the head follows them directly.
    std::string get(const std::string& target, const std::string& extraHeaders = {})
    {
        BridgeClient client(server());
        return client.exchange("GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extraHeaders + "\r\n");
    }

    // The origin argument is a complete header line as originHeader() makes it, not a bare origin.
    // Content-Length counts the bytes of the body.
    std::string post(const std::string& target, const std::string& body, const std::string& origin)
    {
        BridgeClient client(server());
        return client.exchange("POST " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + origin
                               + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
                               + "\r\n\r\n" + body);
    }

    // Loads the page and returns its session.
    std::string loadPage()
    {
        const auto page = get(root());
        return between(page, "session=\"", "\"");
    }

    std::string originHeader() { return "Origin: " + server().origin() + "\r\n"; }

    // Encodes twice: the message object becomes text, and that text becomes a quoted, escaped JSON
    // string, because a batch carries its messages as strings. The argument is pasted in
    // unescaped, so it must not hold quotes or backslashes.
    static std::string invoke(int id, const std::string& argument)
    {
        const auto inner = juce::JSON::toString(juce::JSON::parse("{\"eventId\":\"__juce__invoke\",\"payload\":{\"name\":\"echo\",\"params\":[\"" + argument + "\"],\"resultId\":" + std::to_string(id) + "}}"), true);
        return juce::JSON::toString(inner).toStdString();
    }
};
} // namespace

TEST_F(BridgeServerTest, ListensOnLoopbackWithASecretPath)
{
    const auto url = bridge->rootUrl();
    // rfind() with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
    const auto token = between(url, std::to_string(server().port()) + "/", "/");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(bridge->isPageAddress(juce::String(url) + "juce/index.js"));
    // An address needs both parts to count as the page: here the server is right but the token is
    // missing, and in the next line the token is right but the host is not.
    EXPECT_FALSE(bridge->isPageAddress("http://127.0.0.1:" + juce::String(server().port()) + "/"));
    EXPECT_FALSE(bridge->isPageAddress("https://example.com/" + juce::String(token) + "/"));

    PageBridge other(Options {});
    ASSERT_TRUE(other.start());
    EXPECT_NE(other.rootUrl(), bridge->rootUrl());
}

// Fork copies the parent's descriptors, so the child looks through its own table and reports by
// exit code: 1 when it finds a socket bound to the server's port, 0 otherwise. The listening
// socket and an accepted connection both have that local port, so either would be found.
TEST_F(BridgeServerTest, AForkedWebViewProcessHoldsNoneOfItsSockets)
{
    BridgeClient client(server()); // one accepted connection as well
    const int port = server().port();
    const pid_t child = fork();
    if (child == 0)
    {
        for (int fd = 3; fd < 4096; ++fd)
        {
            sockaddr_in address {};
            socklen_t length = sizeof(address);
            // getsockname() fails for closed descriptors and for those that are not sockets, which
            // passes them over. The port is stored in network byte order, hence ntohs().
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET
                && ntohs(address.sin_port) == port)
                _exit(1);
        }
        // _exit() ends the child without running destructors or exit handlers, which belong to the
        // parent's test run.
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(BridgeServerTest, ServesThePageWithTheBridgeScriptFirstInHead)
{
    const auto response = get(root());
    EXPECT_EQ(BridgeClient::status(response), 200);
    EXPECT_NE(response.find("Content-Type: text/html"), std::string::npos);
    // The script must follow the whole opening tag, attribute included, with nothing in between.
    EXPECT_NE(response.find("<HEAD lang=\"x\"><script>(function(){"), std::string::npos);
    EXPECT_NE(response.find("window.__JUCE__="), std::string::npos);
    EXPECT_NE(between(response, "\"__juce__functions\":", "]").find("\"echo\""), std::string::npos);
    // Without a head tag the script goes in front of the text. The next line checks that a header
    // tag, which begins with the same letters, is not taken for a head.
    EXPECT_EQ(webbridge::injectIntoHead("<p>x</p>", "s"), "<script>s</script><p>x</p>");
    EXPECT_EQ(webbridge::injectIntoHead("<header><head>", "s"), "<header><head><script>s</script>");
}

TEST_F(BridgeServerTest, RefusesEveryoneButThePage)
{
    const auto origin = server().origin();
    const auto port = std::to_string(server().port());
    struct Case
    {
        const char* what;
        std::string request;
        int status;
    };
    const std::string page = root();
    // As long as a real token, so it is the content and not the length that gets it refused.
    const std::string wrongToken = "/" + std::string(64, 'a') + "/";
    // The status shows which check answered. The POST cases carry no session, which alone would
    // give 409, yet they expect 403, 411, 501 and 413, so those checks must come first. The "body
    // too large" case only announces 2000000 bytes and sends none: the head is enough to refuse
    // it.
    const Case cases[] = {
        { "no token", "GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404 },
        { "wrong token", "GET " + wrongToken + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404 },
        { "token without slash", "GET " + page.substr(0, page.size() - 1) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404 },
        { "host by name", "GET " + page + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 403 },
        { "rebinding host", "GET " + page + " HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403 },
        { "no host", "GET " + page + " HTTP/1.1\r\n\r\n", 403 },
        { "two hosts", "GET " + page + " HTTP/1.1\r\nHost: " + host() + "\r\nHost: " + host() + "\r\n\r\n", 403 },
        { "foreign origin", "GET " + page + " HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://evil.example\r\n\r\n", 403 },
        { "opaque origin", "GET " + page + " HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: null\r\n\r\n", 403 },
        { "post without origin", "POST " + page + "__bridge__/messages HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 2\r\n\r\n{}", 403 },
        { "post without length", "POST " + page + "__bridge__/messages HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin + "\r\n\r\n", 411 },
        { "chunked body", "POST " + page + "__bridge__/messages HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501 },
        { "body too large", "POST " + page + "__bridge__/messages HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin + "\r\nContent-Length: 2000000\r\n\r\n", 413 },
        { "head too large", "GET " + page + " HTTP/1.1\r\nHost: " + host() + "\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", 431 },
        { "other method", "PUT " + page + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n", 405 },
        { "old protocol", "GET " + page + " HTTP/1.0\r\nHost: " + host() + "\r\n\r\n", 400 },
        { "folded header", "GET " + page + " HTTP/1.1\r\nHost: " + host() + "\r\n x\r\n\r\n", 400 },
        { "missing file", "GET " + page + "nothing.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404 },
    };
    for (const auto& c : cases)
    {
        // A fresh connection for each case, so that a refused request cannot affect the next one.
        BridgeClient client(server());
        EXPECT_EQ(BridgeClient::status(client.exchange(c.request)), c.status) << c.what;
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(BridgeServerTest, MessagesRunInOrderAndCompleteOnTheEventStream)
{
    const auto session = loadPage();
    ASSERT_EQ(session.size(), 32u);
    BridgeClient stream(server());
    // Sent without waiting for a whole response, because an event stream stays open; the test
    // reads just its head.
    stream.send("GET " + root() + "__bridge__/events?s=" + session + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(BridgeClient::status(stream.read("\r\n\r\n")), 200);
    EXPECT_TRUE(bridge->isPageConnected());

    // Five messages: two calls, one event, and two entries that are no valid message (a number and
    // text that is not JSON). Those two must be skipped without spoiling the batch, which still
    // gets 204.
    const auto batch = "{\"seq\":0,\"messages\":[" + invoke(7, "first") + "," + invoke(8, "second")
                       + ",\"{\\\"eventId\\\":\\\"ping\\\",\\\"payload\\\":{\\\"x\\\":1}}\",42,\"not json\"]}";
    EXPECT_EQ(BridgeClient::status(post(root() + "__bridge__/messages?s=" + session, batch, originHeader())), 204);
    // By the time the 204 has been read, the calls must have been carried out.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "first");
    EXPECT_EQ(calls[1], "second");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(static_cast<int>(events[0]["x"]), 1);

    const auto received = stream.read("second");
    // One event is a "data: " line closed by an empty line. The promise id is the resultId of the
    // call, here 7, which ties a result to its caller.
    const auto firstAt = received.find("data: {\"eventId\": \"__juce__complete\", \"payload\": {\"promiseId\": 7, \"result\": \"first\"}}\n\n");
    const auto secondAt = received.find("\"promiseId\": 8, \"result\": \"second\"");
    ASSERT_NE(firstAt, std::string::npos) << received;
    ASSERT_NE(secondAt, std::string::npos);
    EXPECT_LT(firstAt, secondAt);
    EXPECT_EQ(received.find("a second completion"), std::string::npos);

    // A repeated batch is not carried out again.
    post(root() + "__bridge__/messages?s=" + session, batch, originHeader());
    // The second post has the same session and the same seq of 0, so the count stays at 2 rather
    // than growing to 4.
    EXPECT_EQ(calls.size(), 2u);

    bridge->emitEvent("meters", juce::JSON::parse("{\"inRms\": -1200}"));
    EXPECT_NE(stream.read("-1200").find("data: {\"eventId\": \"meters\", \"payload\": {\"inRms\": -1200}}"), std::string::npos);
}

TEST_F(BridgeServerTest, AReloadedPageShutsOutTheOldSession)
{
    const auto oldSession = loadPage();
    const auto newSession = loadPage();
    ASSERT_NE(oldSession, newSession);
    const auto batch = "{\"seq\":0,\"messages\":[" + invoke(1, "stale") + "]}";
    // The batch itself is well formed, so the 409 comes from the session. Opening the event stream
    // with the old session and posting without one are refused alike.
    EXPECT_EQ(BridgeClient::status(post(root() + "__bridge__/messages?s=" + oldSession, batch, originHeader())), 409);
    EXPECT_EQ(BridgeClient::status(get(root() + "__bridge__/events?s=" + oldSession)), 409);
    EXPECT_EQ(BridgeClient::status(post(root() + "__bridge__/messages", batch, originHeader())), 409);
    EXPECT_TRUE(calls.empty());
    // The current session gets past that check, and now the body is judged: an array where an
    // object with seq and messages belongs gives 400.
    EXPECT_EQ(BridgeClient::status(post(root() + "__bridge__/messages?s=" + newSession, "[1,2]", originHeader())), 400);
}
} // namespace quillane::test
