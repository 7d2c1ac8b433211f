// Kernel calls of semaphores, event flags, alarms and the INTC / DMAC handler tables.
#include <cstring>

#include "kernel/ee_scheduler.h"
#include "kernel/kernel_errors.h"
#include "kernel/kernel_object_ids.h"
#include "kernel/kernel_syscalls.h"
#include "runtime/ps2_runtime.h"

namespace ps2_syscalls {

namespace {

using ee_kernel_detail::setResult;

using namespace ee_errors;

// Translates guest registers and guest memory records into calls on the scheduler, which holds the
// semaphores, event flags, alarms and handler tables, and returns the scheduler's answer to the
// guest. Shared helpers take an interrupt flag or a handler kind, so the paired entry points
// differ by one argument. Calls that can make another thread ready store their result first and
// ask for preemption last. Guest records are resolved to checked host pointers, and a bad address
// is answered with an error before any byte is touched.
constexpr uint32_t kSemaRecordBytes = 24;
constexpr uint32_t kEventFlagParamBytes = 12;
constexpr uint32_t kEventFlagStatusBytes = 28;
// Accepts bits 0, 4 and 5 only: mode 0x11 passes, while 0x02 is refused.
constexpr uint32_t kValidEventModes = 0x31;
// Without this attribute bit a flag takes one waiter at a time.
constexpr uint32_t kAttrMultipleWaiters = 0x2;


// The checks WaitEventFlag and PollEventFlag share, in the kernel's order. 0 when the
// call may go on; `resultWord` is then the checked result word (null for a3 = 0).
int32_t checkEventFlagWait(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, uint8_t*& resultWord) {
    const uint32_t pattern = arg(ctx, r5900::kRegA1), mode = arg(ctx, r5900::kRegA2);
    const uint32_t result = arg(ctx, r5900::kRegA3);
    // The order decides which error the guest sees: a bad mode together with a zero pattern
    // reports the mode, and both are reported before an unknown flag id.
    if (mode & ~kValidEventModes) return kErrIllegalMode;
    if (pattern == 0) return kErrZeroPattern;
    EeEventFlag* flag = kernelScheduler(rdram, ctx, runtime).findEventFlag(sarg(ctx, r5900::kRegA0));
    if (!flag) return kErrNoEventFlag;
    // Applies to polling as well: while a thread waits on a single-waiter flag, a poll is refused
    // even if its pattern would match.
    if ((flag->attr & kAttrMultipleWaiters) == 0 && !flag->waiters.empty()) return kErrFlagAlreadyWaited;
    resultWord = nullptr;
    if (result != 0) {
        // Checked last, so a bad result address shows up only when the rest of the request is
        // acceptable.
        resultWord = kernelArgPointer(rdram, result, 4);
        if (!resultWord) return kErrBadAddress;
    }
    return 0;
}

// Works on a whole interrupt cause, given in a0, and not on a single registered handler.
void setInterruptMask(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, EeHandlerKind kind, bool enable) {
    setResult(ctx, kernelScheduler(rdram, ctx, runtime).setInterruptEnabled(kind, arg(ctx, r5900::kRegA0), enable));
}
// Takes the handler id from a1; a0 is not looked at, so a mismatched cause goes unnoticed here.
void setHandlerEnabled(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, EeHandlerKind kind, bool enable) {
    setResult(ctx, kernelScheduler(rdram, ctx, runtime).setHandlerEnabled(kind, sarg(ctx, r5900::kRegA1), enable));
}
// Uses a2 only as zero or non-zero. The caller's gp and sp are handed over along with the
// handler's address and a3, and the id the scheduler returns becomes the guest's answer, to be
// passed back later to the remove and enable calls.
void addHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, EeHandlerKind kind) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    const uint32_t id = s.addHandler(kind, sarg(ctx, r5900::kRegA0), arg(ctx, r5900::kRegA1),
                                     arg(ctx, r5900::kRegA2) != 0, arg(ctx, r5900::kRegA3),
                                     arg(ctx, r5900::kRegGp), arg(ctx, r5900::kRegSp));
    setResult(ctx, static_cast<int32_t>(id));
}
// Needs both the cause in a0 and the id in a1.
void removeHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, EeHandlerKind kind) {
    setResult(ctx, kernelScheduler(rdram, ctx, runtime).removeHandler(kind, sarg(ctx, r5900::kRegA0),
                                                                       sarg(ctx, r5900::kRegA1)));
}

// The result has to be stored before the preemption request: a thread switch leaves by an
// exception, so nothing after that request is certain to run. The interrupt flag goes to both
// scheduler calls and must be the same in each.
void deleteSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, bool fromInterrupt) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    setResult(ctx, s.deleteSemaphore(sarg(ctx, r5900::kRegA0), fromInterrupt));
    s.preemptIfNeeded(fromInterrupt);
}
// Follows the same order as deleteSema, because a signal can wake a waiter that should run before
// the caller.
void signalSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, bool fromInterrupt) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    setResult(ctx, s.signalSemaphore(sarg(ctx, r5900::kRegA0), fromInterrupt));
    s.preemptIfNeeded(fromInterrupt);
}
// Keeps the result ahead of preemption too, since new bits may satisfy waiting threads.
void setEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, bool fromInterrupt) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    setResult(ctx, s.setEventFlag(sarg(ctx, r5900::kRegA0), arg(ctx, r5900::kRegA1), fromInterrupt));
    s.preemptIfNeeded(fromInterrupt);
}
// Looks the flag up before resolving the record, so an unknown id wins over a bad address. On
// either error the guest's record is left as it was.
void referEventFlagStatus(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const EeEventFlag* flag = kernelScheduler(rdram, ctx, runtime).findEventFlag(sarg(ctx, r5900::kRegA0));
    if (!flag) return setResult(ctx, kErrNoEventFlag);
    uint8_t* record = kernelArgPointer(rdram, arg(ctx, r5900::kRegA1), kEventFlagStatusBytes);
    if (!record) return setResult(ctx, kErrBadAddress);
    storeWord(record, 0, flag->attr);
    storeWord(record, 4, flag->option);
    storeWord(record, 8, flag->initialBits);
    storeWord(record, 12, flag->bits);
    // The guest gets the number of waiting threads, not their ids.
    storeWord(record, 16, static_cast<uint32_t>(flag->waiters.size()));
    // Seven words fill the 28-byte record; the last two have no source here and are zeroed so that
    // the guest does not read leftover memory.
    storeWord(record, 20, 0);
    storeWord(record, 24, 0);
    setResult(ctx, 0);
}

}  // namespace

// --- semaphores -------------------------------------------------------------------------------

void CreateSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint8_t* record = kernelArgPointer(rdram, arg(ctx, r5900::kRegA0), kSemaRecordBytes);
    if (!record) return setResult(ctx, kErrBadAddress);
    // Reads the same layout that ReferSemaStatus writes: maximum at 4, initial count at 8,
    // attribute at 16, option at 20. Offsets 0 and 12, which carry the current count and the
    // number of waiters in a status record, are ignored on creation. Note that the initial count
    // is passed ahead of the maximum, the reverse of their order in memory.
    const int32_t initial = static_cast<int32_t>(loadWord(record, 8));
    const int32_t max = static_cast<int32_t>(loadWord(record, 4));
    setResult(ctx, kernelScheduler(rdram, ctx, runtime)
                       .createSemaphore(initial, max, loadWord(record, 16), loadWord(record, 20)));
}

void DeleteSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { deleteSema(rdram, ctx, runtime, false); }
void iDeleteSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { deleteSema(rdram, ctx, runtime, true); }
void SignalSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { signalSema(rdram, ctx, runtime, false); }
void iSignalSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { signalSema(rdram, ctx, runtime, true); }

// Stores no result here, unlike PollSema: the calling thread may block, so its answer is left to
// the scheduler.
void WaitSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    kernelScheduler(rdram, ctx, runtime).waitSemaphore(sarg(ctx, r5900::kRegA0));
}

void PollSema(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setResult(ctx, kernelScheduler(rdram, ctx, runtime).pollSemaphore(sarg(ctx, r5900::kRegA0)));
}

void ReferSemaStatus(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    // The pointer refers to the scheduler's live object, so the fields below are its state at this
    // moment, with the waiters reduced to a count.
    const EeSemaphore* sema = kernelScheduler(rdram, ctx, runtime).findSemaphore(sarg(ctx, r5900::kRegA0));
    if (!sema) return setResult(ctx, kErrNoSemaphore);
    uint8_t* record = kernelArgPointer(rdram, arg(ctx, r5900::kRegA1), kSemaRecordBytes);
    if (!record) return setResult(ctx, kErrBadAddress);
    storeWord(record, 0, static_cast<uint32_t>(sema->count));
    storeWord(record, 4, static_cast<uint32_t>(sema->maxCount));
    storeWord(record, 8, static_cast<uint32_t>(sema->initialCount));
    storeWord(record, 12, static_cast<uint32_t>(sema->waiters.size()));
    storeWord(record, 16, sema->attr);
    storeWord(record, 20, sema->option);
    setResult(ctx, 0);
}

// --- event flags ------------------------------------------------------------------------------

void CreateEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint8_t* record = kernelArgPointer(rdram, arg(ctx, r5900::kRegA0), kEventFlagParamBytes);
    if (!record) return setResult(ctx, kErrBadAddress);
    // The word at offset 8 goes first, ahead of those at 0 and 4, so the argument order does not
    // follow the record. It is the initial bit pattern; the other two are the attribute and the
    // option, as in the status record.
    setResult(ctx, kernelScheduler(rdram, ctx, runtime)
                       .createEventFlag(loadWord(record, 8), loadWord(record, 0), loadWord(record, 4)));
}

// Deleting can release threads waiting on the flag, hence the preemption request after the result.
// The interrupt flag is fixed at false because the call table lists no interrupt form.
void DeleteEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    setResult(ctx, s.deleteEventFlag(sarg(ctx, r5900::kRegA0), false));
    s.preemptIfNeeded(false);
}

void SetEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { setEventFlag(rdram, ctx, runtime, false); }
void iSetEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { setEventFlag(rdram, ctx, runtime, true); }

// Asks for no preemption, unlike SetEventFlag, and serves both the thread and the interrupt
// number.
void ClearEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setResult(ctx, kernelScheduler(rdram, ctx, runtime).clearEventFlag(sarg(ctx, r5900::kRegA0), arg(ctx, r5900::kRegA1)));
}

void WaitEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    uint8_t* resultWord = nullptr;
    if (const int32_t err = checkEventFlagWait(rdram, ctx, runtime, resultWord)) return setResult(ctx, err);
    // The host pointer served only to validate a3; the wait gets the guest address itself. As with
    // WaitSema, no result is stored here once the checks have passed.
    kernelScheduler(rdram, ctx, runtime)
        .waitEventFlag(sarg(ctx, r5900::kRegA0), arg(ctx, r5900::kRegA1), arg(ctx, r5900::kRegA2),
                       arg(ctx, r5900::kRegA3));
}

void PollEventFlag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    uint8_t* resultWord = nullptr;
    if (const int32_t err = checkEventFlagWait(rdram, ctx, runtime, resultWord)) return setResult(ctx, err);
    uint32_t bits = 0;
    const int32_t result = kernelScheduler(rdram, ctx, runtime)
                               .pollEventFlag(sarg(ctx, r5900::kRegA0), arg(ctx, r5900::kRegA1),
                                              arg(ctx, r5900::kRegA2), bits);
    // The bits reach the guest only when the poll succeeds and a3 was not 0; after a failed poll
    // the guest's word keeps its old value.
    if (result == 0 && resultWord) storeWord(resultWord, 0, bits);
    setResult(ctx, result);
}

// Both forms share one body with no interrupt flag, since reading the status wakes nobody.
void ReferEventFlagStatus(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    referEventFlagStatus(rdram, ctx, runtime);
}
void iReferEventFlagStatus(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    referEventFlagStatus(rdram, ctx, runtime);
}

// --- alarms -----------------------------------------------------------------------------------

void SetAlarm(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    // Only the low 16 bits of a0 count, so 0x10005 sets the same time as 5. The caller's gp and sp
    // go along with the two remaining arguments, as they do when a handler is added.
    const uint32_t id = s.setAlarm(static_cast<uint16_t>(arg(ctx, r5900::kRegA0)), arg(ctx, r5900::kRegA1),
                                   arg(ctx, r5900::kRegA2), arg(ctx, r5900::kRegGp), arg(ctx, r5900::kRegSp));
    setResult(ctx, static_cast<int32_t>(id));
}

// Expects the id that SetAlarm returned, read as a signed number.
void ReleaseAlarm(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setResult(ctx, kernelScheduler(rdram, ctx, runtime).releaseAlarm(sarg(ctx, r5900::kRegA0)));
}

// --- INTC and DMAC handlers -----------------------------------------------------------------

void AddIntcHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    // The INTC and DMAC entry points from here on differ only in the handler kind they pass, and
    // the enabling and disabling ones also in a flag, so a change of behaviour belongs in the
    // shared helpers.
    addHandler(rdram, ctx, runtime, EeHandlerKind::INTC);
}
void RemoveIntcHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    removeHandler(rdram, ctx, runtime, EeHandlerKind::INTC);
}
void AddDmacHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    addHandler(rdram, ctx, runtime, EeHandlerKind::DMAC);
}
void RemoveDmacHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    removeHandler(rdram, ctx, runtime, EeHandlerKind::DMAC);
}
// Switches the cause named in a0 for all its handlers, whereas EnableIntcHandler below switches
// the one handler whose id is in a1.
void EnableIntc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setInterruptMask(rdram, ctx, runtime, EeHandlerKind::INTC, true);
}
void DisableIntc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setInterruptMask(rdram, ctx, runtime, EeHandlerKind::INTC, false);
}
void EnableDmac(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setInterruptMask(rdram, ctx, runtime, EeHandlerKind::DMAC, true);
}
void DisableDmac(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setInterruptMask(rdram, ctx, runtime, EeHandlerKind::DMAC, false);
}
void EnableIntcHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setHandlerEnabled(rdram, ctx, runtime, EeHandlerKind::INTC, true);
}
void DisableIntcHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setHandlerEnabled(rdram, ctx, runtime, EeHandlerKind::INTC, false);
}
void EnableDmacHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setHandlerEnabled(rdram, ctx, runtime, EeHandlerKind::DMAC, true);
}
void DisableDmacHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setHandlerEnabled(rdram, ctx, runtime, EeHandlerKind::DMAC, false);
}

}  // namespace ps2_syscalls
