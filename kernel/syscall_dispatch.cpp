// Kernel-call dispatch. The number-to-handler table arrives with the syscall handlers;
// until then every number is unimplemented and answered as such.
#include "kernel/syscall_dispatch.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "runtime/r5900_context.h"

namespace ps2_syscalls {

bool dispatchSyscallOverride(int32_t, uint8_t*, R5900Context&, PS2Runtime&) { return false; }

bool dispatchSyscall(int32_t number, uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    return dispatchSyscallOverride(number, rdram, ctx, runtime);
}

void reportUnimplementedSyscall(uint8_t*, R5900Context& ctx, PS2Runtime&, uint32_t encoded) {
    using namespace r5900;
    const uint32_t v0 = guestGpr32(ctx, kRegV0), v1 = guestGpr32(ctx, kRegV1);
    const uint32_t a0 = guestGpr32(ctx, kRegA0), a1 = guestGpr32(ctx, kRegA1);
    const uint32_t a2 = guestGpr32(ctx, kRegA2), a3 = guestGpr32(ctx, kRegA3);
    const uint32_t chosen = encoded != 0 ? encoded : v1;
    std::fprintf(stderr, "[Syscall TODO] encoded=0x%x v1=0x%x v0=0x%x a0=0x%x a1=0x%x a2=0x%x a3=0x%x pc=0x%x\n", encoded,
                 v1, v0, a0, a1, a2, a3, ctx.pc);
    std::fprintf(stderr,
                 "Warning: Unimplemented PS2 syscall called. PC=0x%x, RA=0x%x, Encoded=0x%x, v0=0x%x, v1=0x%x, "
                 "Chosen=0x%x\n",
                 ctx.pc, guestGpr32(ctx, kRegRa), encoded, v0, v1, chosen);
    std::fprintf(stderr, "  Args: $a0=0x%x, $a1=0x%x, $a2=0x%x, $a3=0x%x\n", a0, a1, a2, a3);
    static std::mutex mutex;
    static std::unordered_map<uint32_t, uint64_t> hits;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t count = ++hits[chosen];
        if (count == 1 || count % 5000 == 0)
            std::fprintf(stderr, "  -> Unknown syscallId=0x%x hits=%llu\n", chosen, static_cast<unsigned long long>(count));
    }
    ctx.gpr[kRegV0] = GuestQuad{0, 0};
}

}  // namespace ps2_syscalls
