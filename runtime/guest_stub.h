#pragma once
// The guest stub convention: how a host replacement of a guest library function is
// reached, where it finds its arguments and where it leaves its results.
//
// A stub is a GuestStub (the GuestFunction signature) in namespace ps2_stubs named after
// the guest function it replaces (`memcpy`, `sceIpuInit`). C-library names clash with
// the host's, so callers always write them qualified (`ps2_stubs::memcpy`), and stub
// sources always qualify the host functions (`std::memcpy`).
//
// Binding. The generated code binds a stub at the guest function's address through
// stubWrapper<Stub>: the wrapper copies the low 32 bits of ra into pc and tail-calls
// the stub, so a stub returns to its guest caller simply by returning. Store the
// wrapper in the function table slot of the guest address (generated tables do that
// themselves; a profile uses registerGuestFunctionOverride(pc, stubWrapper<&f>)). A stub
// that resumes the guest elsewhere sets pc itself.
//
// Threads and exceptions. Stubs run on GameThread with the calling guest thread's
// context. EeDispatcherTransfer (a scheduler operation blocking or switching the caller)
// must pass through a stub untouched: never catch (...) around scheduler calls.
//
// Arguments (32-bit slots):
//   slot 0-3  low 32 bits of a0-a3 (r4-r7)
//   slot 4-7  low 32 bits of t0-t3 (r8-r11)
//   slot n>=8 the guest word at sp + 16 + 4 * (n - 8) (the o32 home area of a0-a3 is
//             skipped), read by the stub address rule; 0 when it does not translate
//   64-bit integers and doubles: the low 64 bits of one register (a0 for the first);
//   quadwords: the whole register; floats: f12-f19, a ninth float the word at sp + 0.
//
// Results:
//   32-bit integer or pointer  v0 = value sign-extended to 64 bits, high 64 bits 0
//   64-bit integer             low 64 bits of v0 (high half left as it was)
//   double                     bit pattern in the low 64 bits of v0 (high half kept)
//   float                      f0
//   none                       v0 left as it was
//
// Guest memory from a stub: a record or buffer the stub reads or writes goes through the
// checked guestToHostPointer(rdram, address, length), which answers null unless the whole
// range lies in RDRAM or the scratchpad (answer the guest's bad-address result then);
// C-library stand-ins that must behave like the guest's own code on any address use the
// stub address rule (stubs/stub_memory.h, runtime/stub_address.h), under which every
// address folds somewhere. Guest strings: cdvdReadGuestString (runtime/guest_strings.h).
// Never raw arithmetic on rdram.
//
// A stub of `int sceFoo(void* buf, int size, ...)` whose tenth argument is a flag word:
//
//     void sceFoo(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
//         const uint32_t buf = argU32(ctx, 0);
//         const uint32_t size = argU32(ctx, 1);
//         const uint32_t flags = argSlotU32(rdram, ctx, 9);  // the word at sp + 20
//         uint8_t* p = guestToHostPointer(rdram, buf, size);
//         if (!p) return setResultS32(ctx, -1);
//         ...
//         setResultS32(ctx, 0);
//     }
//
// bound by the guest's table as ps2_stubs::stubWrapper<&ps2_stubs::sceFoo>. A function
// without a replacement yet is a stub that only calls reportUnimplementedStub
// (stubs/unimplemented_stub.h) with its own name.

#include <bit>
#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

using GuestStub = GuestFunction;

// --- arguments ---------------------------------------------------------------------------
// Integer slots 0-7 (a0-a3, t0-t3); for slot 8 on use argStackU32.
inline uint32_t argU32(const R5900Context& ctx, int slot) {
    return static_cast<uint32_t>(ctx.gpr[r5900::kRegA0 + slot].lo);
}
inline int32_t argS32(const R5900Context& ctx, int slot) { return static_cast<int32_t>(argU32(ctx, slot)); }
// Any integer slot: 0-7 from registers, 8 on from the guest stack.
uint32_t argSlotU32(const uint8_t* rdram, const R5900Context& ctx, int slot);
// Slot 8 on: the word at sp + 16 + 4 * (slot - 8); 0 when it does not translate.
uint32_t argStackU32(const uint8_t* rdram, const R5900Context& ctx, int slot);

// 64-bit integer / double / quadword in register slot 0-7 (a0 ... t3).
inline uint64_t argU64(const R5900Context& ctx, int slot) { return ctx.gpr[r5900::kRegA0 + slot].lo; }
inline int64_t argS64(const R5900Context& ctx, int slot) { return static_cast<int64_t>(argU64(ctx, slot)); }
inline double argDouble(const R5900Context& ctx, int slot) { return std::bit_cast<double>(argU64(ctx, slot)); }
inline GuestQuad argQuad(const R5900Context& ctx, int slot) { return ctx.gpr[r5900::kRegA0 + slot]; }

// Float argument n: f12 + n for n < 8; from n = 8 on the words at sp + 4 * (n - 8).
float argFloat(const uint8_t* rdram, const R5900Context& ctx, int n);

// --- results -----------------------------------------------------------------------------
inline void setResultS32(R5900Context& ctx, int32_t v) {
    ctx.gpr[r5900::kRegV0] = GuestQuad{static_cast<uint64_t>(static_cast<int64_t>(v)), 0};
}
inline void setResultU32(R5900Context& ctx, uint32_t v) { setResultS32(ctx, static_cast<int32_t>(v)); }
inline void setResultU64(R5900Context& ctx, uint64_t v) { ctx.gpr[r5900::kRegV0].lo = v; }
inline void setResultDouble(R5900Context& ctx, double v) { ctx.gpr[r5900::kRegV0].lo = std::bit_cast<uint64_t>(v); }
inline void setResultFloat(R5900Context& ctx, float v) { ctx.fpr[0] = v; }
// v0 = a0, all 128 bits (the block and string functions that return their destination).
inline void setResultArg0(R5900Context& ctx) { ctx.gpr[r5900::kRegV0] = ctx.gpr[r5900::kRegA0]; }

// --- binding -------------------------------------------------------------------------------
// The generated wrapper form: pc = ra (low 32 bits), then the stub.
template <GuestStub Stub>
void stubWrapper(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    ctx.pc = static_cast<uint32_t>(ctx.gpr[r5900::kRegRa].lo);
    Stub(rdram, ctx, runtime);
}

}  // namespace ps2_stubs
