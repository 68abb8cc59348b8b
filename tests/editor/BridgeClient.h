/*
 * Drives a loopback server from a test by sending raw bytes and collecting the answer over one TCP
 * connection. Client and server take turns on the calling thread: whenever the client has to wait,
 * it polls the server, so neither needs a thread of its own here. Received bytes pile up over the
 * client's whole life.
 */
#pragma once

#include "editor/webbridge/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace quillane::test
{
// A bare HTTP client on the test's own thread, turning the server's poll by
// hand: it says exactly what a hostile local program could say.
class BridgeClient
{
public:
    explicit BridgeClient(webbridge::LoopbackServer& s) : server(s)
    {
        // Non-blocking, because a call that waited would hold up the very thread that has to poll
        // the server.
        socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server.port()));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // The connection may still be in progress here; this gives the server a first chance to
        // take it.
        server.poll();
    }

    ~BridgeClient()
    {
        if (socket >= 0)
            ::close(socket);
    }

    void send(const std::string& bytes)
    {
        std::size_t sent = 0;
        // A full buffer and a failed connection look alike below, so this limit ends the retries;
        // send then returns without reporting the rest.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sent < bytes.size() && std::chrono::steady_clock::now() < end)
        {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the test program.
            const auto n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else
                turn();
        }
    }

    // Reads until the server closes, or until text appears when given.
    std::string read(const std::string& until = {}, int timeoutMs = 3000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
        {
            turn();
            char buffer[65536];
            // A result of 0 means the server closed; a negative one, usually no data yet, just
            // leads to another turn until time runs out.
            const auto n = ::recv(socket, buffer, sizeof(buffer), 0);
            if (n > 0)
                received.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0)
                break;
            // Searches everything received so far, so text from an earlier read also counts as
            // found.
            if (! until.empty() && received.find(until) != std::string::npos)
                break;
        }
        return received;
    }

    // Waits for the server to close; if it keeps the connection open, this takes the full 3
    // seconds.
    std::string exchange(const std::string& request)
    {
        send(request);
        return read();
    }

    // The status code of the answer, 0 when none came.
    static int status(const std::string& response)
    {
        // The prefix is 9 characters and the code 3, hence 12: "HTTP/1.1 403 Forbidden" gives 403.
        if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12)
            return 0;
        return std::stoi(response.substr(9, 3));
    }

private:
    void turn()
    {
        server.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Held by reference, so the server must outlive the client's calls.
    webbridge::LoopbackServer& server;
    int socket = -1;
    std::string received;
};
} // namespace quillane::test
