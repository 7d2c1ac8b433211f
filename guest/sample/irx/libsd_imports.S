# The sound library's one import: loadcore's RegisterLibraryEntries. The table header
# is written out because "loadcore" fills the name's eight bytes.
        .set noreorder
        .text
        .align 2

#include "irx_macros.inc"

        .balign 4
        .word   0x41E00000, 0
        .half   0x0101, 0
        .ascii  "loadcore"
        STUB RegisterLibraryEntries, 6
        IMPORTS_END
