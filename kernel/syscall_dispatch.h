#pragma once
// The EE kernel-call entry points the guest-code interface hands SYSCALLs and DMA
// completions to.

#include <cstdint>

class PS2Runtime;
struct R5900Context;

namespace ps2_syscalls {

// True when the number was handled (by a guest-installed override or by the table).
// A handler that blocks or switches threads throws EeDispatcherTransfer through here.
bool dispatchSyscall(int32_t number, uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// True when a guest-installed override took the call.
bool dispatchSyscallOverride(int32_t number, uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// `encoded` is the SYSCALL's code field (0 when the number came from v1).
void reportUnimplementedSyscall(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, uint32_t encoded);

// Raises DMAC cause `cause`; enabled handlers are queued as interrupt invocations that
// run later on the game thread, never inside this call.
void raiseDmacInterrupt(uint8_t* rdram, PS2Runtime& runtime, uint32_t cause);

}  // namespace ps2_syscalls
