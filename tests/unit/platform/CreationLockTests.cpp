/*
 * Exercises a named lock that one holder has at a time: a second attempt on a held name waits out
 * its patience and ends up not held, while a release lets a waiter in. Names from lockName carry
 * the process id, so test processes running side by side do not contend. The kernel's own socket
 * list gives outside evidence that the name exists while the lock is held and is gone afterwards.
 */
#include "platform/CreationLock.h"
#include "platform/MonotonicClock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <unistd.h>

using namespace quillane;
using std::chrono::milliseconds;

namespace
{
std::string lockName(const char* what)
{
    return std::string("QuillaneTest_") + what + "_p" + std::to_string(getpid()) + "_lock";
}

bool kernelListsSocket(const std::string& name)
{
    std::ifstream sockets("/proc/net/unix");
    std::stringstream listing;
    listing << sockets.rdbuf();
    // The kernel prints the leading NUL of an abstract name as '@'. The closing newline anchors
    // the match at the end of the entry, so a longer name that starts with this one does not
    // count.
    std::string line = "@";
    line += name;
    line += '\n';
    return listing.str().find(line) != std::string::npos;
}
} // namespace

TEST(CreationLock, OneHolderAtATimeAndWaitersGiveUpAfterTheirPatience)
{
    const auto name = lockName("Exclusive");
    {
        const CreationLock first(name, milliseconds(0));
        ASSERT_TRUE(first.held());

        const uint32_t start = monotonicMillis();
        const CreationLock second(name, milliseconds(80));
        const uint32_t waited = monotonicMillis() - start;
        EXPECT_FALSE(second.held());
        EXPECT_GE(waited, 80u);
        EXPECT_LT(waited, 2000u);

        const CreationLock other(lockName("Other"), milliseconds(0));
        EXPECT_TRUE(other.held());
    }
    const CreationLock again(name, milliseconds(0));
    EXPECT_TRUE(again.held());
}

TEST(CreationLock, AWaiterGetsTheLockWhenTheHolderLetsGo)
{
    const auto name = lockName("Handover");
    auto holder = std::make_unique<CreationLock>(name, milliseconds(0));
    ASSERT_TRUE(holder->held());

    // From here until the join only this thread touches holder. Its 50 ms delay lies far inside
    // the waiter's 5000 ms patience.
    std::thread release([&] {
        std::this_thread::sleep_for(milliseconds(50));
        holder.reset();
    });
    const CreationLock waiter(name, milliseconds(5000));
    release.join();
    EXPECT_TRUE(waiter.held());
}

TEST(CreationLock, IsAnAbstractSocketTheKernelDropsOnRelease)
{
    if (! std::ifstream("/proc/net/unix"))
        GTEST_SKIP() << "no /proc/net/unix";
    const auto name = lockName("Visible");
    {
        const CreationLock lock(name, milliseconds(0));
        ASSERT_TRUE(lock.held());
        EXPECT_TRUE(kernelListsSocket(name));
    }
    EXPECT_FALSE(kernelListsSocket(name));
}

TEST(CreationLock, NamesThatCannotBeBoundAreNotHeld)
{
    EXPECT_FALSE(CreationLock("", milliseconds(0)).held());
    // A Linux socket path has 108 bytes and an abstract name spends one on its leading NUL, so 200
    // characters cannot fit.
    EXPECT_FALSE(CreationLock(std::string(200, 'n'), milliseconds(0)).held());
}
