#pragma once
// The EE kernel-call entry points the guest-code interface hands SYSCALLs and DMA
// completions to.
//
// A call first goes to a guest-installed override (SetSyscall), then through the fixed
// number-to-handler table; negative numbers are the interrupt-context forms and are
// listed one by one (90 and -90 reach different handlers). A number the table does not
// hold is reported and answered with v0 = 0.

#include <cstdint>

class PS2Runtime;
struct R5900Context;

namespace ps2_syscalls {

// True when the number was handled (by a guest-installed override or by the table).
// A handler that blocks or switches threads throws EeDispatcherTransfer through here.
bool dispatchSyscall(int32_t number, uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// True when a guest-installed override took the call. An override that issues its own
// call number reaches the built-in handler instead of itself.
bool dispatchSyscallOverride(int32_t number, uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// `encoded` is the SYSCALL's code field (0 when the number came from v1). Prints the
// report every time, the hit count on the first and every 5000th call of a number.
void reportUnimplementedSyscall(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, uint32_t encoded);

// Raises DMAC cause `cause`; enabled handlers are queued as interrupt invocations that
// run later on the game thread, never inside this call.
void raiseDmacInterrupt(uint8_t* rdram, PS2Runtime& runtime, uint32_t cause);

}  // namespace ps2_syscalls
