/*
 * Finds or creates a named memory block by way of the kernel's own records, with no table in the
 * module's static storage. The finder reads the process's mapping list into a string, splits it
 * into lines and fields, and compares each path with the one a memory file of that name would
 * show. The creator makes such a file, sizes it, maps it and drops the descriptor, so the
 * mapping's line in the list is what a later search goes by.
 */
#include "platform/ProcessSharedMemory.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace quillane
{
namespace
{
// memfd_create refuses longer names.
constexpr std::size_t longestName = 249;

std::size_t pageRounded(std::size_t size) noexcept
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up by integer division: with 4096-byte pages, 5000 gives 9095 / 4096 = 2 pages or
    // 8192 bytes, while 4096 stays 4096.
    return (size + page - 1) / page * page;
}

bool readWholeFile(const char* path, std::string& text)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    for (;;)
    {
        // Files under /proc report no useful size, so the text grows by what each read returns
        // until one returns 0. Only that end counts as success, since a partial list could hide a
        // block.
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got > 0)
        {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        ::close(fd);
        return got == 0;
    }
}

bool parseHex(std::string_view text, uintptr_t& value) noexcept
{
    const auto* end = text.data() + text.size();
    const auto outcome = std::from_chars(text.data(), end, value, 16);
    // The number must fill the whole field: empty text or a stray character after the digits
    // fails.
    return outcome.ec == std::errc() && outcome.ptr == end;
}

// One line of the mapping list: "start-end perms offset dev inode   path".
struct MappingLine
{
    uintptr_t start = 0;
    uintptr_t end = 0;
    std::string_view perms;
    uintptr_t offset = 0;
    std::string_view path;
};

std::string_view nextField(std::string_view& rest) noexcept
{
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos)
    {
        rest = {};
        return {};
    }
    rest.remove_prefix(begin);
    const auto length = std::min(rest.find(' '), rest.size());
    const auto field = rest.substr(0, length);
    rest.remove_prefix(length);
    return field;
}

bool parseMappingLine(std::string_view line, MappingLine& mapping) noexcept
{
    auto rest = line;
    const auto range = nextField(rest);
    mapping.perms = nextField(rest);
    const auto offset = nextField(rest);
    nextField(rest); // device
    nextField(rest); // inode
    const auto pathBegin = rest.find_first_not_of(' ');
    // The path runs to the end of the line because it may hold spaces, as the " (deleted)" ending
    // does.
    mapping.path = pathBegin == std::string_view::npos ? std::string_view {} : rest.substr(pathBegin);

    const auto dash = range.find('-');
    return dash != std::string_view::npos && parseHex(range.substr(0, dash), mapping.start)
        && parseHex(range.substr(dash + 1), mapping.end) && parseHex(offset, mapping.offset);
}
} // namespace

SharedMemoryLookup findProcessSharedMemory(std::string_view name, std::size_t size)
{
    std::string maps;
    if (! readWholeFile("/proc/self/maps", maps))
        return { SharedMemorySearch::unusable, nullptr };

    // A memory file has no directory entry, so the kernel always shows it as deleted.
    std::string wanted = "/memfd:";
    wanted.append(name);
    wanted.append(" (deleted)");

    std::string_view rest = maps;
    while (! rest.empty())
    {
        const auto length = std::min(rest.find('\n'), rest.size());
        const auto line = rest.substr(0, length);
        rest.remove_prefix(std::min(length + 1, rest.size()));

        MappingLine mapping;
        if (! parseMappingLine(line, mapping) || mapping.path != wanted)
            continue;
        // The kernel lists whole pages, so a 5000-byte block appears as 8192 bytes. A misfit ends
        // the search as unusable, which keeps it distinct from a name that is not mapped.
        const bool fits = mapping.perms == "rw-s" && mapping.offset == 0 && mapping.end - mapping.start == pageRounded(size);
        if (! fits)
            return { SharedMemorySearch::unusable, nullptr };
        return { SharedMemorySearch::found, reinterpret_cast<void*>(mapping.start) };
    }
    return { SharedMemorySearch::absent, nullptr };
}

void* createProcessSharedMemory(std::string_view name, std::size_t size)
{
    // An embedded NUL would cut the name short at c_str(), and a search for the full name would
    // then miss the block.
    if (size == 0 || name.empty() || name.size() > longestName || name.find('\0') != std::string_view::npos)
        return nullptr;

    const std::string fileName(name);
    const int fd = ::memfd_create(fileName.c_str(), MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;

    void* block = MAP_FAILED;
    // A new memory file is empty, and touching mapped pages past its end raises SIGBUS, so it gets
    // its size before it is mapped.
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0)
        block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps the memory file alive; the descriptor is not needed.
    ::close(fd);
    if (block == MAP_FAILED)
        return nullptr;

    // A forked child (the web view's helper, for one) must not write into the
    // parent's tables through inherited pages.
    if (::madvise(block, pageRounded(size), MADV_DONTFORK) != 0)
    {
        ::munmap(block, size);
        return nullptr;
    }
    return block;
}
} // namespace quillane
