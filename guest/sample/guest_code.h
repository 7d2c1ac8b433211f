#pragma once
// What every sample-guest function shares, as translated code would have it inline:
// register access with the EE's 32-bit sign extension, kernel calls with the number in
// v1, and the binding of entry and resume points in the main function table.

#include <cstdint>

#include "runtime/function_tables.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_exceptions.h"
#include "runtime/r5900_context.h"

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

}  // namespace sample_guest
