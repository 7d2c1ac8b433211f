// Thread kernel calls: argument records, guest-heap stacks and exit handlers around the
// scheduler's thread operations.
#include <cstring>

#include "kernel/ee_scheduler.h"
#include "kernel/kernel_errors.h"
#include "kernel/kernel_object_ids.h"
#include "kernel/kernel_syscalls.h"
#include "runtime/function_tables.h"
#include "runtime/ps2_runtime.h"

namespace ps2_syscalls {

namespace {

using ee_kernel_detail::setResult;
using ee_kernel_detail::signExtend32;

using namespace ee_errors;

// Both guest records are arrays of 32-bit words: 36 bytes is nine words, the last at offset 32,
// and 48 bytes is twelve, the last at offset 44. The whole length is checked once, so no later
// load or store needs its own check. Adding a field past the end means raising the size too.
constexpr uint32_t kThreadParamBytes = 36;
constexpr uint32_t kThreadStatusBytes = 48;


// The values are bits the guest can test one by one: WAITSUSP gives 0x0C, which is WAIT (0x04) and
// SUSPEND (0x08) together. A dormant thread, like a status not named here, takes the default 0x10.
uint32_t statusBits(EeThreadStatus status) {
    switch (status) {
    case EeThreadStatus::RUN: return 0x01;
    case EeThreadStatus::READY: return 0x02;
    case EeThreadStatus::WAIT: return 0x04;
    case EeThreadStatus::SUSPEND: return 0x08;
    case EeThreadStatus::WAITSUSP: return 0x0C;
    default: return 0x10;
    }
}

// The numbers are what the guest reads at offset 36 of the status record, so they must not follow
// a reordering of the enum. EXTERNAL and MPEG waits look the same to the guest, both 5.
uint32_t waitType(EeWaitKind kind) {
    switch (kind) {
    case EeWaitKind::NONE: return 0;
    case EeWaitKind::SLEEP: return 1;
    case EeWaitKind::SEMA: return 2;
    case EeWaitKind::EVENT: return 3;
    case EeWaitKind::VSYNC: return 4;
    case EeWaitKind::EXTERNAL:
    case EeWaitKind::MPEG: return 5;
    default: return 0;
    }
}

// Only semaphore and event-flag waits have an object to name. std::get_if gives null when the
// target holds another alternative, so a kind and target that disagree yield 0 instead of an
// exception.
int32_t waitId(const EeWaitRequest& wait) {
    if (wait.kind == EeWaitKind::SEMA)
        if (const int32_t* id = std::get_if<int32_t>(&wait.target)) return *id;
    if (wait.kind == EeWaitKind::EVENT)
        if (const auto* ev = std::get_if<EeEventWaitTarget>(&wait.target)) return ev->eventFlagId;
    return 0;
}

void referThreadStatus(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    const int32_t id = sarg(ctx, r5900::kRegA0);
    // Id 0 means the calling thread. The thread is looked up before the record pointer is checked,
    // so a call with both wrong reports the missing thread.
    const EeThread* t = id == 0 ? s.currentThread() : s.findThread(id);
    if (!t) return setResult(ctx, kErrNoThread);
    uint8_t* record = kernelArgPointer(rdram, arg(ctx, r5900::kRegA1), kThreadStatusBytes);
    if (!record) return setResult(ctx, kErrBadAddress);
    std::memset(record, 0, kThreadStatusBytes);
    storeWord(record, 0, statusBits(t->status));
    storeWord(record, 4, t->entry);
    storeWord(record, 8, t->stack);
    storeWord(record, 12, static_cast<uint32_t>(t->stackSize));
    storeWord(record, 16, t->gp);
    storeWord(record, 20, static_cast<uint32_t>(t->initialPriority));
    storeWord(record, 24, static_cast<uint32_t>(t->currentPriority));
    storeWord(record, 28, t->attr);
    storeWord(record, 32, t->option);
    storeWord(record, 36, waitType(t->wait.kind));
    storeWord(record, 40, static_cast<uint32_t>(waitId(t->wait)));
    storeWord(record, 44, static_cast<uint32_t>(t->wakeupCount));
    setResult(ctx, 0);
}

}  // namespace

// Copies the guest's record into EeThreadParams; the words at offsets 0 and 24 are not read.
// Nothing is created until every check here has passed.
void CreateThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint8_t* record = kernelArgPointer(rdram, arg(ctx, r5900::kRegA0), kThreadParamBytes);
    if (!record) return setResult(ctx, kErrBadAddress);
    EeThreadParams params;
    params.entry = loadWord(record, 4);
    params.stack = loadWord(record, 8);
    params.stackSize = static_cast<int32_t>(loadWord(record, 12));
    params.gp = loadWord(record, 16);
    params.initialPriority = static_cast<int32_t>(loadWord(record, 20));
    params.attr = loadWord(record, 28);
    params.option = loadWord(record, 32);
    // This has to come before the size is cast to unsigned below, where -1 would turn into a
    // length of 0xFFFFFFFF. A stack address of 0 is accepted with any size from 0 up, because
    // StartThread allocates the block later.
    if (params.stackSize < 0) return setResult(ctx, kErrBadAddress);
    // A stack the guest names must lie wholly inside one guest memory (no alignment rule).
    if (params.stack != 0 && !kernelArgPointer(rdram, params.stack, static_cast<uint32_t>(params.stackSize), 1))
        return setResult(ctx, kErrBadAddress);
    // One value carries both outcomes: the new thread's id, or an error code when the priority is
    // out of range or no id is free.
    setResult(ctx, kernelScheduler(rdram, ctx, runtime).createThread(params));
}

void DeleteThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const int32_t id = sarg(ctx, r5900::kRegA0);
    uint32_t stack = 0;
    const int32_t result = kernelScheduler(rdram, ctx, runtime).deleteThread(id, stack);
    // The handlers go only when the thread really went; after a refused delete the thread still
    // exists and keeps them.
    if (result == 0) runtime.clearThreadExitHandlers(id);
    // The scheduler sets this address only for a deleted thread whose stack came from the guest
    // heap. A stack the guest supplied itself is left to the guest.
    if (stack != 0) runtime.guestFree(stack);
    setResult(ctx, result);
}

// The existence and dormant checks are made again inside the scheduler's startThread. They come
// first here so that a start that will be refused does not take a stack block from the guest heap.
void StartThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    const int32_t id = sarg(ctx, r5900::kRegA0);
    EeThread* t = s.findThread(id);
    if (!t) return setResult(ctx, kErrNoThread);
    if (t->status != EeThreadStatus::DORMANT) return setResult(ctx, kErrNotDormant);
    // A thread can only run code that has a recompiled function, so an entry address without one
    // is refused before anything is changed.
    if (!tryLookupRecompiledFunction(runtime, t->entry)) return setResult(ctx, kErrBadAddress);
    // Allocation waits until the first start. A block still recorded in the thread is used again
    // on the next start, while TerminateThread clears the address and so brings the thread back
    // through here. With stack and size both 0, the thread runs on its starter's stack pointer.
    if (t->stack == 0 && t->stackSize != 0) {
        const uint32_t block = runtime.guestMalloc(static_cast<uint32_t>(t->stackSize), 16);
        if (block == 0) return setResult(ctx, kErrBadAddress);
        t->stack = block;
        // This mark is what later lets deleteThread and terminateThread hand the block back for
        // freeing.
        t->ownsStack = true;
    }
    setResult(ctx, s.startThread(id, arg(ctx, r5900::kRegA1), ctx, false));
    // The result is stored before this call, so that a switch to the started thread finds the
    // starter's registers complete. The other calls below that may reschedule keep the same order.
    s.preemptIfNeeded(false);
}

// Turns the thread's registered handlers into a chain of invocation frames and ends the thread
// when the chain is done. The handlers are taken out of the runtime first, and one that cannot be
// run is skipped without stopping the others.
void exitThreadWithHandlers(int32_t threadId, R5900Context& caller, PS2Runtime& runtime, bool deleteThread) {
    EeScheduler* scheduler = runtime.eeScheduler();
    std::vector<ThreadExitHandler> handlers = runtime.takeThreadExitHandlers(threadId);
    std::vector<EeInvocationFrame> frames;
    for (const ThreadExitHandler& h : handlers) {
        if (h.function == 0 || !tryLookupRecompiledFunction(runtime, h.function)) continue;
        EeInvocationFrame frame;
        frame.kind = kFrameThreadExitHandler;
        // Each handler starts from a copy of the exiting thread's registers, so it keeps that
        // thread's gp. Only pc, a0, sp and ra are replaced.
        frame.context = caller;
        frame.context.pc = h.function;
        frame.context.gpr[r5900::kRegA0].lo = signExtend32(h.argument);
        // Each handler gets an invocation stack for the depth it runs at.
        frame.context.gpr[r5900::kRegSp].lo = 0;
        frame.context.gpr[r5900::kRegRa].lo = 0;
        frames.push_back(std::move(frame));
    }
    // With no handler to run the thread ends right here. This call must not return: the next
    // statement takes the last frame of the vector, which needs at least one.
    if (frames.empty()) scheduler->exitCurrentThread(deleteThread);
    // Only the last frame carries the exit, so the thread stays alive while the earlier handlers
    // run. The lambda captures by value because it outlives this function's locals.
    frames.back().completion = [scheduler, deleteThread](const R5900Context&, R5900Context&) {
        scheduler->exitCurrentThread(deleteThread);
    };
    scheduler->enterInvocationChain(std::move(frames));
}

void ExitThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    exitThreadWithHandlers(s.currentThreadId(), ctx, runtime, false);
}

void ExitDeleteThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    exitThreadWithHandlers(s.currentThreadId(), ctx, runtime, true);
}

// Ends another thread from outside, and this function runs no exit handlers for it. By the time
// the block is freed the scheduler has already dropped its address from the thread.
void TerminateThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    uint32_t stack = 0;
    const int32_t result = kernelScheduler(rdram, ctx, runtime).terminateThread(sarg(ctx, r5900::kRegA0), stack);
    if (stack != 0) runtime.guestFree(stack);
    setResult(ctx, result);
}

namespace {
void changePriority(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, bool fromInterrupt) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    int32_t old = 0;
    // The old priority is required by the scheduler's interface but goes no further: the guest
    // gets 0 or an error code.
    setResult(ctx, s.changePriority(sarg(ctx, r5900::kRegA0), sarg(ctx, r5900::kRegA1), fromInterrupt, old));
    s.preemptIfNeeded(fromInterrupt);
}
void rotateReadyQueue(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, bool fromInterrupt) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    // A thread that yields in a loop must still let timers and the vertical blank come.
    s.advanceTime(4096);
    setResult(ctx, s.rotateReadyQueue(sarg(ctx, r5900::kRegA0), fromInterrupt));
    s.preemptIfNeeded(fromInterrupt);
}
void releaseWait(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, bool fromInterrupt) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    setResult(ctx, s.releaseWaitThread(sarg(ctx, r5900::kRegA0), fromInterrupt));
    s.preemptIfNeeded(fromInterrupt);
}
void wakeup(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, bool fromInterrupt) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    setResult(ctx, s.wakeupThread(sarg(ctx, r5900::kRegA0), fromInterrupt));
    s.preemptIfNeeded(fromInterrupt);
}
}  // namespace

void ChangeThreadPriority(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    changePriority(rdram, ctx, runtime, false);
}
// The calls with an i prefix share their body with the plain ones and differ in the flag, which
// tells the scheduler that the request comes from an interrupt handler.
void iChangeThreadPriority(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    changePriority(rdram, ctx, runtime, true);
}
void RotateThreadReadyQueue(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    rotateReadyQueue(rdram, ctx, runtime, false);
}
void iRotateThreadReadyQueue(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    rotateReadyQueue(rdram, ctx, runtime, true);
}
void ReleaseWaitThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { releaseWait(rdram, ctx, runtime, false); }
void iReleaseWaitThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { releaseWait(rdram, ctx, runtime, true); }

void GetThreadId(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setResult(ctx, kernelScheduler(rdram, ctx, runtime).currentThreadId());
}

void ReferThreadStatus(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { referThreadStatus(rdram, ctx, runtime); }
void iReferThreadStatus(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { referThreadStatus(rdram, ctx, runtime); }

void SleepThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    // This line finishes only if a counted wakeup was used up or no thread is current. Otherwise
    // the scheduler blocks the thread, and the guest's result comes from whatever completes the
    // wait: 0 from a wakeup, kErrWaitReleased from a release.
    setResult(ctx, kernelScheduler(rdram, ctx, runtime).sleepThread());
}

void WakeupThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { wakeup(rdram, ctx, runtime, false); }
void iWakeupThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { wakeup(rdram, ctx, runtime, true); }

// The result is the number of wakeups that were still pending, or an error code. Nothing becomes
// ready or stops running, so no preemption check follows.
void CancelWakeupThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setResult(ctx, kernelScheduler(rdram, ctx, runtime).cancelWakeup(sarg(ctx, r5900::kRegA0)));
}
void iCancelWakeupThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    // Id 0 stands for the current thread in the plain call; the interrupt form refuses it.
    if (sarg(ctx, r5900::kRegA0) == 0) return setResult(ctx, kErrIllegalThread);
    CancelWakeupThread(rdram, ctx, runtime);
}

void SuspendThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    // A thread may suspend itself with id 0 or its own id. Its result is then stored before the
    // preemption check gives the processor away.
    setResult(ctx, s.suspendThread(sarg(ctx, r5900::kRegA0), false));
    s.preemptIfNeeded(false);
}
void ResumeThread(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    setResult(ctx, s.resumeThread(sarg(ctx, r5900::kRegA0), false));
    s.preemptIfNeeded(false);
}

void waitGuestVSync(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, int32_t result) {
    EeScheduler& s = kernelScheduler(rdram, ctx, runtime);
    // The result is handed over with the wait instead of being set here, together with the
    // vertical-blank count at the time of the call and an empty continuation.
    s.waitVSync(s.vsyncCount(), result, EeContinuation{});
}

}  // namespace ps2_syscalls
