#pragma once
// Guest calls, jumps and the time-slice charge: how generated code transfers control
// to another guest function and spends its time slice.
//
// A call resumes its caller only when the callee came back to the return address; any
// other pc means "unwind to the dispatcher, which continues at pc". A target with no
// function is reported once per runtime and resolved by the missing-call policy:
// 0 stops the run, 3 skips the call, anything else returns to the dispatcher at the
// target.

#include <cstdint>
#include <string>

#include "runtime/function_tables.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"

constexpr uint32_t kGuestCallCycles = 8;
constexpr uint32_t kLoopBackEdgeCycles = 32;

namespace guest_calls_detail {
// The whole algorithm; the inline form below takes the common case itself.
bool callGuestFunctionFull(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t target,
                           uint32_t sourcePc, uint32_t returnPc, int32_t kind, const char* mnemonic);
// The boot call that LUMBREL_VERBOSE_LOGS traces stage by stage.
constexpr bool mayBeTracedBootCall(uint32_t source, uint32_t target, uint32_t returnPc) {
    return source == 0x10B200 && target == 0x10E620 && returnPc == 0x10B208;
}
}  // namespace guest_calls_detail

// True: the callee returned to `returnPc` and the caller continues there. False: the
// caller returns at once; pc holds where the dispatcher continues. Exceptions thrown by
// the callee (EeDispatcherTransfer included) pass through.
//
// Inline common case: a call (JAL/JALR) whose target is in the call-target cache while
// the budget covers the 8-cycle charge: two compares, one ring store and the host call.
inline bool callGuestFunction(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t target,
                              uint32_t sourcePc, uint32_t returnPc, int32_t kind, const char* mnemonic) {
    const CallTargetCacheEntry& entry = runtime.callTargetCache[(target >> 2) & 0x7FF];
    // An entry holds only aligned targets, so a hit also proves the alignment.
    if ((kind == 1 || kind == 3) && entry.pc == target && runtime.sliceBudget > kGuestCallCycles &&
        !runtime.yieldRequested() && entry.generation == currentTableGeneration() &&
        !guest_calls_detail::mayBeTracedBootCall(sourcePc, target, returnPc)) {
        runtime.sliceBudget -= kGuestCallCycles;
        runtime.sliceExecuted += kGuestCallCycles;
        ctx.pc = target;
        recordRecentTarget(target);
        entry.function(rdram, ctx, runtime);
        if (runtime.stopRequested() || ctx.pc == 0) return false;
        // A bound host routine leaves pc alone: that is a return to the caller.
        if (ctx.pc == target) ctx.pc = returnPc;
        return ctx.pc == returnPc;
    }
    return guest_calls_detail::callGuestFunctionFull(runtime, rdram, ctx, target, sourcePc, returnPc, kind, mnemonic);
}

// Hands the charge to the scheduler (EeScheduler::chargeCycles); false without one.
// True: the generated code must return to the dispatcher now.
bool chargeTimeSliceSlow(PS2Runtime& runtime, uint32_t cycles);

// Spends `cycles` (at least 1) from the budget inline while it lasts and no yield is
// requested; otherwise asks the scheduler.
inline bool chargeTimeSlice(PS2Runtime& runtime, uint32_t cycles) {
    if (cycles < 1) cycles = 1;
    if (cycles < runtime.sliceBudget && !runtime.yieldRequested()) {
        runtime.sliceBudget -= cycles;
        runtime.sliceExecuted += cycles;
        return false;
    }
    return chargeTimeSliceSlow(runtime, cycles);
}

// The loop back-edge charge exactly as generated code writes it inline (pc already at
// the loop head); true: return to the dispatcher.
inline bool chargeLoopBackEdge(PS2Runtime& runtime) {
    if (runtime.sliceBudget <= kLoopBackEdgeCycles || runtime.yieldRequested())
        return chargeTimeSliceSlow(runtime, kLoopBackEdgeCycles);
    runtime.sliceBudget -= kLoopBackEdgeCycles;
    runtime.sliceExecuted += kLoopBackEdgeCycles;
    return false;
}

// Prints the one-line "[guest-branch:missing-target]" report (once per runtime), sets
// pc := target, and under policy 0 stops the run.
void reportMissingBranchTarget(PS2Runtime& runtime, const uint8_t* rdram, R5900Context& ctx, uint32_t target,
                               uint32_t sourcePc, int32_t kind, const char* mnemonic);

// Builds the report line (without the line end); exposed so the wording can be checked.
std::string formatMissingBranchTarget(PS2Runtime& runtime, const uint8_t* rdram, const R5900Context& ctx,
                                      uint32_t target, uint32_t sourcePc, int32_t kind, const char* mnemonic);

// Test seam: where charges that the inline budget cannot cover go. Null (the default)
// means the runtime's EeScheduler.
using CycleChargeHook = bool (*)(PS2Runtime& runtime, uint32_t cycles);
void setCycleChargeHook(CycleChargeHook hook);
