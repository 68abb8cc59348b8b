/*
 * Builds the names of the per-process table segments and opens them so that every opener in the
 * process ends up with the same block. The layout version, the size and the process id are all
 * part of the name, so tables that differ in any of them never meet.
 */
#include "link/SharedSegment.h"

#include "platform/CreationLock.h"
#include "platform/ProcessId.h"
#include "platform/ProcessSharedMemory.h"

namespace quillane
{
namespace
{
constexpr std::string_view makerAndProduct = "DOMBREKQuillane";
// The version of the tables' layout; it belongs to the name, so a module with
// another layout never maps these tables.
constexpr std::string_view tableVersion = "1.0.0";

bool isNameByte(char c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
} // namespace

std::string sanitiseSegmentName(std::string_view name)
{
    std::string sanitised(name);
    // Works byte by byte, so a two-byte UTF-8 character becomes two underscores.
    for (auto& c : sanitised)
        if (! isNameByte(c))
            c = '_';
    return sanitised;
}

std::string tableSegmentName(std::string_view tableWord, uint32_t sizeInBytes)
{
    std::string name(makerAndProduct);
    name += '_';
    name += tableWord;
    name += '_';
    name += tableVersion;
    name += '_';
    name += std::to_string(sizeInBytes);
    // The dots of the version become underscores here: "Link" with 22788 bytes gives
    // DOMBREKQuillane_Link_1_0_0_22788.
    return sanitiseSegmentName(name);
}

std::string segmentBlockName(std::string_view segmentName, uint32_t processId)
{
    std::string name(segmentName);
    name += "_p";
    name += std::to_string(processId);
    return name;
}

std::string segmentLockName(std::string_view blockName)
{
    std::string name(blockName);
    name += "_lock";
    return name;
}

void* openSharedSegment(std::string_view segmentName, uint32_t sizeInBytes, SegmentInitialiser initialiser)
{
    const auto blockName = segmentBlockName(segmentName, currentProcessId());
    // Held until the function returns, so that search, creation and initialisation form one step
    // and a second opener does not find a block that is still being filled.
    const CreationLock lock(segmentLockName(blockName), std::chrono::milliseconds(segmentLockPatienceMs));

    const auto existing = findProcessSharedMemory(blockName, sizeInBytes);
    if (existing.result == SharedMemorySearch::found)
        return existing.address;
    // A block of this name exists but does not fit, so none is created in its place.
    if (existing.result == SharedMemorySearch::unusable)
        return nullptr;

    void* block = createProcessSharedMemory(blockName, sizeInBytes);
    if (block != nullptr && initialiser != nullptr)
        initialiser(block);
    return block;
}
} // namespace quillane
