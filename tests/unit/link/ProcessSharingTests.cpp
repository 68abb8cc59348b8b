/*
 * Runs the probe executable as a child process and judges the tables by the key=value lines it
 * prints. A process opens its tables once, so the start state, the fallback and the two module
 * copies each need a process that has not touched them. Every test passes a mode to runProbe,
 * checks the exit code first and then compares the numbers. Where this process matters too, its
 * own table or the /dev/shm listing is handled around the run.
 */
#include "link/SharedSegment.h"
#include "link/ViewTable.h"
#include "platform/ProcessId.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace quillane;

namespace
{
struct ProbeResult
{
    // Stays -1 when the pipe or the spawn fails, and when a signal ends the child, so asserting 0
    // covers those cases too.
    int exitCode = -1;
    std::map<std::string, std::string> values;

    long long number(const std::string& key) const
    {
        const auto found = values.find(key);
        // A missing key gives a number that no test expects, so a line the probe did not print
        // fails the comparison. A value that is not a number makes std::stoll throw.
        return found == values.end() ? -999999 : std::stoll(found->second);
    }
};

// Runs the probe executable in a process of its own and collects its key=value lines.
ProbeResult runProbe(std::vector<std::string> arguments)
{
    // The program path comes first because it serves both as the child's argument zero and as the
    // path to spawn.
    arguments.insert(arguments.begin(), LINK_PROCESS_PROBE);
    // These pointers lead into the strings of arguments, so that vector must not change until the
    // spawn is done. The list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    ProbeResult result;
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, and the read end is closed in
    // the child. Its error output still goes where the tests' own does.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);

    std::string output;
    char buffer[512];
    ssize_t got = 0;
    // Read returns 0 once the last write end is closed, which is why the parent closed its copy
    // first. Reading everything before waitpid keeps a child with much output from blocking on a
    // full pipe while the parent waits for it.
    while ((got = ::read(pipeEnds[0], buffer, sizeof(buffer))) > 0)
        output.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeEnds[0]);
    // Without a child there is nothing to wait for, but the read end had to be closed first.
    if (spawned != 0)
        return result;

    int status = 0;
    ::waitpid(child, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    std::size_t begin = 0;
    while (begin < output.size())
    {
        const auto end = output.find('\n', begin);
        // A last line without a newline has end at npos; the huge length is then cut to the rest
        // of the text. "viewFree=64" is stored as key viewFree with value 64, and a line without
        // '=' is skipped.
        const auto line = output.substr(begin, end - begin);
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            result.values[line.substr(0, equals)] = line.substr(equals + 1);
        begin = end == std::string::npos ? output.size() : end + 1;
    }
    return result;
}

// Entries of /dev/shm that could be ours (other programs may come and go meanwhile).
std::set<std::string> sharedMemoryListing()
{
    // A set makes two listings comparable whatever order readdir returns the entries in.
    std::set<std::string> names;
    if (DIR* dir = ::opendir("/dev/shm"))
    {
        while (const dirent* entry = ::readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name.find("Quillane") != std::string::npos || name.find("DOMBREK") != std::string::npos)
                names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}
} // namespace

TEST(ProcessSharing, TwoModuleCopiesInOneProcessShareOneTable)
{
    const auto probe = runProbe({ "copies", LINK_PROBE_MODULE_A, LINK_PROBE_MODULE_B });
    ASSERT_EQ(probe.exitCode, 0);
    // Checked first because the equal tables below prove nothing if the loader returned the same
    // module twice.
    EXPECT_EQ(probe.number("distinctCopies"), 1);
    EXPECT_EQ(probe.number("sameViewTable"), 1);
    EXPECT_EQ(probe.number("sameLinkTable"), 1);
    EXPECT_EQ(probe.number("probeSeesCopies"), 1);
    EXPECT_EQ(probe.number("sharedBlock"), 1);
    // Places and ids run on from copy A to copy B: 0 with id 1, then 1 with id 2. Separate tables
    // would give both copies place 0 and id 1.
    EXPECT_EQ(probe.number("claimAPlace"), 0);
    EXPECT_EQ(probe.number("claimAId"), 1);
    EXPECT_EQ(probe.number("claimBPlace"), 1);
    EXPECT_EQ(probe.number("claimBId"), 2);
}

TEST(ProcessSharing, AnotherProcessGetsFreshTablesOfItsOwn)
{
    // Fill some of this process's table first; the other process must not see it.
    auto& table = viewTable();
    const int first = claimViewSlot(table);
    const int second = claimViewSlot(table);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);

    const auto probe = runProbe({ "fresh" });
    // Released before the probe's results are asserted, so a failing probe does not leave these
    // two slots taken for later tests.
    releaseViewSlot(table, first);
    releaseViewSlot(table, second);

    ASSERT_EQ(probe.exitCode, 0);
    EXPECT_EQ(probe.number("viewIdCounter"), 0);
    EXPECT_EQ(probe.number("viewFree"), 64);
    // The -100 values and the reserved 1 show that the initialiser ran; a block that was merely
    // zeroed would give 0.
    EXPECT_EQ(probe.number("weightRequest"), -100);
    EXPECT_EQ(probe.number("meterInDb"), -100);
    EXPECT_EQ(probe.number("linkIdCounter"), 0);
    EXPECT_EQ(probe.number("linkReservedOne"), 1);
    EXPECT_EQ(probe.number("claimPlace"), 0);
    EXPECT_EQ(probe.number("claimId"), 1);
}

TEST(ProcessSharing, UnusableSegmentLeavesTheZeroedFallbackBlock)
{
    const auto probe = runProbe({ "fallback" });
    ASSERT_EQ(probe.exitCode, 0);
    EXPECT_EQ(probe.number("usesPlanted"), 0);
    EXPECT_EQ(probe.number("sameOnReopen"), 1); // one fallback block per module copy
    EXPECT_EQ(probe.number("viewIdCounter"), 0);
    // Not initialised: no none values, no silent meter points.
    EXPECT_EQ(probe.number("weightRequest"), 0);
    EXPECT_EQ(probe.number("meterInDb"), 0);
    // Claims still work and set the words readers use.
    EXPECT_EQ(probe.number("claimPlace"), 0);
    EXPECT_EQ(probe.number("claimId"), 1);
    EXPECT_EQ(probe.number("claimedWeightRequest"), -100);
}

TEST(ProcessSharing, TablesLeaveNothingInTheFileSystem)
{
    // Taken before the child starts. The child counts entries while its tables are open, and the
    // second listing shows whether any stayed behind after it ended.
    const auto before = sharedMemoryListing();
    const auto probe = runProbe({ "files" });
    ASSERT_EQ(probe.exitCode, 0);
    EXPECT_EQ(probe.number("shmEntries"), 0);
    EXPECT_EQ(sharedMemoryListing(), before);
}
