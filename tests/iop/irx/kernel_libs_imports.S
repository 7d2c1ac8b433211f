# Import tables of the kernel-library module: each stub is "jr ra" followed by
# "addiu zero, zero, N" (N the function number), the list ended by two zero words.
        .set noreorder
        .text
        .align 2

        .macro stub name, number
        .globl \name
\name:  .word 0x03E00008, 0x24000000 + \number
        .endm

        .macro library name, version
        .word 0x41E00000, 0
        .half \version, 0
        .ascii "\name"
        .endm

        library "sysmem\0\0", 0x0101
        stub AllocSysMemory, 4
        stub FreeSysMemory, 5
        .word 0, 0

        library "sysclib\0", 0x0101
        stub memcmp, 11
        stub strcat, 20
        stub strcpy, 23
        stub strlen, 27
        stub strtoul, 38
        .word 0, 0

        library "stdio\0\0\0", 0x0101
        stub printf, 4
        .word 0, 0

        library "ioman\0\0\0", 0x0101
        stub open, 4
        stub close, 5
        stub read, 6
        stub lseek, 8
        .word 0, 0

        library "intrman\0", 0x0101
        stub RegisterIntrHandler, 4
        stub EnableIntr, 6
        stub CpuSuspendIntr, 17
        stub CpuResumeIntr, 18
        .word 0, 0
