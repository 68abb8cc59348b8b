/*
 * Exercises memory blocks that a process creates under a name and finds again by name and size. A
 * lookup answers absent, found with the creator's own address, or unusable when the size differs.
 * The tests leave their blocks mapped, so each created block needs a name of its own. A forked
 * child serves to show that the mapping stays with the process that made it.
 */
#include "platform/ProcessSharedMemory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillane;

namespace
{
std::string blockName(const char* what)
{
    // The counter keeps names apart within a process, and the process id keeps them apart between
    // processes.
    static int serial = 0;
    return std::string("QuillaneTest_") + what + "_" + std::to_string(++serial) + "_p" + std::to_string(getpid());
}
} // namespace

TEST(ProcessSharedMemory, ACreatedBlockIsFoundAtItsAddress)
{
    const auto name = blockName("Found");
    EXPECT_EQ(findProcessSharedMemory(name, 5000).result, SharedMemorySearch::absent);

    auto* block = static_cast<unsigned char*>(createProcessSharedMemory(name, 5000));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);
    // Byte 4999 is the last one asked for, so this also shows that the mapping reaches the full
    // size.
    EXPECT_EQ(block[4999], 0);
    block[4999] = 9;

    const auto lookup = findProcessSharedMemory(name, 5000);
    EXPECT_EQ(lookup.result, SharedMemorySearch::found);
    EXPECT_EQ(lookup.address, block);
    // A name that merely starts like it is another block.
    EXPECT_EQ(findProcessSharedMemory(name + "0", 5000).result, SharedMemorySearch::absent);
    EXPECT_EQ(findProcessSharedMemory(name.substr(0, name.size() - 1), 5000).result, SharedMemorySearch::absent);
}

TEST(ProcessSharedMemory, ABlockOfAnotherSizeIsUnusable)
{
    const auto name = blockName("Size");
    ASSERT_NE(createProcessSharedMemory(name, 5000), nullptr);
    // With 4096-byte pages, 5000 bytes take two pages, 12289 take four and 100 take one, so the
    // wrong sizes differ in page count too.
    EXPECT_EQ(findProcessSharedMemory(name, 3 * 4096 + 1).result, SharedMemorySearch::unusable);
    EXPECT_EQ(findProcessSharedMemory(name, 100).result, SharedMemorySearch::unusable);
}

TEST(ProcessSharedMemory, RefusesWhatMemfdCannotName)
{
    EXPECT_EQ(createProcessSharedMemory("", 100), nullptr);
    EXPECT_EQ(createProcessSharedMemory("QuillaneTest_Empty", 0), nullptr);
    EXPECT_EQ(createProcessSharedMemory(std::string(300, 'n'), 100), nullptr);
    // The explicit length of 13 keeps the embedded NUL in the string; without it the name would
    // end after "Quillane" and be an ordinary one.
    EXPECT_EQ(createProcessSharedMemory(std::string("Quillane\0Test", 13), 100), nullptr);
}

TEST(ProcessSharedMemory, AForkedChildDoesNotInheritTheBlock)
{
    const auto name = blockName("Fork");
    void* block = createProcessSharedMemory(name, 5000);
    ASSERT_NE(block, nullptr);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // msync reports ENOMEM for an address range that is not mapped.
        const bool unmapped = msync(block, 4096, MS_ASYNC) != 0 && errno == ENOMEM;
        // _exit skips the exit handlers and stream flushing inherited from the test runner; the
        // verdict travels back in the exit status alone.
        _exit(unmapped ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent still has it.
    EXPECT_EQ(msync(block, 4096, MS_ASYNC), 0);
}
