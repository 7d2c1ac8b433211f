// System, memory and hardware kernel calls: the display mode and GS interrupt mask, the
// vertical-blank flag words, the main thread's stack and the guest heap, memory copy
// and search, the TLB reset, syscall overrides and the cache flush.
#include <algorithm>
#include <cstring>

#include "kernel/ee_scheduler.h"
#include "kernel/kernel_errors.h"
#include "kernel/kernel_object_ids.h"
#include "kernel/kernel_syscalls.h"
#include "runtime/function_tables.h"
#include "runtime/guest_memory_access.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_runtime.h"

namespace ps2_syscalls {

namespace {

using ee_kernel_detail::setResult;
using ee_kernel_detail::signExtend32;

using namespace ee_errors;
constexpr uint32_t kRdramEnd = memory_map::kRdramSize;
constexpr uint32_t kHeapLimit = 0x1FF8000;  // above it: the nested-invocation stacks
constexpr uint32_t kSyscallTableAddress = 0x80011F80;


void setImrResult(R5900Context& ctx, uint64_t imr) {
    ctx.gpr[r5900::kRegV0] = GuestQuad{imr, 0};
    ctx.gpr[r5900::kRegV1] = GuestQuad{imr >> 32, 0};
}

}  // namespace

void SetGsCrt(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    GSPrivRegs& gs = runtime.memory().gsRegisters();
    gs[GSPrivRegs::SMODE2] = ((arg(ctx, r5900::kRegA2) & 1u) << 1) | (arg(ctx, r5900::kRegA0) & 1u);
    // The display circuits stay as the guest set them; only a display with neither
    // circuit on gets circuit 1.
    if ((gs[GSPrivRegs::PMODE] & 3u) == 0) gs[GSPrivRegs::PMODE] |= 1u;
    setResult(ctx, 0);
}

void GsGetIMR(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    setImrResult(ctx, runtime.memory().gsRegisters()[GSPrivRegs::IMR]);
}

void GsPutIMR(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    GSPrivRegs::Reg imr = runtime.memory().gsRegisters()[GSPrivRegs::IMR];
    const uint64_t previous = imr;
    imr = ctx.gpr[r5900::kRegA0].lo;
    setImrResult(ctx, previous);
}

void SetVSyncFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t flag = arg(ctx, r5900::kRegA0), counter = arg(ctx, r5900::kRegA1);
    if ((flag != 0 && !kernelArgPointer(rdram, flag, 4, 4)) || (counter != 0 && !kernelArgPointer(rdram, counter, 8, 8)))
        return setResult(ctx, kErrBadAddress);
    kernelScheduler(rdram, ctx, runtime).setVSyncFlagAddresses(flag, counter);
    setResult(ctx, 0);
}

void FlushCache(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    // The guest flushes after loading an overlay: this is where it becomes the active one.
    if (rdram) scanForOverlayHeader(runtime, rdram);
    setResult(ctx, 0);
}

void SetupThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t gp = arg(ctx, r5900::kRegA0), stack = arg(ctx, r5900::kRegA1);
    const int32_t size = static_cast<int32_t>(arg(ctx, r5900::kRegA2));
    if (gp != 0) ctx.gpr[r5900::kRegGp].lo = signExtend32(gp);
    uint32_t base = 0, result = 0;
    if (stack == 0xFFFFFFFFu) {
        // The main thread's stack grows down from the base, below the invocation stacks.
        base = size > 0 && static_cast<uint32_t>(size) < kRdramEnd ? (kRdramEnd - static_cast<uint32_t>(size)) & ~0xFu
                                                                    : kRdramEnd;
        result = base;
    } else if (stack == 0) {
        base = 0;
        result = arg(ctx, r5900::kRegSp) & ~0xFu;
    } else {
        base = stack;
        result = (size > 0 ? stack + static_cast<uint32_t>(size) : stack) & ~0xFu;
    }
    kernelScheduler(rdram, ctx, runtime).setCurrentThreadStack(base, std::max(size, 0), arg(ctx, r5900::kRegGp));
    setResult(ctx, static_cast<int32_t>(result));
}

void SetupHeap(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t a0 = arg(ctx, r5900::kRegA0), size = arg(ctx, r5900::kRegA1);
    const uint32_t start = (a0 + 15u) & ~0xFu;
    uint32_t end = kHeapLimit;
    if (size != 0 && size != 0xFFFFFFFFu) end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + size, kHeapLimit));
    if (end <= start) end = kHeapLimit;
    runtime.setGuestHeapBase(start, end);
    setResult(ctx, static_cast<int32_t>(runtime.guestHeapStart()));
}

void EndOfHeap(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    setResult(ctx, static_cast<int32_t>(runtime.guestHeapEnd()));
}

void GetMemorySize(uint8_t*, R5900Context& ctx, PS2Runtime&) { setResult(ctx, static_cast<int32_t>(kRdramEnd)); }

void CopyMemoryBlock(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t dst = arg(ctx, r5900::kRegA0), src = arg(ctx, r5900::kRegA1), count = arg(ctx, r5900::kRegA2);
    if (rdram && count != 0) {
        // Both whole ranges must lie in one guest memory each; a copy that would run past
        // the end of RDRAM or the scratchpad is not made at all.
        uint8_t* to = guestToHostPointer(rdram, dst, count);
        const uint8_t* from = guestToHostPointer(rdram, src, count);
        if (to && from) std::memmove(to, from, count);
    }
    setResult(ctx, 0);
}

void GetSyscallEntry(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t address = kSyscallTableAddress + 4u * arg(ctx, r5900::kRegA0);
    uint32_t word = 0;
    if (const uint8_t* p = guestToHostPointer(rdram, address, 4)) std::memcpy(&word, p, 4);
    setResult(ctx, static_cast<int32_t>(word));
}

void SetSyscall(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    runtime.setSyscallOverride(rdram, static_cast<int32_t>(arg(ctx, r5900::kRegA0)), arg(ctx, r5900::kRegA1));
    setResult(ctx, 0);
}

void InitTlb(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    uint32_t entries = 0;
    while (entries < PS2Memory::kTlbEntries && runtime.memory().writeTlbEntry(entries, 0, 0, 0, 0)) ++entries;
    ctx.index = 0;
    ctx.random = entries != 0 ? entries - 1 : 0;
    ctx.entryLo0 = ctx.entryLo1 = ctx.context = ctx.pageMask = ctx.entryHi = 0;
    setResult(ctx, 0);
}

void FindAddress(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint64_t first = (uint64_t{arg(ctx, r5900::kRegA0)} + 3) & ~uint64_t{3};
    const uint64_t limit = arg(ctx, r5900::kRegA1) & ~3u;
    const uint32_t value = arg(ctx, r5900::kRegA2);
    uint32_t found = 0;
    if (rdram && first < limit) {
        for (uint64_t a = first; a < limit; a += 4) {
            const uint8_t* p = guestToHostPointer(rdram, static_cast<uint32_t>(a), 4);
            if (!p) break;  // past the end of the memory the scan started in
            uint32_t w;
            std::memcpy(&w, p, 4);
            if (w == value || memory_map::foldKernelSegment(w) == memory_map::foldKernelSegment(value)) {
                found = static_cast<uint32_t>(a);
                break;
            }
        }
    }
    setResult(ctx, static_cast<int32_t>(found));
}

}  // namespace ps2_syscalls
