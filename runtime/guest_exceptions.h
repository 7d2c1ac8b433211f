#pragma once
// Guest exceptions, traps, the SYSCALL entry and the COP0 TLB operations.
//
// A guest-visible fault never throws into the guest: the exception is recorded in the
// context's COP0 registers (EPC, Cause, Status.EXL) and pc is set to the vector, which
// the generated code then overwrites with its next instruction; only a SYSCALL in a
// branch delay slot throws. The syscall-override and exit-handler registries are
// PS2Runtime members (defined in guest_exceptions.cpp).

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace guest_exc {
constexpr uint32_t kAddressErrorLoad = 4;   // AdEL
constexpr uint32_t kAddressErrorStore = 5;  // AdES
constexpr uint32_t kBreakpoint = 9;         // Bp
constexpr uint32_t kReservedInstruction = 10;  // RI: a failed TLB operation
constexpr uint32_t kOverflow = 12;          // Ov
constexpr uint32_t kTrap = 13;              // Tr
constexpr uint32_t kTlbLoadRefill = 2;      // TLBL: the only refill

// The syscall-table mirror: RDRAM word 0x11F80 + 4n holds the override of call n.
constexpr uint32_t kSyscallMirrorBase = 0x11F80;
constexpr int32_t kSyscallMirrorLowest = -18400;
constexpr int32_t kSyscallMirrorHighest = 112671;
}  // namespace guest_exc

// SYSCALL with the instruction's code field (the call number is the field when non-zero,
// else v1). pc already holds the address after the SYSCALL.
void handleGuestSyscall(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t code);

// Records exception `code` in COP0 and sets pc to the R5900 vector (BEV chooses the
// boot vectors; `refill` the TLB-refill vector).
void raiseException(R5900Context& ctx, uint32_t code, bool refill);
void raiseGuestException(PS2Runtime& runtime, R5900Context& ctx, uint32_t code);
void raiseBreakpoint(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx);
void raiseTrap(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx);
// The last step of ERET.
void afterEret(PS2Runtime& runtime, R5900Context& ctx);

// TLBP, TLBR, TLBWI, TLBWR over PS2Memory's 48-entry TLB; a failure raises RI (10).
void tlbProbe(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx);
void tlbRead(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx);
void tlbWriteIndexed(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx);
void tlbWriteRandom(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx);

// Test seam: stand-ins for the kernel's entry points (ps2_syscalls::dispatchSyscall,
// reportUnimplementedSyscall, raiseDmacInterrupt). A null member, or a null table,
// means the kernel's own function.
struct GuestKernelHooks {
    bool (*dispatchSyscall)(int32_t number, uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) = nullptr;
    void (*reportUnimplementedSyscall)(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime,
                                       uint32_t encoded) = nullptr;
    void (*raiseDmacInterrupt)(uint8_t* rdram, PS2Runtime& runtime, uint32_t cause) = nullptr;
};
void setGuestKernelHooks(const GuestKernelHooks* hooks);
// The kernel's own entry points, which the kernel installs when it comes up (every
// member set); a hook left null goes to them.
void setGuestKernelEntries(const GuestKernelHooks* entries);
// Raises a DMAC interrupt through the hook or the kernel.
void raiseGuestDmacInterrupt(uint8_t* rdram, PS2Runtime& runtime, uint32_t cause);
