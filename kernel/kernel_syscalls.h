#pragma once
// The guest kernel's call handlers (namespace ps2_syscalls) and the helpers they share.
//
// Every handler has the GuestFunction signature, reads its arguments from the low 32
// bits of a0-a3 and writes its result into the whole 128-bit v0: the 32-bit value
// sign-extended, the upper 64 bits zero. Handlers reach the scheduler through
// kernelScheduler, which starts it first when a kernel call arrives before the dispatch
// loop did. Generated code may call a handler directly, not only through the table.

#include <cstdint>
#include <cstring>

#include "runtime/r5900_context.h"

class EeScheduler;
class PS2Runtime;

namespace ps2_syscalls {

// Argument register `reg` as the handlers read it: its low 32 bits.
inline uint32_t arg(const R5900Context& ctx, int reg) { return guestGpr32(ctx, static_cast<uint32_t>(reg)); }
inline int32_t sarg(const R5900Context& ctx, int reg) { return static_cast<int32_t>(arg(ctx, reg)); }

// Little-endian words of a guest record already checked by kernelArgPointer.
inline uint32_t loadWord(const uint8_t* record, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, record + offset, 4);
    return v;
}
inline void storeWord(uint8_t* record, uint32_t offset, uint32_t v) { std::memcpy(record + offset, &v, 4); }

// The runtime's scheduler after EeScheduler::ensureRunning for this caller.
EeScheduler& kernelScheduler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

// The host pointer of an N-byte guest record at `address`, or null when the kernel must
// refuse it: no guest RAM, address 0, not a multiple of `alignment`, or the record not
// wholly inside the scratchpad (0x70000000, also through the 0x80000000 alias) or
// RDRAM (physical 0 - 0x1FFFFFF, through 0x20000000-0x3FFFFFFF or KSEG0/KSEG1).
uint8_t* kernelArgPointer(uint8_t* rdram, uint32_t address, uint32_t size, uint32_t alignment = 4);

// The kernel default context (makeKernelDefaultContext): all 1648 bytes zero, then
// Q 1.0, Random 47, Status 0x10001, PRId 0x2E20.
void initKernelContext(R5900Context& ctx);

// Runs the thread's exit handlers as a chain of nested invocations, then ends the
// thread (and deletes it when asked). Never returns.
[[noreturn]] void exitThreadWithHandlers(int32_t threadId, R5900Context& caller, PS2Runtime& runtime,
                                         bool deleteThread);
// The vertical-blank wait of the graphics stub: blocks until the next vsync start.
[[noreturn]] void waitGuestVSync(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, int32_t result);

// The handler of a call number, or null when the table does not hold it.
GuestFunction syscallHandler(int32_t number);

// --- threads ------------------------------------------------------------------------------
void CreateThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void DeleteThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void StartThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void ExitThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void ExitDeleteThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void TerminateThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void ChangeThreadPriority(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void iChangeThreadPriority(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void RotateThreadReadyQueue(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void iRotateThreadReadyQueue(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void ReleaseWaitThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void iReleaseWaitThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void GetThreadId(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void ReferThreadStatus(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void iReferThreadStatus(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SleepThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void WakeupThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void iWakeupThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void CancelWakeupThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void iCancelWakeupThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SuspendThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void ResumeThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

// --- semaphores, event flags, alarms, interrupt handlers -----------------------------------
void CreateSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void DeleteSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void iDeleteSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SignalSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void iSignalSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void WaitSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void PollSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void ReferSemaStatus(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void CreateEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void DeleteEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SetEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void iSetEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void ClearEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void WaitEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void PollEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void ReferEventFlagStatus(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void iReferEventFlagStatus(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SetAlarm(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void ReleaseAlarm(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void AddIntcHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void RemoveIntcHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void AddDmacHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void RemoveDmacHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void EnableIntc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void DisableIntc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void EnableDmac(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void DisableDmac(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void EnableIntcHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void DisableIntcHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void EnableDmacHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void DisableDmacHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

// --- system, memory and hardware --------------------------------------------------------------
void SetGsCrt(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void GsGetIMR(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void GsPutIMR(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SetVSyncFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void FlushCache(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SetupThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SetupHeap(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void EndOfHeap(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void GetMemorySize(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void CopyMemoryBlock(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void GetSyscallEntry(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SetSyscall(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void InitTlb(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void FindAddress(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SetOsdConfigParam(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void GetOsdConfigParam(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void SetOsdConfigParam2(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void GetOsdConfigParam2(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_syscalls
