#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillane
{
// Naming of the per-process shared segments that hold the Automix tables.
//
// Segment name: maker and product, the table word, the table version and its
// size, sanitised, e.g. "DOMBREKQuillane_View_1_0_0_63752". The memory block is
// named after the segment and the process id ("..._p4312"), so a table is never
// shared with another process even by name; its creation lock takes the block's
// name with "_lock" appended.

// Every byte other than 0-9, A-Z and a-z becomes '_'.
std::string sanitiseSegmentName(std::string_view name);

// The sanitised segment name of a table, from its word ("View", "Link") and size.
std::string tableSegmentName(std::string_view tableWord, uint32_t sizeInBytes);

// The name of the memory block of a segment in the process with this id.
std::string segmentBlockName(std::string_view segmentName, uint32_t processId);

// The name of the lock held while a segment is created.
std::string segmentLockName(std::string_view blockName);

using SegmentInitialiser = void (*)(void* block);

// How long an opener waits for another opener's creation to finish before it
// goes ahead on its own.
inline constexpr int segmentLockPatienceMs = 5000;

// Opens the process's block of the named segment (name already sanitised),
// creating it when no copy of the module has done so yet. The initialiser runs
// exactly when this call created the block, while the creation lock is still
// held. Null when no block could be created or an existing one does not fit;
// the caller then uses a block of its own.
void* openSharedSegment(std::string_view segmentName, uint32_t sizeInBytes, SegmentInitialiser initialiser);
} // namespace quillane
