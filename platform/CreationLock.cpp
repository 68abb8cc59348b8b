/*
 * Holds a lock by keeping a socket bound to an abstract name: the constructor makes the socket and
 * tries to bind it, and the destructor closes it, which frees the name. The descriptor is stored
 * only after a successful bind, so on the other paths socketFd stays -1 and no socket is left
 * open.
 */
#include "platform/CreationLock.h"

#include "platform/MonotonicClock.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillane
{
namespace
{
constexpr long retryPauseNanoseconds = 1'000'000;

int bindAbstract(int fd, std::string_view name) noexcept
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Abstract names start with a NUL byte and are not NUL-terminated: the
    // address length says where the name ends.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length);
}
} // namespace

CreationLock::CreationLock(std::string_view name, std::chrono::milliseconds patience) noexcept
{
    // The leading NUL takes one byte of sun_path, so with Linux's 108 bytes a name may have up to
    // 107.
    if (name.empty() || name.size() > sizeof(sockaddr_un::sun_path) - 1)
        return;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;

    const uint32_t start = monotonicMillis();
    const auto limit = static_cast<uint32_t>(patience.count() < 0 ? 0 : patience.count());
    for (;;)
    {
        if (bindAbstract(fd, name) == 0)
        {
            socketFd = fd;
            return;
        }
        // Only a taken name is worth waiting for. The bind comes before this test, so a patience
        // of 0 still gets one try.
        if (errno != EADDRINUSE || monotonicMillis() - start >= limit)
            break;
        const timespec pause { 0, retryPauseNanoseconds };
        ::nanosleep(&pause, nullptr);
    }
    ::close(fd);
}

CreationLock::~CreationLock()
{
    if (socketFd >= 0)
        ::close(socketFd);
}
} // namespace quillane
