// Kernel-call dispatch: overrides, the table, and the report of unknown numbers.
#include "kernel/syscall_dispatch.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "kernel/ee_scheduler.h"
#include "kernel/kernel_object_ids.h"
#include "kernel/kernel_syscalls.h"
#include "runtime/function_tables.h"
#include "runtime/guest_memory_access.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_runtime.h"

namespace ps2_syscalls {

// Carries a guest kernel call from its number to the code that answers it. Dispatch tries a
// guest-installed override first, run as an invocation frame on the scheduler, then the built-in
// table; a false result means neither took the number, the case the report function logs and
// answers. Two helpers support the handlers: one fetches the scheduler and makes sure it is
// running, throwing when the runtime has none, and the other turns a guest address into a
// range-checked host pointer or null.
EeScheduler& kernelScheduler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    EeScheduler* scheduler = runtime.eeScheduler();
    if (!scheduler) throw std::logic_error("EE kernel call without a scheduler");
    scheduler->ensureRunning(rdram, ctx);
    return *scheduler;
}

uint8_t* kernelArgPointer(uint8_t* rdram, uint32_t address, uint32_t size, uint32_t alignment) {
    if (!rdram || address == 0 || alignment == 0 || address % alignment != 0) return nullptr;
    using memory_map::kScratchpadBase;
    using memory_map::kScratchpadSize;
    if (memory_map::inScratchpad(address)) {
        // Dropping bit 31 first gives an address with that bit set the same offset as its plain
        // form.
        const uint32_t offset = (address & 0x7FFFFFFFu) - kScratchpadBase;
        // The size is compared with the limit first, so the subtraction cannot wrap, and no sum is
        // formed that could overflow. A 24-byte record is accepted up to an offset of exactly the
        // limit minus 24.
        if (size > kScratchpadSize || offset > kScratchpadSize - size) return nullptr;
    } else {
        uint32_t offset = 0;
        // Low addresses are offsets already; the two mirrored windows keep their low 29 bits, so
        // 0x20100000, 0x80100000 and 0xA0100000 all become 0x100000. Anything else is refused.
        if (address < kGuestRdramSize) offset = address;
        else if ((address >= 0x20000000u && address < 0x40000000u) || (address >= 0x80000000u && address < 0xC0000000u))
            offset = address & 0x1FFFFFFFu;
        else return nullptr;
        if (size > kGuestRdramSize || offset > kGuestRdramSize - size) return nullptr;
    }
    // The accepted range is the one the length-checked rule maps, so reads and writes
    // land exactly where this check looked (the scratchpad included).
    return guestToHostPointer(rdram, address, size);
}

void initKernelContext(R5900Context& ctx) { ctx = makeKernelDefaultContext(); }

bool dispatchSyscallOverride(int32_t number, uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    uint32_t handler = 0;
    if (!runtime.findSyscallOverride(number, handler) || handler == 0) return false;
    EeScheduler& scheduler = kernelScheduler(rdram, ctx, runtime);
    // Sign extension keeps 90 and -90 apart as tags, so an override of one does not count as
    // active for the other.
    const uint64_t tag = static_cast<uint64_t>(static_cast<int64_t>(number));
    // A frame with this tag means the override itself is making the call; returning false lets the
    // built-in handler run and prevents endless recursion.
    if (scheduler.hasFrameOfKind(kFrameSyscallOverride, tag)) return false;
    // An override address without a known function still counts as handled: the guest gets -1 in
    // v0 and the built-in handler is not tried.
    if (!tryLookupRecompiledFunction(runtime, handler)) {
        ctx.gpr[r5900::kRegV0] = GuestQuad{~uint64_t{0}, 0};
        return true;
    }
    EeInvocationFrame frame;
    frame.kind = kFrameSyscallOverride;
    frame.tag = tag;
    frame.context = ctx;  // the handler sees the caller's a0-a3
    frame.context.pc = handler;
    // The handler runs on an invocation stack of its own, so it does not push onto the caller's.
    frame.context.gpr[r5900::kRegSp].lo = ee_kernel_detail::signExtend32(scheduler.acquireInvocationStack());
    frame.context.gpr[r5900::kRegRa].lo = 0;
    // Only v0 is carried back; the handler's changes to other registers stay in its own frame.
    frame.completion = [](const R5900Context& finished, R5900Context& caller) {
        caller.gpr[r5900::kRegV0] = finished.gpr[r5900::kRegV0];
    };
    scheduler.enterInvocation(std::move(frame));
}

bool dispatchSyscall(int32_t number, uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    if (dispatchSyscallOverride(number, rdram, ctx, runtime)) return true;
    GuestFunction handler = syscallHandler(number);
    if (!handler) return false;
    handler(rdram, ctx, runtime);
    return true;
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
    // Process-wide and never reset: a number that keeps coming is counted for the run.
    static std::mutex mutex;
    static std::unordered_map<uint32_t, uint64_t> hits;
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        count = ++hits[chosen];
    }
    // The count is taken under the lock and printed outside it, so this line appears at hits 1,
    // 5000, 10000 and so on.
    if (count == 1 || count % 5000 == 0)
        std::fprintf(stderr, "  -> Unknown syscallId=0x%x hits=%llu\n", chosen, static_cast<unsigned long long>(count));
    ctx.gpr[kRegV0] = GuestQuad{0, 0};
}

}  // namespace ps2_syscalls
