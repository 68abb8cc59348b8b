/* The four stored mask tables, copied into the module's read-only data as the
   weight generator wrote them (about 39 MB: far lighter to build than array
   source). The build passes each file's path as a string macro. */

#if !defined(QUILLANE_LIVE_MASK_TABLE) || !defined(QUILLANE_REFINE_MASK_TABLE) \
    || !defined(QUILLANE_LOOKAHEAD_MASK_TABLE) || !defined(QUILLANE_ENSEMBLE_MASK_TABLE)
#error "the build must name the four generated mask tables"
#endif

#define QUILLANE_MASK_TABLE(symbol, file) \
    .balign 64;                           \
    .globl symbol;                        \
    .hidden symbol;                       \
    .type symbol, @object;                \
symbol:                                   \
    .incbin file;                         \
    .globl symbol##End;                   \
    .hidden symbol##End;                  \
symbol##End:

    .section .rodata.quillane_mask_tables, "a", @progbits
QUILLANE_MASK_TABLE(quillaneLiveMaskTable, QUILLANE_LIVE_MASK_TABLE)
QUILLANE_MASK_TABLE(quillaneRefineMaskTable, QUILLANE_REFINE_MASK_TABLE)
QUILLANE_MASK_TABLE(quillaneLookaheadMaskTable, QUILLANE_LOOKAHEAD_MASK_TABLE)
QUILLANE_MASK_TABLE(quillaneEnsembleMaskTable, QUILLANE_ENSEMBLE_MASK_TABLE)

    .section .note.GNU-stack, "", @progbits
