// Runs in a process of its own and prints what it finds as key=value lines, so
// the tests can look at the tables of a fresh process, at two module copies
// loaded side by side, and at the fallback blocks.
#include "link/LinkTable.h"
#include "link/SharedSegment.h"
#include "link/ViewTable.h"
#include "platform/ProcessId.h"
#include "platform/ProcessSharedMemory.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <string>

using namespace quillane;

namespace
{
// The test side splits a line at its first '=' and turns the value into an integer, so keys must
// not contain that sign.
void print(const char* key, long long value)
{
    std::printf("%s=%lld\n", key, value);
}

int freeViewSlots(ViewTable& table)
{
    // Reads each inUse word through word(), the same access used for the other shared words here.
    // A fresh table gives 64.
    int count = 0;
    for (auto& slot : table.slots)
        count += word(slot.inUse).load() == 0 ? 1 : 0;
    return count;
}

float linkReservedOne(LinkTable& table)
{
    // Byte 276 is word 69 of the slot, one of the two that start at 1.0f. It is read by position,
    // as in the table tests.
    float value = 0.0f;
    std::memcpy(&value, reinterpret_cast<const char*>(&table.slots[0]) + 276, sizeof(value));
    return value;
}

void printClaim(const char* prefix, ViewTable& table, int place)
{
    // One prefix gives two keys: "claim" prints claimPlace and claimId. A failed claim prints -1
    // for the id without indexing the slots by a negative place.
    const std::string placeKey = std::string(prefix) + "Place";
    const std::string idKey = std::string(prefix) + "Id";
    print(placeKey.c_str(), place);
    print(idKey.c_str(), place >= 0 ? word(table.slots[place].slotId).load() : -1);
}

int fresh()
{
    // These calls open both tables for the first time in this process. The start values are
    // printed before the claim at the end, because claiming raises the id counter and takes a
    // slot.
    auto& view = viewTable();
    auto& link = linkTable();
    print("viewIdCounter", word(view.idCounter).load());
    print("viewFree", freeViewSlots(view));
    print("weightRequest", word(view.slots[0].weightRequest).load());
    // The cast drops a fraction, which loses nothing for the expected -100.
    print("meterInDb", static_cast<long long>(view.slots[0].meterRing[0].inDb));
    print("linkIdCounter", word(link.idCounter).load());
    print("linkReservedOne", static_cast<long long>(linkReservedOne(link)));
    printClaim("claim", view, claimViewSlot(view));
    return 0;
}

int copies(const char* first, const char* second)
{
    // RTLD_LOCAL keeps each module's symbols out of the global scope, so the second copy does not
    // bind to functions of the first. RTLD_NOW resolves everything here, so a missing symbol fails
    // the load and not a later call.
    void* a = ::dlopen(first, RTLD_NOW | RTLD_LOCAL);
    void* b = ::dlopen(second, RTLD_NOW | RTLD_LOCAL);
    if (a == nullptr || b == nullptr)
    {
        std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
        return 2;
    }
    using TableFunction = void* (*)();
    using ClaimFunction = int (*)();
    // The module exports these names with C linkage, so they can be looked up unmangled. Looking
    // them up by handle picks the function of that particular copy.
    const auto viewA = reinterpret_cast<TableFunction>(::dlsym(a, "linkProbeViewTable"));
    const auto viewB = reinterpret_cast<TableFunction>(::dlsym(b, "linkProbeViewTable"));
    const auto linkA = reinterpret_cast<TableFunction>(::dlsym(a, "linkProbeLinkTable"));
    const auto linkB = reinterpret_cast<TableFunction>(::dlsym(b, "linkProbeLinkTable"));
    const auto claimA = reinterpret_cast<ClaimFunction>(::dlsym(a, "linkProbeClaimViewSlot"));
    const auto claimB = reinterpret_cast<ClaimFunction>(::dlsym(b, "linkProbeClaimViewSlot"));
    // Exit code 3 tells a missing export apart from a module that did not load, which gives 2.
    if (! viewA || ! viewB || ! linkA || ! linkB || ! claimA || ! claimB)
        return 3;

    // Each copy has its own code, so the same function must not come back twice.
    print("distinctCopies", reinterpret_cast<void*>(claimA) != reinterpret_cast<void*>(claimB) ? 1 : 0);
    print("sameViewTable", viewA() == viewB() ? 1 : 0);
    print("sameLinkTable", linkA() == linkB() ? 1 : 0);
    // Both claims below are looked up in the table copy A returned. Copy B's claim shows place 1
    // with id 2 there only if B claimed in that same table after A.
    auto& view = *static_cast<ViewTable*>(viewA());
    printClaim("claimA", view, claimA());
    printClaim("claimB", view, claimB());
    // This executable carries a third copy of the library: it must see the same table.
    print("probeSeesCopies", &viewTable() == &view ? 1 : 0);
    // Finds the block by its name, built from table, size and process id, and compares addresses.
    // This shows that the copies meet in the named block and not in some other storage.
    print("sharedBlock", findProcessSharedMemory(segmentBlockName(tableSegmentName("View", sizeof(ViewTable)), currentProcessId()),
                                                 sizeof(ViewTable))
                                     .address
                                 == &view
                             ? 1
                             : 0);
    return 0;
}

int fallback()
{
    // A block of the View table's name that does not fit stands in the way.
    const auto name = segmentBlockName(tableSegmentName("View", sizeof(ViewTable)), currentProcessId());
    // Must happen before the first viewTable() call, as the table is opened once and then kept.
    // Four times the table's size makes the block a misfit under the right name.
    void* planted = createProcessSharedMemory(name, 4 * sizeof(ViewTable));
    if (planted == nullptr)
        return 2;
    auto& view = viewTable();
    print("usesPlanted", static_cast<void*>(&view) == planted ? 1 : 0);
    print("sameOnReopen", openViewTable() == &view ? 1 : 0);
    print("viewIdCounter", word(view.idCounter).load());
    // Slot 3 is not claimed in this mode, so it shows what the fallback block holds by itself.
    // Slot 0 is read after the claim below, to show what claiming writes.
    print("weightRequest", word(view.slots[3].weightRequest).load());
    print("meterInDb", static_cast<long long>(view.slots[3].meterRing[0].inDb));
    printClaim("claim", view, claimViewSlot(view));
    print("claimedWeightRequest", word(view.slots[0].weightRequest).load());
    return 0;
}

int sharedMemoryFiles()
{
    // Both tables are opened first and stay open during the listing, so an entry they put into
    // /dev/shm would be counted.
    viewTable();
    linkTable();
    int found = 0;
    // Without a readable /dev/shm the count stays 0.
    if (DIR* dir = ::opendir("/dev/shm"))
    {
        while (const dirent* entry = ::readdir(dir))
            found += std::strstr(entry->d_name, "Quillane") != nullptr ? 1 : 0;
        ::closedir(dir);
    }
    print("shmEntries", found);
    print("pid", currentProcessId());
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    // A missing mode becomes an empty string, matches none of the branches and ends at the usage
    // line with exit code 1.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fresh")
        return fresh();
    // Four arguments are the program name, the mode and the two module paths.
    if (mode == "copies" && argc == 4)
        return copies(argv[2], argv[3]);
    if (mode == "fallback")
        return fallback();
    if (mode == "files")
        return sharedMemoryFiles();
    std::fprintf(stderr, "usage: %s fresh | copies <module> <module> | fallback | files\n", argv[0]);
    return 1;
}
