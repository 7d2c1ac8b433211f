/*
 * Turns guest faults, system calls and TLB instructions into changes of the guest context, and
 * keeps each runtime's syscall overrides and thread exit handlers. System calls and DMAC
 * interrupts go through two process-wide function tables: a member set in the hook table wins,
 * otherwise the kernel's table is used, which must be installed by then. Failed TLB reads and
 * writes end in raiseException, as breakpoints and traps do. The registries share one lock, and
 * overrides are mirrored into RDRAM words whose offsets are remembered so that a reset can clear
 * them.
 */
#include "runtime/guest_exceptions.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "runtime/memory_map.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"

using namespace guest_exc;

namespace {
// Only the pointer is stored, so an installed table must outlive the calls made through it. The
// release store and acquire load make its members visible along with the pointer.
std::atomic<const GuestKernelHooks*> gKernelHooks{nullptr};
// The kernel's own entry points, installed by the kernel when it comes up.
std::atomic<const GuestKernelHooks*> gKernelEntries{nullptr};

const GuestKernelHooks& kernelEntries() {
    const GuestKernelHooks* entries = gKernelEntries.load(std::memory_order_acquire);
    if (!entries) throw std::logic_error("guest kernel call before an EE kernel was installed");
    return *entries;
}

bool inMirrorRange(int32_t n) { return n >= kSyscallMirrorLowest && n <= kSyscallMirrorHighest; }

// The range limits come from this formula: n = -18400 gives offset 0 and n = 112671 gives 0x7FFFC,
// the last word of the 512 KiB. Callers check inMirrorRange first.
uint32_t mirrorOffset(int32_t n) {
    return static_cast<uint32_t>(static_cast<int64_t>(kSyscallMirrorBase) + 4 * static_cast<int64_t>(n));
}

void writeRdramWord(uint8_t* rdram, uint32_t offset, uint32_t value) {
    // Mirror offsets stay in the first 512 KiB of RDRAM by construction.
    std::memcpy(rdram + offset, &value, sizeof(value));
}

// Writes entry `index` from EntryHi, EntryLo0 and PageMask; a failure raises RI.
bool writeTlbFromContext(PS2Runtime& runtime, R5900Context& ctx, uint32_t index) {
    // The page number drops the low 12 bits of EntryHi, the frame number is bits 6-25 of EntryLo0
    // and the valid flag is its bit 1. tlbRead puts the fields back in the same places.
    const bool ok = runtime.memory().writeTlbEntry(index, ctx.entryHi & ~0xFFFu, (ctx.entryLo0 >> 6) & 0xFFFFFu,
                                                   ctx.pageMask & 0x01FFE000u,
                                                   static_cast<uint8_t>((ctx.entryLo0 >> 1) & 1u));
    if (!ok) raiseException(ctx, kReservedInstruction, false);
    return ok;
}
}  // namespace

// Totals the overrides of all runtimes in the process, so zero proves that none has one, while
// non-zero says nothing about a particular runtime.
std::atomic<int32_t>& processSyscallOverrideCount() {
    static std::atomic<int32_t> count{0};
    return count;
}

void setGuestKernelHooks(const GuestKernelHooks* hooks) { gKernelHooks.store(hooks, std::memory_order_release); }

void setGuestKernelEntries(const GuestKernelHooks* entries) {
    gKernelEntries.store(entries, std::memory_order_release);
}

void raiseGuestDmacInterrupt(uint8_t* rdram, PS2Runtime& runtime, uint32_t cause) {
    const GuestKernelHooks* hooks = gKernelHooks.load(std::memory_order_acquire);
    if (hooks && hooks->raiseDmacInterrupt) hooks->raiseDmacInterrupt(rdram, runtime, cause);
    else kernelEntries().raiseDmacInterrupt(rdram, runtime, cause);
}

void handleGuestSyscall(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t code) {
    if (ctx.inDelaySlot) {
        throw std::runtime_error(
            "Attempted to execute a syscall inside a branch delay slot! This breaks the atomic basic block model and "
            "is structurally unsupported by the emulator.");
    }
    const int32_t number =
        code != 0 ? static_cast<int32_t>(code) : static_cast<int32_t>(guestGpr32(ctx, r5900::kRegV1));
    const GuestKernelHooks* hooks = gKernelHooks.load(std::memory_order_acquire);
    const bool handled = hooks && hooks->dispatchSyscall ? hooks->dispatchSyscall(number, rdram, ctx, runtime)
                                                         : kernelEntries().dispatchSyscall(number, rdram, ctx, runtime);
    if (handled) return;
    // The report gets the raw code field, not the resolved number; 0 means that the number came
    // from v1.
    if (hooks && hooks->reportUnimplementedSyscall) hooks->reportUnimplementedSyscall(rdram, ctx, runtime, code);
    else kernelEntries().reportUnimplementedSyscall(rdram, ctx, runtime, code);
}

void raiseException(R5900Context& ctx, uint32_t code, bool refill) {
    const uint32_t excCode = (code & 0x1Fu) << 2;
    if (ctx.inDelaySlot) {
        // EPC names the branch rather than its slot, so that returning from the exception runs the
        // branch again; BD tells the handler so. The mask clears only the old ExcCode, bits 2-6: a
        // breakpoint (9) puts 0x24 there.
        ctx.epc = ctx.branchPc;
        ctx.cause = (ctx.cause & 0xFFFFFF83u) | excCode | r5900::kCauseBD;
    } else {
        ctx.epc = ctx.pc;
        // This mask also clears bit 31, so a BD left by an earlier exception does not survive.
        ctx.cause = (ctx.cause & 0x7FFFFF83u) | excCode;
    }
    ctx.status |= r5900::kStatusEXL;
    ctx.inDelaySlot = 0;
    if (ctx.status & r5900::kStatusBEV) ctx.pc = refill ? 0xBFC00200u : 0xBFC00380u;
    else ctx.pc = refill ? 0x80000000u : 0x80000180u;
}

void raiseGuestException(PS2Runtime&, R5900Context& ctx, uint32_t code) {
    raiseException(ctx, code, code == kTlbLoadRefill);
}
void raiseBreakpoint(PS2Runtime&, uint8_t*, R5900Context& ctx) { raiseException(ctx, kBreakpoint, false); }
void raiseTrap(PS2Runtime&, uint8_t*, R5900Context& ctx) { raiseException(ctx, kTrap, false); }

void afterEret(PS2Runtime&, R5900Context& ctx) { std::memset(ctx.clearedByEret, 0, sizeof(ctx.clearedByEret)); }

void tlbProbe(PS2Runtime& runtime, uint8_t*, R5900Context& ctx) {
    const int r = runtime.memory().probeTlb(ctx.entryHi & ~0xFFFu);
    // A miss sets only bit 31 and keeps the old index; a hit clears bit 31 and replaces the low
    // six bits.
    if (r < 0) ctx.index |= 0x80000000u;
    else ctx.index = (ctx.index & 0x7FFFFFC0u) | (static_cast<uint32_t>(r) & 0x3Fu);
}

void tlbRead(PS2Runtime& runtime, uint8_t*, R5900Context& ctx) {
    uint32_t vpage = 0, pfn = 0, mask = 0;
    uint8_t valid = 0;
    if (!runtime.memory().readTlbEntry(ctx.index & 0x3Fu, vpage, pfn, mask, valid)) {
        raiseException(ctx, kReservedInstruction, false);
        return;
    }
    ctx.entryHi = (vpage & ~0xFFFu) | (ctx.entryHi & 0xFFFu);
    // The mask keeps every EntryLo0 bit except the frame number and the valid bit, which come from
    // the entry.
    ctx.entryLo0 = (ctx.entryLo0 & 0xFC00003Du) | ((pfn & 0xFFFFFu) << 6) | (valid ? 2u : 0u);
    ctx.pageMask = mask & 0x01FFE000u;
}

void tlbWriteIndexed(PS2Runtime& runtime, uint8_t*, R5900Context& ctx) { writeTlbFromContext(runtime, ctx, ctx.index & 0x3Fu); }

void tlbWriteRandom(PS2Runtime& runtime, uint8_t*, R5900Context& ctx) {
    const uint32_t n = PS2Memory::kTlbEntries;
    if (n == 0) {
        raiseException(ctx, kReservedInstruction, false);
        return;
    }
    // Entries below Wired are passed over by raising the choice to w, itself capped at the last
    // entry. With 48 entries and Wired 4, Random 2 selects entry 4.
    const uint32_t w = ctx.wired < n - 1 ? ctx.wired : n - 1;
    const uint32_t r = ctx.random % n;
    const uint32_t i = r > w ? r : w;
    if (!writeTlbFromContext(runtime, ctx, i)) return;
    ctx.index = (ctx.index & ~0x3Fu) | (i & 0x3Fu);
    // Random counts down and wraps at the wired bound: with 48 entries and Wired 4, entry 10
    // leaves 9 and entry 4 leaves 47. A failed write returns earlier and changes neither Index nor
    // Random.
    ctx.random = w < i ? i - 1 : n - 1;
}

// --- runtime registries ----------------------------------------------------------------

void PS2Runtime::setSyscallOverride(uint8_t* rdram, int32_t number, uint32_t address) {
    std::lock_guard<std::mutex> lock(registryLock_);
    if (address != 0) {
        auto [it, inserted] = syscallOverrides_.insert_or_assign(number, address);
        (void)it;
        // Replacing an existing override must not count again, because its removal subtracts just
        // one.
        if (inserted) processSyscallOverrideCount().fetch_add(1, std::memory_order_acq_rel);
    } else if (syscallOverrides_.erase(number) != 0) {
        processSyscallOverrideCount().fetch_sub(1, std::memory_order_acq_rel);
    }
    // Numbers outside the mirror range live in the map alone. Removal passes address 0, which also
    // zeroes the word.
    if (rdram && inMirrorRange(number)) {
        const uint32_t offset = mirrorOffset(number);
        writeRdramWord(rdram, offset, address);
        if (address != 0) syscallMirrors_.insert(offset);
        else syscallMirrors_.erase(offset);
    }
}

bool PS2Runtime::findSyscallOverride(int32_t number, uint32_t& address) {
    // Lets a lookup skip the lock while no runtime has an override. `address` is written only when
    // the answer is true.
    if (processSyscallOverrideCount().load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(registryLock_);
    auto it = syscallOverrides_.find(number);
    if (it == syscallOverrides_.end()) return false;
    address = it->second;
    return true;
}

void PS2Runtime::resetSyscallTables(uint8_t* rdram) {
    if (!rdram) return;
    std::lock_guard<std::mutex> lock(registryLock_);
    for (uint32_t offset : syscallMirrors_) {
        // Offsets come from this registry or a restored state: never write past RDRAM.
        if (uint64_t{offset} + 4 <= memory_map::kRdramSize) writeRdramWord(rdram, offset, 0);
    }
    // Old words are zeroed before the set is emptied, since the set is the only record of where
    // they are. Overrides are written last, so one that maps onto 0x2F0 or 0x2F8 replaces the half
    // stored there.
    syscallMirrors_.clear();
    // The two halves of the table address 0x80011F80.
    writeRdramWord(rdram, 0x2F0, 0x8001);
    writeRdramWord(rdram, 0x2F8, 0x1F80);
    syscallMirrors_.insert(0x2F0);
    syscallMirrors_.insert(0x2F8);
    for (const auto& [number, address] : syscallOverrides_) {
        if (!inMirrorRange(number)) continue;
        const uint32_t offset = mirrorOffset(number);
        writeRdramWord(rdram, offset, address);
        syscallMirrors_.insert(offset);
    }
}

std::vector<ThreadExitHandler> PS2Runtime::takeThreadExitHandlers(int32_t threadId) {
    std::lock_guard<std::mutex> lock(registryLock_);
    auto it = exitHandlers_.find(threadId);
    if (it == exitHandlers_.end()) return {};
    // The list leaves the registry under the lock, so the caller can run the handlers without
    // holding it and a second take finds nothing.
    std::vector<ThreadExitHandler> list = std::move(it->second);
    exitHandlers_.erase(it);
    return list;
}

void PS2Runtime::clearThreadExitHandlers(int32_t threadId) {
    std::lock_guard<std::mutex> lock(registryLock_);
    exitHandlers_.erase(threadId);
}
