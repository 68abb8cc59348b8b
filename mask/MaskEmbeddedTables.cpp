/*
 * Gives access to the mask model tables that are linked into the binary as raw bytes. The caller
 * names a model kind and gets a view bounded by that table's start and end symbols, with nothing
 * copied or parsed, so the view needs no freeing.
 */
#include "mask/MaskModel.h"

// Symbols of MaskTables.S: start and end of each stored table.
extern "C" {
// The arrays have no known size here, so a length can come only from the end symbol. Hidden
// visibility binds the names within this module, even if another loaded module defines the same
// ones.
__attribute__((visibility("hidden"))) extern const std::byte quillaneLiveMaskTable[];
__attribute__((visibility("hidden"))) extern const std::byte quillaneLiveMaskTableEnd[];
__attribute__((visibility("hidden"))) extern const std::byte quillaneRefineMaskTable[];
__attribute__((visibility("hidden"))) extern const std::byte quillaneRefineMaskTableEnd[];
__attribute__((visibility("hidden"))) extern const std::byte quillaneLookaheadMaskTable[];
__attribute__((visibility("hidden"))) extern const std::byte quillaneLookaheadMaskTableEnd[];
__attribute__((visibility("hidden"))) extern const std::byte quillaneEnsembleMaskTable[];
__attribute__((visibility("hidden"))) extern const std::byte quillaneEnsembleMaskTableEnd[];
}

namespace quillane
{
std::span<const std::byte> embeddedMaskTable(MaskModelKind kind) noexcept
{
    switch (kind)
    {
        case MaskModelKind::live: return { quillaneLiveMaskTable, quillaneLiveMaskTableEnd };
        case MaskModelKind::refine: return { quillaneRefineMaskTable, quillaneRefineMaskTableEnd };
        case MaskModelKind::lookahead: return { quillaneLookaheadMaskTable, quillaneLookaheadMaskTableEnd };
        case MaskModelKind::ensemble: return { quillaneEnsembleMaskTable, quillaneEnsembleMaskTableEnd };
    }
    // Reached only for a value outside the four kinds; the caller then gets an empty span.
    return {};
}
} // namespace quillane
