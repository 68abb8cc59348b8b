#include "dsp/ConstantTables.h"

// The table generator's output is embedded as it stands: the assembler copies
// the file into the module's read-only data, which is faster and lighter to
// build than a 1.5 MB array in C++ source. The build passes the file's path.
#ifndef QUILLANE_CONSTANT_TABLE_DATA
#error "QUILLANE_CONSTANT_TABLE_DATA must name the generated table file"
#endif

__asm__(".pushsection .rodata.quillane_constant_tables, \"a\", @progbits\n"
        ".balign 64\n"
        ".globl quillaneConstantTableData\n"
        ".hidden quillaneConstantTableData\n"
        ".type quillaneConstantTableData, @object\n"
        "quillaneConstantTableData:\n"
        ".incbin \"" QUILLANE_CONSTANT_TABLE_DATA "\"\n"
        ".globl quillaneConstantTableDataEnd\n"
        ".hidden quillaneConstantTableDataEnd\n"
        "quillaneConstantTableDataEnd:\n"
        ".popsection\n");

extern "C" __attribute__((visibility("hidden"))) const std::byte quillaneConstantTableData[];
extern "C" __attribute__((visibility("hidden"))) const std::byte quillaneConstantTableDataEnd[];

namespace quillane
{
std::span<const std::byte> embeddedConstantTableData() noexcept
{
    return { quillaneConstantTableData, quillaneConstantTableDataEnd };
}
} // namespace quillane
