/* The routine fixture as a static Linux program for qemu-mipsel: "routines MODE REPS"
   prints routines_run's answer as eight hex digits and a newline, then exits by
   syscall (o32: write 4004, exit 4001); no C library is linked. */
#include "routines.h"

__asm__(
    "  .section .text.start,\"ax\",@progbits\n"
    "  .globl _start\n"
    "  .set push\n"
    "  .set noreorder\n"
    "_start:\n"
    "  move $4, $29\n" /* a0 = sp: argc, then argv[] */
    "  addiu $29, $29, -32\n"
    "  jal linux_main\n"
    "  nop\n"
    "1: b 1b\n"
    "  nop\n"
    "  .set pop\n"
    "  .text\n");

static long syscall3(long number, long a, long b, long c) {
    register long v0 __asm__("$2") = number;
    register long a0 __asm__("$4") = a;
    register long a1 __asm__("$5") = b;
    register long a2 __asm__("$6") = c;
    register long a3 __asm__("$7");
    __asm__ volatile("syscall"
                     : "+r"(v0), "=r"(a3)
                     : "r"(a0), "r"(a1), "r"(a2)
                     : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo",
                       "memory");
    return v0;
}

static u32 parse(const char* s) {
    u32 v = 0, base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s += 2;
    for (; *s; ++s) {
        const u32 d = *s >= 'a' ? (u32)(*s - 'a' + 10) : *s >= 'A' ? (u32)(*s - 'A' + 10) : (u32)(*s - '0');
        v = v * base + d;
    }
    return v;
}

void linux_main(u32* sp) {
    const u32 argc = sp[0];
    char** argv = (char**)(sp + 1);
    const u32 result = routines_run(argc > 1 ? parse(argv[1]) : 0, argc > 2 ? parse(argv[2]) : 1);
    char line[9];
    for (int i = 0; i < 8; ++i) line[i] = "0123456789abcdef"[(result >> (28 - 4 * i)) & 15];
    line[8] = '\n';
    syscall3(4004, 1, (long)line, 9);
    syscall3(4001, 0, 0, 0);
}
