/*
 * Carries guest jumps and calls to the host functions bound to their target addresses.
 * callGuestFunctionFull charges the cycles first, looks the target up through a small cache in
 * front of the overlay and main tables, and for a call runs the function and checks where pc
 * ended. True means the caller continues at returnPc. False means it must unwind, with ctx.pc
 * telling where the guest stands.
 */
#include "runtime/guest_calls.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/app_env.h"
#include "kernel/ee_scheduler.h"
#include "runtime/function_tables.h"

namespace {
constexpr uint32_t kCallCacheMask = 0x7FF;

std::atomic<CycleChargeHook> gCycleChargeHook{nullptr};

bool verboseLogs() {
    // The environment is read once, on the first use, so a later change to it has no effect.
    static const bool on = envOn(app_env::kVerboseLogs);
    return on;
}

// The one boot call traced under LUMBREL_VERBOSE_LOGS.
bool isTracedBootCall(uint32_t source, uint32_t target, uint32_t returnPc) {
    return guest_calls_detail::mayBeTracedBootCall(source, target, returnPc) && verboseLogs();
}

bool askScheduler(PS2Runtime& runtime, uint32_t cycles) {
    EeScheduler* scheduler = runtime.eeScheduler();
    if (!scheduler) return false;
    // An installed hook replaces the scheduler's own charging, yet it is asked only when a
    // scheduler exists. Without one the answer is false and the guest keeps running.
    if (CycleChargeHook hook = gCycleChargeHook.load(std::memory_order_acquire)) return hook(runtime, cycles);
    return scheduler->chargeCycles(cycles);
}

GuestFunction resolveCallTarget(PS2Runtime& runtime, uint32_t target) {
    if (target & 3) return nullptr;
    const uint32_t generation = currentTableGeneration();
    // Direct-mapped, 2048 slots: the two alignment bits are dropped, so targets 0x2000 apart, such
    // as 0x100000 and 0x102000, share a slot and evict each other. The full target and the table
    // generation are compared before a slot is used.
    CallTargetCacheEntry& entry = runtime.callTargetCache[(target >> 2) & kCallCacheMask];
    if (entry.pc == target && entry.generation == generation) return entry.function;
    // The overlay is searched first, so its function wins over one in the main table at the same
    // address.
    GuestFunction f = findOverlayFunction(runtime.activeOverlay, target);
    if (!f) f = mainTableFunction(target);
    // A miss is not cached, so the next call searches the tables again.
    if (f) entry = CallTargetCacheEntry{generation, target, f};
    return f;
}

}  // namespace

void setCycleChargeHook(CycleChargeHook hook) { gCycleChargeHook.store(hook, std::memory_order_release); }

bool chargeTimeSliceSlow(PS2Runtime& runtime, uint32_t cycles) { return askScheduler(runtime, cycles); }

bool guest_calls_detail::callGuestFunctionFull(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx,
                                               uint32_t target, uint32_t sourcePc, uint32_t returnPc, int32_t kind,
                                               const char* mnemonic) {
    ctx.pc = target;
    bool out = false;
    // Strictly greater, so the fast path leaves at least one cycle in the budget. An exact match
    // or a pending yield goes to the scheduler.
    if (runtime.sliceBudget > kGuestCallCycles && !runtime.yieldRequested()) {
        runtime.sliceBudget -= kGuestCallCycles;
        runtime.sliceExecuted += kGuestCallCycles;
    } else {
        out = askScheduler(runtime, kGuestCallCycles);
    }
    const bool traced = isTracedBootCall(sourcePc, target, returnPc);
    if (traced) {
        std::fprintf(stderr,
                     "[lumbrel:boot105-dispatch] stage=entry checkpoint=%d pc=0x%x ra=0x%x target=0x%x fallthrough=0x%x\n",
                     out ? 1 : 0, ctx.pc, guestGpr32(ctx, r5900::kRegRa), target, returnPc);
    }
    // Leaves before the target has run. pc was set to the target at the top, so resuming there
    // enters it, and nothing is skipped.
    if (out) {
        if (traced) std::fprintf(stderr, "[lumbrel:boot105-dispatch] stage=checkpoint-return-false pc=0x%x\n", ctx.pc);
        return false;
    }

    GuestFunction f = resolveCallTarget(runtime, target);
    const bool isCall = kind == static_cast<int32_t>(GuestBranchKind::DirectCall) ||
                        kind == static_cast<int32_t>(GuestBranchKind::IndirectCall);
    if (!isCall) {
        // A jump never makes a host call: the dispatcher continues at the target.
        if (!f) reportMissingBranchTarget(runtime, rdram, ctx, target, sourcePc, kind, mnemonic);
        ctx.pc = target;
        return false;
    }
    if (!f) {
        reportMissingBranchTarget(runtime, rdram, ctx, target, sourcePc, kind, mnemonic);
        // Policy 3 treats the missing function as one that returned at once. Otherwise pc stays at
        // the target and the caller unwinds.
        if (runtime.missingCallPolicy == 3) {
            ctx.pc = returnPc;
            return true;
        }
        ctx.pc = target;
        return false;
    }

    recordRecentTarget(target);
    const uint32_t entry = ctx.pc;
    f(rdram, ctx, runtime);
    if (traced) {
        std::fprintf(stderr,
                     "[lumbrel:boot105-dispatch] stage=after-target pc=0x%x ra=0x%x entry=0x%x fallthrough=0x%x stop=%d\n",
                     ctx.pc, guestGpr32(ctx, r5900::kRegRa), entry, returnPc, runtime.stopRequested() ? 1 : 0);
    }
    // Tested before the fix-up below, so that a stop is not mistaken for a normal return.
    if (runtime.stopRequested() || ctx.pc == 0) {
        if (traced) std::fprintf(stderr, "[lumbrel:boot105-dispatch] stage=stop-return-false pc=0x%x\n", ctx.pc);
        return false;
    }
    if (ctx.pc == entry) {
        // A bound host routine leaves pc alone: that is a return to the caller.
        ctx.pc = returnPc;
        if (traced) std::fprintf(stderr, "[lumbrel:boot105-dispatch] stage=entrypc-fixup pc=0x%x\n", ctx.pc);
    }
    // With a returnPc of 0x100208, a callee ending there gives true. One ending at 0x200000 gives
    // false and keeps that pc.
    const bool result = ctx.pc == returnPc;
    if (traced) {
        std::fprintf(stderr, "[lumbrel:boot105-dispatch] stage=return result=%d pc=0x%x expected=0x%x\n", result ? 1 : 0,
                     ctx.pc, returnPc);
    }
    return result;
}
