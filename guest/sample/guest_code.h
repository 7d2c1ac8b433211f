#pragma once
// What every sample-guest function shares, as translated code would have it inline:
// register access with the EE's 32-bit sign extension, kernel calls with the number in
// v1, and the binding of entry and resume points in the main function table.

#include <cstdint>

#include "runtime/function_tables.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_exceptions.h"
#include "runtime/guest_memory_access.h"
#include "runtime/r5900_context.h"
#include "tools/sample_elf_layout.h"

class PS2Runtime;

namespace sample_guest {

inline constexpr int kT0 = 8;
inline constexpr int kT1 = 9;
inline constexpr int kS0 = 16;

inline uint64_t& reg(R5900Context& ctx, int n) { return ctx.gpr[n].lo; }
// 32-bit results are sign-extended into the 64-bit register, as on the EE.
inline void setReg32(R5900Context& ctx, int n, uint32_t v) {
    ctx.gpr[n].lo = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
}
inline uint32_t reg32(const R5900Context& ctx, int n) { return static_cast<uint32_t>(ctx.gpr[n].lo); }

// SYSCALL with the call number in v1 (the instruction's code field is 0).
inline void syscallAt(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t pcAfter, int32_t number) {
    setReg32(ctx, r5900::kRegV1, static_cast<uint32_t>(number));
    ctx.pc = pcAfter;
    handleGuestSyscall(rt, rdram, ctx, 0);
}

// A JAL at jalPc whose delay slot has already run; false: return to the dispatcher.
inline bool jalAt(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t target, uint32_t jalPc) {
    setReg32(ctx, r5900::kRegRa, jalPc + 8);
    ctx.pc = target;
    return callGuestFunction(rt, rdram, ctx, target, jalPc, jalPc + 8, 1, "JAL");
}

inline void bind(uint32_t pc, GuestFunction fn) {
    gGuestMainTable[(pc - kGuestMainTableDescriptor.basePc) / 4] = fn;
}

// An interrupt handler that signals one semaphore and returns 0 (lui a0; lw a0, sema(a0);
// iSignalSema), resumed behind its syscall at handler + 0x10.
inline void runSignalSemaHandler(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t handler,
                                 uint32_t semaAddr) {
    if (ctx.pc != handler + 0x10) {
        ctx.pc = handler + 0x04;
        setReg32(ctx, r5900::kRegA0, guestLoad32(rt, rdram, ctx, semaAddr));
        syscallAt(rt, rdram, ctx, handler + 0x10, -0x43);  // iSignalSema
    }
    reg(ctx, r5900::kRegV0) = 0;
    ctx.pc = reg32(ctx, r5900::kRegRa);  // jr ra
}

// The set-up of a scene with a thread of its own (emitThreadSceneSetup in
// tools/make_sample_elf): CreateSema, AddIntcHandler, CreateThread, StartThread, resumed
// at setup + 0x0C, 0x28, 0x34 and 0x44. Returns at setup + 0x44 with the thread started,
// where the caller's own return follows.
inline constexpr uint32_t kThreadSceneResumes[] = {0x0C, 0x28, 0x34, 0x44};
inline void runThreadSceneSetup(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, const sample_elf::ThreadScene& s) {
    const uint32_t gp = reg32(ctx, r5900::kRegGp);
    const uint32_t at = ctx.pc;
    if (at != s.setup + 0x0C && at != s.setup + 0x28 && at != s.setup + 0x34 && at != s.setup + 0x44) {
        setReg32(ctx, r5900::kRegA0, gp + (s.semaParam - sample_elf::kDataBase));
        syscallAt(rt, rdram, ctx, s.setup + 0x0C, 0x40);  // CreateSema
    }
    if (at != s.setup + 0x28 && at != s.setup + 0x34 && at != s.setup + 0x44) {
        ctx.pc = s.setup + 0x0C;
        guestStore32(rt, rdram, ctx, gp + (s.sema - sample_elf::kDataBase), reg32(ctx, r5900::kRegV0));
        setReg32(ctx, r5900::kRegA0, sample_elf::kVblankStartCause);
        setReg32(ctx, r5900::kRegA1, s.handler);
        reg(ctx, r5900::kRegA2) = 0;
        syscallAt(rt, rdram, ctx, s.setup + 0x28, 0x10);  // AddIntcHandler
    }
    if (at != s.setup + 0x34 && at != s.setup + 0x44) {
        setReg32(ctx, r5900::kRegA0, gp + (s.threadParam - sample_elf::kDataBase));
        syscallAt(rt, rdram, ctx, s.setup + 0x34, 0x20);  // CreateThread
    }
    if (at != s.setup + 0x44) {
        reg(ctx, r5900::kRegA0) = reg(ctx, r5900::kRegV0);
        reg(ctx, r5900::kRegA1) = 0;
        syscallAt(rt, rdram, ctx, s.setup + 0x44, 0x22);  // StartThread
    }
    ctx.pc = s.setup + 0x44;
}

// The set-up of a scene whose data lies beyond gp's reach (emitFarThreadSceneSetup): the
// same four calls with every address built by lui, resumed at setup + 0x10, 0x30, 0x40
// and 0x50. Returns at setup + 0x50 with the thread started.
inline constexpr uint32_t kFarThreadSceneResumes[] = {0x10, 0x30, 0x40, 0x50};
inline void runFarThreadSceneSetup(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx,
                                   const sample_elf::ThreadScene& s) {
    const uint32_t at = ctx.pc;
    if (at != s.setup + 0x10 && at != s.setup + 0x30 && at != s.setup + 0x40 && at != s.setup + 0x50) {
        setReg32(ctx, r5900::kRegA0, s.semaParam);
        syscallAt(rt, rdram, ctx, s.setup + 0x10, 0x40);  // CreateSema
    }
    if (at != s.setup + 0x30 && at != s.setup + 0x40 && at != s.setup + 0x50) {
        setReg32(ctx, r5900::kRegT0, (s.sema + 0x8000u) & 0xFFFF0000u);
        ctx.pc = s.setup + 0x14;
        guestStore32(rt, rdram, ctx, s.sema, reg32(ctx, r5900::kRegV0));
        setReg32(ctx, r5900::kRegA0, sample_elf::kVblankStartCause);
        setReg32(ctx, r5900::kRegA1, s.handler);
        reg(ctx, r5900::kRegA2) = 0;
        syscallAt(rt, rdram, ctx, s.setup + 0x30, 0x10);  // AddIntcHandler
    }
    if (at != s.setup + 0x40 && at != s.setup + 0x50) {
        setReg32(ctx, r5900::kRegA0, s.threadParam);
        syscallAt(rt, rdram, ctx, s.setup + 0x40, 0x20);  // CreateThread
    }
    if (at != s.setup + 0x50) {
        reg(ctx, r5900::kRegA0) = reg(ctx, r5900::kRegV0);
        reg(ctx, r5900::kRegA1) = 0;
        syscallAt(rt, rdram, ctx, s.setup + 0x50, 0x22);  // StartThread
    }
    ctx.pc = s.setup + 0x50;
}

}  // namespace sample_guest
