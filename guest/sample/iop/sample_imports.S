# Import tables of the sample module: each stub is "jr ra" followed by
# "addiu zero, zero, N" (N the library's function number).
        .set noreorder
        .text
        .align 2

#include "irx_macros.inc"

        IMPORTS stdio, 0x0101
        STUB printf, 4
        IMPORTS_END

        IMPORTS thbase, 0x0101
        STUB CreateThread, 4
        STUB StartThread, 6
        STUB GetThreadId, 20
        IMPORTS_END

        IMPORTS sifcmd, 0x0101
        STUB sceSifInitRpc, 14
        STUB sceSifRegisterRpc, 17
        STUB sceSifSetRpcQueue, 19
        STUB sceSifRpcLoop, 22
        IMPORTS_END

        IMPORTS cdvdman, 0x0101
        STUB sceCdInit, 4
        STUB sceCdRead, 6
        STUB sceCdSearchFile, 10
        STUB sceCdSync, 11
        IMPORTS_END
