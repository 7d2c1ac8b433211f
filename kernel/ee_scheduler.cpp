// Guest threads, the ready queues and the dispatch loop.
#include "kernel/ee_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "app/app_env.h"
#include "iop/ps2_iop_host_adapter.h"
#include "kernel/syscall_dispatch.h"
#include "runtime/function_tables.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_exceptions.h"
#include "runtime/ps2_runtime.h"

namespace {

bool profileOn() {
    static const bool on = envOn(app_env::kProfile);
    return on;
}

// Relies on the numeric order of the frame kinds: those up to and including kFrameVsyncCallback
// count as interrupts. A new kind has to be numbered on the right side of that value, because
// callGuest uses the answer to hold back preemption.
bool isInterruptKind(uint8_t kind) { return kind <= kFrameVsyncCallback; }

// Counted down in the dispatch loop, which mirrors at 0 and then reloads. The 4095 passes that
// follow just decrement, so the boot context is mirrored once in 4096 passes that reach that step.
constexpr uint32_t kBootMirrorInterval = 4095;

// SYSCALL and the DMAC interrupt reach the kernel from the guest-code interface
// through this table; every scheduler installs the same one.
const GuestKernelHooks kKernelEntries{ps2_syscalls::dispatchSyscall, ps2_syscalls::reportUnimplementedSyscall,
                                      ps2_syscalls::raiseDmacInterrupt};

}  // namespace

// The counter lives for the whole process and start() does not reset it, so it adds up over
// successive schedulers. callGuest feeds it when profiling is on.
std::atomic<uint64_t>& eeGuestTimeCounterMicros() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

EeScheduler::EeScheduler(PS2Runtime& runtime) : runtime_(runtime) {
    setGuestKernelEntries(&kKernelEntries);
    setEeSchedulerStop([](EeScheduler& scheduler) { scheduler.requestStop(); });
    readTimingEnvironment();
    // The runtime makes its IOP host adapter first; the SIF and the CD stream reach
    // this scheduler through it.
    if (PS2IopHostAdapter* adapter = runtime_.iopHostAdapter()) adapter->setEeKernel(this);
}

EeScheduler::~EeScheduler() {
    // The runtime normally lets go of its adapter first; one that outlives this
    // scheduler must not keep a pointer to it.
    if (PS2IopHostAdapter* adapter = runtime_.iopHostAdapter(); adapter && adapter->eeKernel() == this)
        adapter->setEeKernel(nullptr);
    try {
        requestStop();
        {
            std::lock_guard<std::mutex> lock(safePointMutex_);
            safePointTask_ = nullptr;
        }
    } catch (...) {
        // Mutex errors at teardown have nowhere to go.
    }
}

bool EeScheduler::run() {
    uint8_t* rdram = runtime_.memory().getRDRAM();
    if (!rdram) {
        std::fprintf(stderr, "[runtime] EE scheduler: guest memory is not initialised\n");
        return false;
    }
    start(rdram, runtime_.bootContext());
    runDispatchLoop();
    return true;
}

// A stop can come from this scheduler's own flag or from the runtime, and either one is enough.
// The loop asks again after steps that can raise a stop, so it does not enter guest code on an old
// answer.
bool EeScheduler::stopSeen() const { return stop_.load(std::memory_order_acquire) || runtime_.stopRequested(); }

// ---------------------------------------------------------------------------------------
// start

void EeScheduler::start(uint8_t* rdram, const R5900Context& bootContext) {
    gameThreadId_ = std::this_thread::get_id();
    started_ = true;
    rdram_ = rdram;

    for (auto& q : readyQueues_) q = std::deque<int32_t>();
    threads_.clear();
    semaphores_.clear();
    eventFlags_.clear();
    alarms_.clear();
    intc_.reset();
    dmac_.reset();

    // Id 1 belongs to the boot thread made below, so other threads start at 2. Pseudo threads that
    // carry interrupts start at -1, and mirrorGuestRegisters tells them apart by the sign.
    nextThreadId_ = 2;
    nextPseudoThreadId_ = -1;
    nextSemaphoreId_ = nextEventFlagId_ = nextAlarmId_ = 1;
    current_ = nullptr;
    requeue_ = requeueToBack_ = interruptFrameRunning_ = false;
    latchedTimerBits_ = 0;
    eeCycle_ = 0;
    sliceEnd_ = kSliceCycles;
    stop_.store(runtime_.stopRequested(), std::memory_order_release);
    loopFinished_.store(false);
    eventPending_.store(false);
    notified_.store(false);
    wakePending_.store(false);
    resync_.store(false);
    bootMirrorCountdown_ = 0;

    readTimingEnvironment();
    rotateLogCounter_ = 0;

    {
        std::lock_guard<std::mutex> lock(schedMutex_);
        postedEvents_.clear();
        timedEvents_.clear();
        pendingInterrupts_.clear();
        nextEventCycle_.store(0);
    }

    eventSequence_ = 0;
    frameSequence_ = 0;
    tick_.store(0);
    vsyncFlagAddress_ = vsyncCounterAddress_ = 0;
    vsyncCallback_ = {};
    runtime_.memory().gsRegisters()[GSPrivRegs::VBLANK_COUNT].store(0, std::memory_order_release);
    runtime_.memory().resetTimers();
    runtime_.sliceBudget = 0;
    runtime_.sliceExecuted = 0;
    setYieldRequest(stop_.load());
    sliceClock_ = EeSliceClock{};

    EeThread boot;
    boot.id = 1;
    boot.context = bootContext;
    boot.entry = bootContext.pc;
    boot.gp = guestGpr32(bootContext, r5900::kRegGp);
    // Queue 0 is the first one popReadyThread looks at, so the boot thread starts at the most
    // urgent priority.
    boot.initialPriority = boot.currentPriority = 0;
    boot.status = EeThreadStatus::READY;
    threads_.emplace(1, std::move(boot));
    readyQueues_[0].push_back(1);

    wallBase_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    vsyncIndex_ = 1;
    scheduleEvent(eeCycle_ + vsyncPeriod_, vsyncDeadline(1), kEventVsyncStart);
    publishSnapshot(true);

    // The runtime is asked a second time because a stop that arrives during the reset could have
    // had its yield request overwritten by the stores above.
    if (runtime_.stopRequested()) {
        stop_.store(true);
        setYieldRequest(true);
    }
}

// ---------------------------------------------------------------------------------------
// thread records and queues

EeThread* EeScheduler::findThread(int32_t id) {
    auto it = threads_.find(id);
    return it == threads_.end() ? nullptr : &it->second;
}

// Takes the oldest entry of the lowest-numbered queue that has a usable one, and removes it. The
// thread is still marked READY on return; the caller must set RUN and make it current, or it would
// be in no queue while claiming to be ready.
EeThread* EeScheduler::popReadyThread() {
    for (auto& q : readyQueues_) {
        while (!q.empty()) {
            const int32_t id = q.front();
            q.pop_front();
            EeThread* t = findThread(id);
            // The queues hold exactly the READY threads; anything else is a stale id.
            if (t && t->status == EeThreadStatus::READY) return t;
        }
    }
    return nullptr;
}

// The front is for a thread that was preempted and should go on before its equals; the back is for
// one that has just become ready or has given up its turn. The clamp keeps an out-of-range
// priority from indexing past the queues.
void EeScheduler::makeReady(EeThread& thread, bool toFront) {
    thread.status = EeThreadStatus::READY;
    auto& q = readyQueues_[static_cast<size_t>(std::clamp(thread.currentPriority, 0, kPriorityCount - 1))];
    if (toFront) q.push_front(thread.id);
    else q.push_back(thread.id);
}

// The queue is found from currentPriority, so this must run before the priority or the READY
// status is changed. Otherwise the search looks in the wrong queue, or not at all, and the old id
// stays behind.
void EeScheduler::removeFromReadyQueue(EeThread& thread) {
    if (thread.status != EeThreadStatus::READY) return;
    auto& q = readyQueues_[static_cast<size_t>(std::clamp(thread.currentPriority, 0, kPriorityCount - 1))];
    auto it = std::find(q.begin(), q.end(), thread.id);
    if (it != q.end()) q.erase(it);
}

// The given priority is included, and lower numbers are more urgent: for priority 2 the queues 0,
// 1 and 2 are examined. A negative priority still examines queue 0.
bool EeScheduler::hasReadyThreadAtOrAbove(int32_t priority) const {
    const int32_t last = std::clamp(priority, 0, kPriorityCount - 1);
    for (int32_t p = 0; p <= last; ++p)
        if (!readyQueues_[static_cast<size_t>(p)].empty()) return true;
    return false;
}

// Gives a caller outside the dispatch loop a current thread. The first call resets the scheduler
// with the caller's context as the boot thread and runs it; later calls leave an existing current
// thread alone.
void EeScheduler::ensureRunning(uint8_t* rdram, R5900Context& callerContext) {
    if (!started_) {
        start(rdram, callerContext);
        if (EeThread* t = popReadyThread()) {
            t->status = EeThreadStatus::RUN;
            setCurrent(t);
            startNewSlice();
        }
        return;
    }
    rdram_ = rdram;
    if (current_) return;
    // Only a READY thread 1 may be taken: one that sleeps, waits or is suspended would
    // otherwise run on from its wait without having been woken.
    EeThread* boot = findThread(1);
    if (!boot || boot->status != EeThreadStatus::READY) return;
    removeFromReadyQueue(*boot);
    boot->status = EeThreadStatus::RUN;
    setCurrent(boot);
    startNewSlice();
}

// ---------------------------------------------------------------------------------------
// blocking, ending, waits

void EeScheduler::blockCurrentThread(EeWaitRequest request) {
    if (!current_) throw std::logic_error("EE wait requested without a current guest thread");
    // The kind is read before the request is moved into the thread, since the moved-from request
    // should not be consulted afterwards.
    const bool vsync = request.kind == EeWaitKind::VSYNC;
    EeThread& t = *current_;
    t.wait = std::move(request);
    // A thread that is suspended as well as waiting needs both ended before it runs: completeWait
    // sees the suspend count and leaves it in SUSPEND instead of queueing it.
    t.status = t.suspendCount != 0 ? EeThreadStatus::WAITSUSP : EeThreadStatus::WAIT;
    clearCurrent();
    publishSnapshot(vsync);
    throw EeDispatcherTransfer{};
}

// Does not return: the throw unwinds the guest call back to the dispatch loop. The id and the
// stack address are copied out first because erasing the record destroys the thread that t refers
// to.
void EeScheduler::exitCurrentThread(bool deleteThread) {
    if (!current_) throw std::logic_error("EE thread exit requested without a current guest thread");
    EeThread& t = *current_;
    const int32_t id = t.id;
    makeDormant(t);
    clearCurrent();
    if (deleteThread) {
        const uint32_t stack = t.ownsStack ? t.stack : 0;
        if (id != 1) {
            threads_.erase(id);
        } else if (stack != 0) {
            // Thread 1 stays in the table: it must not keep (and later free again) a
            // stack that the heap may already have handed to someone else.
            t.ownsStack = false;
            t.stack = 0;
            t.stackSize = 0;
        }
        if (stack != 0) runtime_.guestFree(stack);
    }
    publishSnapshot(true);
    throw EeDispatcherTransfer{};
}

// The order matters: leaving the ready queue depends on the old status and cancelWait on the old
// wait, so both run before those fields are overwritten. A leftover id in a waiters list could
// otherwise receive a later signal meant for another thread.
void EeScheduler::makeDormant(EeThread& thread) {
    removeFromReadyQueue(thread);
    cancelWait(thread);
    thread.status = EeThreadStatus::DORMANT;
    thread.wait = EeWaitRequest{};
    thread.pendingContinuation = nullptr;
    thread.pendingResume = EeResumeRecord{};
    thread.suspendCount = 0;
    thread.wakeupCount = 0;
    thread.frames.clear();  // completions are dropped, never run
}

// Semaphores and event flags hold lists of waiting thread ids, so the id has to be taken out
// there; for other kinds it is enough to clear the request. An object that has already been
// deleted is skipped. No result is written to the thread.
void EeScheduler::cancelWait(EeThread& thread) {
    auto removeFirst = [&](std::deque<int32_t>& waiters) {
        auto it = std::find(waiters.begin(), waiters.end(), thread.id);
        if (it != waiters.end()) waiters.erase(it);
    };
    if (thread.wait.kind == EeWaitKind::SEMA) {
        if (const int32_t* id = std::get_if<int32_t>(&thread.wait.target)) {
            auto it = semaphores_.find(*id);
            if (it != semaphores_.end()) removeFirst(it->second.waiters);
        }
    } else if (thread.wait.kind == EeWaitKind::EVENT) {
        if (const auto* ev = std::get_if<EeEventWaitTarget>(&thread.wait.target)) {
            auto it = eventFlags_.find(ev->eventFlagId);
            if (it != eventFlags_.end()) removeFirst(it->second.waiters);
        }
    }
    thread.wait = EeWaitRequest{};
}

// The continuation and resume record are saved before the wait is cleared, and
// runContinuationAndResume uses them when the thread is next dispatched. Unlike cancelWait, this
// leaves the waiters lists alone. The result is sign-extended into v0, so -1 becomes
// 0xFFFFFFFFFFFFFFFF.
void EeScheduler::completeWait(EeThread& thread, int32_t result, bool fromInterrupt) {
    thread.pendingContinuation = std::move(thread.wait.continuation);
    thread.pendingResume = thread.wait.resume;
    thread.wait = EeWaitRequest{};
    R5900Context& ctx = thread.currentContext();
    ctx.gpr[r5900::kRegV0].lo = static_cast<uint64_t>(static_cast<int64_t>(result));
    ctx.gpr[r5900::kRegV0].hi = 0;
    if (thread.suspendCount != 0) {
        thread.status = EeThreadStatus::SUSPEND;
    } else {
        makeReady(thread, false);
        notePreemption(thread, fromInterrupt);
    }
}

// Returning here keeps requeue_ set, so a switch asked for during an interrupt is carried out by
// finishInnermostFrame once the handler is done. Otherwise the current thread goes to the front of
// its queue and the throw hands control to the dispatcher.
void EeScheduler::preemptIfNeeded(bool fromInterrupt) {
    if (fromInterrupt || interruptFrameRunning_ || !requeue_) return;
    if (current_) {
        makeReady(*current_, true);
        clearCurrent();
    }
    requeue_ = requeueToBack_ = false;
    publishSnapshot(false);
    throw EeDispatcherTransfer{};
}

void EeScheduler::notePreemption(EeThread& thread, bool fromInterrupt) {
    // An equal priority does not preempt: with the current thread at 10, waking another 10 changes
    // nothing, while waking a 9 asks for a switch.
    if (!current_ || thread.currentPriority >= current_->currentPriority) return;
    requeue_ = true;
    if (fromInterrupt || interruptFrameRunning_) {
        eventPending_.store(true, std::memory_order_release);
        setYieldRequest(true);
    }
}

// ---------------------------------------------------------------------------------------
// mirrors

void EeScheduler::mirrorBootContext() {
    if (EeThread* boot = findThread(1)) runtime_.bootContext() = boot->context;
}

// Prefers thread 1 and falls back to the first guest thread in table order that is not dormant.
// With no such thread the mirror keeps its last values.
void EeScheduler::mirrorGuestRegisters() {
    const EeThread* source = findThread(1);
    if (!source) {
        for (const auto& [id, t] : threads_) {
            if (id > 0 && t.status != EeThreadStatus::DORMANT) {
                source = &t;
                break;
            }
        }
    }
    if (!source) return;
    const R5900Context& ctx = source->currentContext();
    runtime_.registerMirror = {ctx.pc, guestGpr32(ctx, r5900::kRegRa), guestGpr32(ctx, r5900::kRegSp),
                               guestGpr32(ctx, r5900::kRegGp)};
}

// ---------------------------------------------------------------------------------------
// the dispatch loop

void EeScheduler::deliverPendingFrame(EeThread& thread) {
    // The caller must have checked that the queue is not empty. A stack pointer of 0 in the frame
    // means that it brought no stack, so one is acquired for the thread it will run on.
    EeInvocationFrame frame = std::move(pendingInterrupts_.front());
    pendingInterrupts_.pop_front();
    if (guestGpr32(frame.context, r5900::kRegSp) == 0)
        frame.context.gpr[r5900::kRegSp].lo = acquireInvocationStackFor(thread);
    thread.frames.push_back(std::move(frame));
}

void EeScheduler::runContinuationAndResume(EeThread& thread) {
    if (thread.pendingContinuation) {
        // The continuation is moved out and the field cleared before the call, because the
        // continuation may block again and store a new one, which clearing afterwards would lose.
        EeContinuation continuation = std::move(thread.pendingContinuation);
        thread.pendingContinuation = nullptr;
        try {
            continuation(thread.currentContext());
        } catch (const EeDispatcherTransfer&) {
        }
        // `thread` may have been deleted by the continuation; current_ tells.
        if (current_ != &thread) return;
    }
    // Kind 1 continues the thread at the address in values[0]. Kind 2 finishes a CD stream read,
    // unless the wait ended with a negative v0, in which case nothing is read. The record is
    // cleared first for the same reason as the continuation.
    if (thread.pendingResume.kind == 1 || thread.pendingResume.kind == 2) {
        const EeResumeRecord record = thread.pendingResume;
        thread.pendingResume = EeResumeRecord{};
        R5900Context& ctx = thread.currentContext();
        if (record.kind == 1) {
            ctx.pc = record.values[0];
        } else if (static_cast<int32_t>(ctx.gpr[r5900::kRegV0].lo) >= 0) {
            if (cdStreamRead_) {
                try {
                    cdStreamRead_(rdram_, ctx, runtime_, record.values);
                } catch (const EeDispatcherTransfer&) {
                }
            } else if (!cdStreamDropReported_) {
                // The disc layer registers the reader at start-up; without it every
                // streamed read would end silently unfilled.
                cdStreamDropReported_ = true;
                std::fprintf(stderr,
                             "[runtime] EE scheduler: CD stream read of thread %d dropped: no CD stream reader is "
                             "registered\n",
                             thread.id);
            }
        }
    }
}

// The frame is popped before its completion runs, so currentContext() then gives the context
// underneath, where the completion can leave a result. The finished registers are passed as a
// copy.
void EeScheduler::finishInnermostFrame(EeThread& thread) {
    EeInvocationFrame frame = std::move(thread.frames.back());
    thread.frames.pop_back();
    const R5900Context finished = frame.context;
    EeFrameCompletion completion = std::move(frame.completion);
    if (completion) {
        try {
            completion(finished, thread.currentContext());
        } catch (const EeDispatcherTransfer&) {
        }
    }
    // Suspension and requeueing wait until the last frame is gone, so a handler stacked on a
    // thread is not cut off halfway. They are also skipped if the completion made another thread
    // current.
    if (current_ != &thread || !thread.frames.empty()) return;
    if (thread.suspendCount != 0) {
        // Suspended while it ran a handler: it stops once the handler is done.
        thread.status = EeThreadStatus::SUSPEND;
        clearCurrent();
        requeue_ = requeueToBack_ = false;
        publishSnapshot(false);
    } else if (requeue_) {
        // A preempted thread keeps its place at the front; one whose turn was rotated away goes to
        // the back.
        makeReady(thread, !requeueToBack_);
        clearCurrent();
        requeue_ = requeueToBack_ = false;
    }
}

void EeScheduler::callGuest(EeThread& thread, R5900Context& ctx) {
    GuestFunction fn = lookupRecompiledFunction(runtime_, ctx.pc);
    // When the charge answers true the function is not entered. pc still points at it, so the
    // thread can enter it on a later pass.
    if (chargeCycles(kDispatchCharge)) return;
    // Set for the length of the call so that preemptIfNeeded does not throw out of an interrupt
    // handler. The innermost frame decides; a thread on its base context does not count.
    interruptFrameRunning_ = !thread.frames.empty() && isInterruptKind(thread.frames.back().kind);
    inGuestCall_.store(true, std::memory_order_release);
    const bool profile = profileOn();
    const auto t0 = profile ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    try {
        fn(rdram_, ctx, runtime_);
    } catch (const EeDispatcherTransfer&) {
    } catch (...) {
        // An exception other than a dispatcher transfer leaves the loop for good. The running
        // flags go down before the snapshot is published, because the loop's own guard acts later,
        // during unwinding.
        inGuestCall_.store(false, std::memory_order_release);
        loopRunning_.store(false, std::memory_order_release);
        interruptFrameRunning_ = false;
        publishSnapshot(false);
        throw;
    }
    if (profile) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        eeGuestTimeCounterMicros().fetch_add(static_cast<uint64_t>(us.count()), std::memory_order_relaxed);
    }
    inGuestCall_.store(false, std::memory_order_release);
    interruptFrameRunning_ = false;
}

// Each pass settles events, stops and pauses first, then makes sure there is a current thread, and
// then takes one step for it: deliver an interrupt, call guest code, finish a frame or end the
// thread. After a step it starts over, since that step may have changed the current thread.
void EeScheduler::runDispatchLoop() {
    loopRunning_.store(true, std::memory_order_release);
    PS2Memory::setTimerAccessNotifier(&runtime_.memory(), this, &EeScheduler::timerNotifyThunk);
    // However the loop is left (an exception included), the notifier goes and the loop
    // no longer reports itself running.
    struct LeaveGuard {
        EeScheduler& self;
        ~LeaveGuard() {
            self.inGuestCall_.store(false, std::memory_order_release);
            self.loopRunning_.store(false, std::memory_order_release);
            PS2Memory::setTimerAccessNotifier(nullptr, nullptr, nullptr);
        }
    } leaveGuard{*this};

    for (;;) {
        if (stopSeen()) break;
        serviceEvents();
        if (stopSeen()) break;
        // The exchange reads and clears the request in one step, so one that arrives during the
        // resync is kept for the next pass.
        if (resync_.exchange(false)) {
            std::lock_guard<std::mutex> lock(schedMutex_);
            resyncDeadlines();
        }
        if (paused_.load(std::memory_order_acquire) && !honourPause()) break;
        if (wakePending_.exchange(false)) {
            // Cycles already charged are settled first, so the safe-point task sees guest time as
            // it stands now.
            advanceTime(0);
            runSafePointTask();
            if (stopSeen()) break;
        }

        // A ready thread is taken even when interrupts are pending, because they can be delivered
        // on top of it further down. A pseudo thread is used when no thread is ready, and the loop
        // sleeps when there is no interrupt either, after bringing the mirrors up to date.
        if (!current_) {
            if (EeThread* t = popReadyThread()) {
                t->status = EeThreadStatus::RUN;
                setCurrent(t);
                startNewSlice();
            } else if (pendingInterrupts_.empty()) {
                mirrorBootContext();
                mirrorGuestRegisters();
                publishSnapshot(true);
                waitForWork();
                continue;
            } else {
                EeThread& pseudo = interruptThread();
                setCurrent(&pseudo);  // the stack is keyed by the current thread
                deliverPendingFrame(pseudo);
                pseudo.status = EeThreadStatus::RUN;
                startNewSlice();
            }
        }

        EeThread& thread = *current_;
        runContinuationAndResume(thread);
        // The continuation or the resumed read may have blocked or ended the thread, so there may
        // be nothing left to serve in this pass.
        if (!current_) continue;
        // A continuation that blocked and was woken at once could leave another thread
        // current; the rest of this pass serves whichever thread that is.
        EeThread& t = *current_;

        if (bootMirrorCountdown_ == 0) {
            mirrorBootContext();
            publishSnapshot(false);
            bootMirrorCountdown_ = kBootMirrorInterval;
        } else {
            --bootMirrorCountdown_;
        }

        R5900Context& ctx = t.currentContext();
        runtime_.registerMirror = {ctx.pc, guestGpr32(ctx, r5900::kRegRa), guestGpr32(ctx, r5900::kRegSp),
                                   guestGpr32(ctx, r5900::kRegGp)};

        // A pc of 0 marks code that has returned: below, it ends the innermost frame if there is
        // one, and otherwise the thread itself.
        if (ctx.pc != 0) {
            // With two interrupts pending, the first runs to its end and is popped before the
            // second is delivered, since the thread has to be free of frames.
            if (!pendingInterrupts_.empty() && t.frames.empty()) {
                // Interrupts go on top of a thread's base context, never inside a frame.
                deliverPendingFrame(t);
                continue;
            }
            // A missing handler costs just its frame, and the interrupted code goes on. A missing
            // function on the base context leaves the thread nowhere to continue, so it is
            // reported and made dormant.
            if (!tryLookupRecompiledFunction(runtime_, ctx.pc)) {
                if (!t.frames.empty()) {
                    ctx.pc = 0;  // the frame counts as finished at the next pass
                } else {
                    reportMissingBranchTarget(runtime_, rdram_, ctx, ctx.pc, ctx.pc, 0, "EE scheduler");
                    makeDormant(t);
                    clearCurrent();
                }
                continue;
            }
            callGuest(t, ctx);
            serviceEvents();
            continue;
        }

        if (!t.frames.empty()) {
            finishInnermostFrame(t);
            continue;
        }

        // The thread returned from its entry function.
        makeDormant(t);
        clearCurrent();
        mirrorBootContext();
        mirrorGuestRegisters();
        publishSnapshot(true);
    }

    inGuestCall_.store(false, std::memory_order_release);
    loopRunning_.store(false, std::memory_order_release);
    {
        // The flag is set under the mutex so that a thread that has tested it and is about to wait
        // on tickCv_ with that mutex cannot miss the notification.
        std::lock_guard<std::mutex> lock(tickMutex_);
        loopFinished_.store(true, std::memory_order_release);
    }
    tickCv_.notify_all();
    mirrorBootContext();
    publishSnapshot(true);
}
