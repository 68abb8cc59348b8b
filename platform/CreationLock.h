#pragma once

#include <chrono>
#include <string_view>

namespace quillane
{
// A named lock that serialises the creation of a shared segment between the
// copies of the module in one process. It is an abstract-namespace Unix socket
// bound to the name: binding succeeds for one holder at a time, and the kernel
// frees the name when the holder closes it or dies, so a crash never leaves the
// lock taken.
//
// The constructor retries the bind with short sleeps for at most `patience`.
// When the lock cannot be had in that time (or sockets are unavailable) the
// caller goes ahead without it: held() then says false.
class CreationLock
{
public:
    CreationLock(std::string_view name, std::chrono::milliseconds patience) noexcept;
    ~CreationLock();

    CreationLock(const CreationLock&) = delete;
    CreationLock& operator=(const CreationLock&) = delete;

    bool held() const noexcept { return socketFd >= 0; }

private:
    int socketFd = -1;
};
} // namespace quillane
