/*
 * Checks how shared blocks are named, how a segment is opened or refused, and that the tables of
 * this process really lie in such blocks. A table's name is built first, then the process id is
 * added, then the suffix for the creation lock. The segment tests use fresh names because they do
 * not close what they open. The process tables are shared by all tests in the run, so the last
 * test looks at end slots that are not claimed.
 */
#include "link/LinkTable.h"
#include "link/SharedSegment.h"
#include "link/ViewTable.h"
#include "platform/ProcessId.h"
#include "platform/ProcessSharedMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

using namespace quillane;

TEST(SegmentNames, FollowMakerProductTableVersionSizeAndProcess)
{
    const auto view = tableSegmentName("View", sizeof(ViewTable));
    const auto link = tableSegmentName("Link", sizeof(LinkTable));
    // The number at the end is the table's size in bytes: 64 link slots of 356 bytes and a 4-byte
    // counter make 22788. Changing a struct's size changes the block name, and these expectations
    // with it.
    EXPECT_EQ(view, "DOMBREKQuillane_View_1_0_0_63752");
    EXPECT_EQ(link, "DOMBREKQuillane_Link_1_0_0_22788");
    EXPECT_EQ(segmentBlockName(view, 7), "DOMBREKQuillane_View_1_0_0_63752_p7");
    EXPECT_EQ(segmentLockName(segmentBlockName(view, 7)), "DOMBREKQuillane_View_1_0_0_63752_p7_lock");
    EXPECT_EQ(segmentBlockName(link, 4312), "DOMBREKQuillane_Link_1_0_0_22788_p4312");
}

TEST(SegmentNames, SanitisingKeepsOnlyDigitsAndAsciiLetters)
{
    struct Row
    {
        std::string name;
        std::string sanitised;
    };
    // Each other byte becomes one underscore and none is dropped, so the length stays the same.
    // Different names can therefore meet: "a b" and "a-b" both give "a_b".
    const Row rows[] = {
        { "AZaz09", "AZaz09" },
        { "1.0.0", "1_0_0" },
        { "a b-c/d\\e:f", "a_b_c_d_e_f" },
        { "caf\xC3\xA9", "caf__" }, // every byte of a multi-byte character
        { "", "" },
    };
    for (const auto& row : rows)
        EXPECT_EQ(sanitiseSegmentName(row.name), row.sanitised) << row.name;
}

namespace
{
// The initialiser receives just the block, so its runs are counted in a global. Tests that read
// the count set it to 0 first.
std::atomic<int> initialiserRuns { 0 };

void countingInitialiser(void* block)
{
    ++initialiserRuns;
    // Writes 16 bytes, so byte 15 shows the initialiser's work and byte 16 what a new block holds
    // by itself.
    std::memset(block, 0xAB, 16);
}

std::string uniqueSegmentName(const char* what)
{
    // The counter gives each call a new name within the process, so no test finds a block that
    // another one left open.
    static int serial = 0;
    return std::string("QuillaneTest_") + what + "_" + std::to_string(++serial);
}
} // namespace

TEST(SharedSegment, SecondOpenerFindsTheBlockAndLeavesItAlone)
{
    const auto name = uniqueSegmentName("Reopen");
    initialiserRuns = 0;

    auto* first = static_cast<unsigned char*>(openSharedSegment(name, 1000, countingInitialiser));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(initialiserRuns, 1);
    EXPECT_EQ(first[15], 0xAB);
    EXPECT_EQ(first[16], 0); // a new block is zero beyond what the initialiser wrote
    // A mark outside the initialiser's 16 bytes: finding it after the second open shows that the
    // block was not cleared again.
    first[100] = 7;

    auto* second = static_cast<unsigned char*>(openSharedSegment(name, 1000, countingInitialiser));
    // The same address is expected, not just the same content: a second open in this process leads
    // to the same mapping.
    EXPECT_EQ(second, first);
    EXPECT_EQ(initialiserRuns, 1);
    EXPECT_EQ(second[100], 7);
}

TEST(SharedSegment, ABlockOfTheSameNameThatDoesNotFitGivesNull)
{
    const auto name = uniqueSegmentName("Misfit");
    ASSERT_NE(openSharedSegment(name, 1000, nullptr), nullptr);
    initialiserRuns = 0;

    // 196608 bytes cannot fit even if the first block's 1000 were rounded up to a 64 KiB page. The
    // initialiser must not run on a block that is refused.
    EXPECT_EQ(openSharedSegment(name, 3 * 65536, countingInitialiser), nullptr);
    EXPECT_EQ(initialiserRuns, 0);
}

TEST(ProcessTables, AreOpenedOnceAsSharedBlocksAndInitialised)
{
    // Other tests may have opened the tables earlier in the run; the checks hold either way.
    auto& view = viewTable();
    auto& link = linkTable();
    EXPECT_EQ(&viewTable(), &view);
    EXPECT_EQ(&linkTable(), &link);

    // Opening again, as another module copy would, finds the same blocks.
    EXPECT_EQ(openViewTable(), &view);
    EXPECT_EQ(openLinkTable(), &link);

    // Builds the names from the same parts as the tables' blocks. Finding the tables' own
    // addresses under them rules out the fallback storage, which has no such name.
    const auto viewName = segmentBlockName(tableSegmentName("View", sizeof(ViewTable)), currentProcessId());
    const auto linkName = segmentBlockName(tableSegmentName("Link", sizeof(LinkTable)), currentProcessId());
    EXPECT_EQ(findProcessSharedMemory(viewName, sizeof(ViewTable)).address, &view);
    EXPECT_EQ(findProcessSharedMemory(linkName, sizeof(LinkTable)).address, &link);

    // The last slots are never claimed by these tests: they still show the initialiser's work.
    EXPECT_EQ(word(view.slots[63].weightRequest).load(), -100);
    EXPECT_EQ(view.slots[63].meterRing[10].inDb, -100.0f);
    EXPECT_EQ(link.slots[63].reserved[linkReservedOneA], 1.0f);

    // The creation lock is gone once the tables exist.
    std::ifstream sockets("/proc/net/unix");
    // The listing exists on Linux; elsewhere the lock check is skipped, after the checks above
    // have already run.
    if (! sockets)
        GTEST_SKIP() << "no /proc/net/unix";
    std::stringstream listing;
    listing << sockets.rdbuf();
    for (const auto& name : { viewName, linkName })
    {
        // The kernel lists an abstract socket with '@' in place of the zero byte that starts its
        // name.
        std::string socketName = "@";
        socketName += segmentLockName(name);
        EXPECT_EQ(listing.str().find(socketName), std::string::npos) << socketName;
    }
}
