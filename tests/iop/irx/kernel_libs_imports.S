# Import tables of the kernel-library module: each stub is "jr ra" followed by
# "addiu zero, zero, N" (N the function number), the list ended by two zero words.
        .set noreorder
        .text
        .align 2

#include "irx_macros.inc"

        IMPORTS sysmem, 0x0101
        STUB AllocSysMemory, 4
        STUB FreeSysMemory, 5
        IMPORTS_END

        IMPORTS sysclib, 0x0101
        STUB memcmp, 11
        STUB strcat, 20
        STUB strcpy, 23
        STUB strlen, 27
        STUB strtoul, 38
        IMPORTS_END

        IMPORTS stdio, 0x0101
        STUB printf, 4
        IMPORTS_END

        IMPORTS ioman, 0x0101
        STUB open, 4
        STUB close, 5
        STUB read, 6
        STUB lseek, 8
        IMPORTS_END

        IMPORTS intrman, 0x0101
        STUB RegisterIntrHandler, 4
        STUB EnableIntr, 6
        STUB CpuSuspendIntr, 17
        STUB CpuResumeIntr, 18
        IMPORTS_END
