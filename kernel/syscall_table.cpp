// The fixed number-to-handler table of the guest kernel's calls. Negative numbers are
// the interrupt-context forms the kernel library issues from handlers and callbacks;
// each one served is listed, every other number (positive or negative) is not held.
#include "kernel/kernel_syscalls.h"
#include "kernel/sif_syscalls.h"
#include "runtime/return_zero_stub.h"

namespace ps2_syscalls {

namespace {
// Call 124: answered without touching any register.
void emptyHandler(uint8_t*, R5900Context&, PS2Runtime&) {}
}  // namespace

// Maps a kernel-call number to the function that serves it, keeping no state and running nothing
// itself. Where one function serves both the thread form and the interrupt form, the two numbers
// share a line; where the forms need different behaviour, the negative number leads to a separate
// function. The negative number is often not the positive one with its sign changed, so each
// pairing has to be read from the list. A null answer makes dispatchSyscall return false.
GuestFunction syscallHandler(int32_t number) {
    switch (number) {
    // These share a stub, not the null default, so they count as handled and are not reported as
    // unknown.
    case 1: case 97: case 98: case 120: case -120: case 133: return ps2_stubs::returnZeroStub;
    case 2: return SetGsCrt;
    case 4: case 35: return ExitThread;
    case 16: return AddIntcHandler;
    case 17: return RemoveIntcHandler;
    case 18: return AddDmacHandler;
    case 19: return RemoveDmacHandler;
    // From here to ReleaseAlarm the interrupt form is the thread number plus 6, negated: 20 pairs
    // with -26 and 25 with -31.
    case 20: case -26: return EnableIntc;
    case 21: case -27: return DisableIntc;
    case 22: case -28: return EnableDmac;
    case 23: case -29: return DisableDmac;
    // Each alarm call has two pairs of numbers, here 24 with -30 and 252 with -253.
    case 24: case 252: case -30: case -253: return SetAlarm;
    case 25: case 254: case -31: case -255: return ReleaseAlarm;
    case 32: return CreateThread;
    case 33: return DeleteThread;
    case 34: return StartThread;
    case 36: return ExitDeleteThread;
    // In this group the interrupt form is usually the next number negated, as in 37 with -38; 47
    // keeps its own number.
    case 37: case -38: return TerminateThread;
    case 41: return ChangeThreadPriority;
    case -42: return iChangeThreadPriority;
    case 43: return RotateThreadReadyQueue;
    case -44: return iRotateThreadReadyQueue;
    case 45: return ReleaseWaitThread;
    case -46: return iReleaseWaitThread;
    case 47: case -47: return GetThreadId;
    case 48: return ReferThreadStatus;
    case -49: return iReferThreadStatus;
    case 50: return SleepThread;
    case 51: return WakeupThread;
    case -52: return iWakeupThread;
    case 53: return CancelWakeupThread;
    case -54: return iCancelWakeupThread;
    case 55: case -56: return SuspendThread;
    case 57: case -58: return ResumeThread;
    case 60: return SetupThread;
    case 61: return SetupHeap;
    case 62: return EndOfHeap;
    case 64: return CreateSema;
    case 65: return DeleteSema;
    // Pairs with 65, out of step with its neighbours, where 66 goes with -67.
    case -73: return iDeleteSema;
    case 66: return SignalSema;
    case -67: return iSignalSema;
    case 68: return WaitSema;
    case 69: case -70: return PollSema;
    case 71: case -72: return ReferSemaStatus;
    case 74: return SetOsdConfigParam;
    case 75: return GetOsdConfigParam;
    case 80: return CreateEventFlag;
    case 81: return DeleteEventFlag;
    case 82: return SetEventFlag;
    case -83: return iSetEventFlag;
    case 84: case -85: return ClearEventFlag;
    case 86: return WaitEventFlag;
    case 87: case -88: return PollEventFlag;
    case 89: return ReferEventFlagStatus;
    // Belongs to 89 above, not to 90 below.
    case -90: return iReferEventFlagStatus;
    case 90: return CopyMemoryBlock;
    case 91: return GetSyscallEntry;
    // From here on a pair shares its absolute value, except FlushCache, where 100 goes with -104.
    case 92: case -92: return EnableIntcHandler;
    case 93: case -93: return DisableIntcHandler;
    case 94: case -94: return EnableDmacHandler;
    case 95: case -95: return DisableDmacHandler;
    case 100: case -104: return FlushCache;
    case 110: return SetOsdConfigParam2;
    case 111: return GetOsdConfigParam2;
    case 112: case -112: return GsGetIMR;
    case 113: case -113: return GsPutIMR;
    case 115: return SetVSyncFlag;
    case 116: return SetSyscall;
    case 118: case -118: return SifDmaStat;
    case 119: case -119: return SifSetDma;
    case 121: case -121: return SifSetReg;
    case 122: case -122: return SifGetReg;
    // A real function is needed even though it does nothing: null would have the call reported and
    // v0 overwritten with 0.
    case 124: case -124: return emptyHandler;
    case 127: return GetMemorySize;
    case 130: return InitTlb;
    case 131: return FindAddress;
    default: return nullptr;
    }
}

}  // namespace ps2_syscalls
