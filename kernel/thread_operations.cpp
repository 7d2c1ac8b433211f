// Thread operations behind the guest kernel's thread calls: creation, start,
// termination, suspension, priorities, ready-queue rotation, sleep and wakeup.
//
// Suspension is counted: a WAIT thread that is suspended becomes WAITSUSP and stays
// suspended when its wait ends (SUSPEND, with the wait's result already in v0); only
// the resume that brings the count back to 0 lets it run again.
#include <algorithm>
#include <cstdio>

#include "app/app_env.h"
#include "kernel/ee_scheduler.h"
#include "kernel/kernel_errors.h"
#include "kernel/kernel_object_ids.h"
#include "runtime/ps2_runtime.h"

namespace {
using namespace ee_errors;

// This address and the thread id below only select which threads get extra log lines; they do not
// affect scheduling.
constexpr uint32_t kTopThreadEntry = 0x11A6E0;
constexpr int32_t kTracedThreadId = 29;
// Bounds in cycles for the time skip in wakeupThread: 4096 is the ordinary step and 0x20000
// (131072) the longest single one.
constexpr uint64_t kWakeSkipStep = 4096;
constexpr uint64_t kWakeSkipCap = 0x20000;

bool verboseLogs() { return envOn(app_env::kVerboseLogs); }

// A suspended waiter still has a live wait, so wakeups and releases must reach it just as they
// reach a plain WAIT thread.
bool isWaiting(const EeThread& t) { return t.status == EeThreadStatus::WAIT || t.status == EeThreadStatus::WAITSUSP; }
}  // namespace

using ee_kernel_detail::setResult;
using ee_kernel_detail::signExtend32;

int32_t EeScheduler::createThread(const EeThreadParams& params) {
    // The cast makes one comparison cover both ends: -1 becomes 4294967295 and fails. Priority 0
    // is allowed here, although changePriority does not accept it.
    if (static_cast<uint32_t>(params.initialPriority) > 127) return kErrIllegalPriority;
    int32_t id = 0;
    // Ids run from 2 to 255, which is 254 values, hence the number of probes. The search continues
    // from where the last one stopped, so a freed id is not handed out again at once: after 255
    // the cursor goes back to 2, and ids still in the table are passed over.
    for (int probe = 0; probe < 254; ++probe) {
        const int32_t candidate = nextThreadId_;
        nextThreadId_ = candidate >= 255 || candidate < 2 ? 2 : candidate + 1;
        if (candidate >= 2 && candidate <= 255 && threads_.count(candidate) == 0) {
            id = candidate;
            break;
        }
    }
    if (id == 0) return kErrNoFreeId;

    EeThread t;
    t.id = id;
    t.context = makeKernelDefaultContext();
    t.entry = params.entry;
    t.stack = params.stack;
    t.stackSize = params.stackSize;
    t.gp = params.gp;
    t.attr = params.attr;
    t.option = params.option;
    t.initialPriority = t.currentPriority = params.initialPriority;
    // A new thread is only an entry in the table. It joins no ready queue, and its registers are
    // filled in by startThread.
    t.status = EeThreadStatus::DORMANT;
    // The local t is moved from after this line, which is why the log lines below read params
    // instead.
    threads_.emplace(id, std::move(t));

    if (verboseLogs()) {
        if (params.entry == kTopThreadEntry)
            std::fprintf(stderr, "[lumbrel:topthread-create] id=%d entry=0x%x priority=%d stack=0x%x stackSize=0x%x\n",
                         id, params.entry, params.initialPriority, params.stack, static_cast<uint32_t>(params.stackSize));
        if (id == kTracedThreadId)
            std::fprintf(stderr,
                         "[lumbrel:boot117-thread29] stage=create id=%d entry=0x%x stack=0x%x stackSize=0x%x "
                         "priority=%d\n",
                         id, params.entry, params.stack, static_cast<uint32_t>(params.stackSize), params.initialPriority);
    }
    publishSnapshot(false);
    return id;
}

int32_t EeScheduler::deleteThread(int32_t id, uint32_t& stackToFree) {
    // Cleared before the first check, so the caller can test it on every path, including the
    // failures.
    stackToFree = 0;
    // Rejects negative ids, 0 and thread 1, none of which createThread hands out.
    if (id <= 1) return kErrIllegalThread;
    EeThread* t = findThread(id);
    if (!t) return kErrNoThread;
    if (t->status != EeThreadStatus::DORMANT) return kErrNotDormant;
    // The address is copied out before the erase, which destroys the thread t points to. Freeing
    // the block is left to the caller.
    if (t->ownsStack) stackToFree = t->stack;
    threads_.erase(id);
    publishSnapshot(false);
    return 0;
}

int32_t EeScheduler::startThread(int32_t id, uint32_t argument, const R5900Context& caller, bool fromInterrupt) {
    EeThread* t = findThread(id);
    if (!t) return kErrNoThread;
    if (t->status != EeThreadStatus::DORMANT) return kErrNotDormant;

    // The context is rebuilt on each start, so a thread that ran before does not see its old
    // registers. The suspend count, pending wakeups and wait are cleared for the same reason.
    t->context = makeKernelDefaultContext();
    t->context.pc = t->entry;
    t->startArgument = argument;
    t->suspendCount = 0;
    t->wakeupCount = 0;
    t->wait = EeWaitRequest{};

    R5900Context& ctx = t->context;
    // A 32-bit value sits sign-extended in the 64-bit register, as the MIPS instructions expect:
    // 0x80001000 becomes 0xFFFFFFFF80001000.
    ctx.gpr[r5900::kRegA0].lo = signExtend32(argument);
    // A thread created without gp or stack runs with its starter's.
    ctx.gpr[r5900::kRegGp].lo = t->gp != 0 ? signExtend32(t->gp) : caller.gpr[r5900::kRegGp].lo;
    // The stack grows down, so sp starts at the top end, rounded down to 16 bytes: stack 0x100000
    // with size 0x4008 gives 0x104008, then 0x104000.
    if (t->stack != 0)
        ctx.gpr[r5900::kRegSp].lo =
            signExtend32((t->stack + static_cast<uint32_t>(t->stackSize)) & ~0xFu);
    else
        ctx.gpr[r5900::kRegSp].lo = caller.gpr[r5900::kRegSp].lo;
    ctx.gpr[r5900::kRegRa].lo = 0;

    if (verboseLogs()) {
        const int32_t callerId = currentThreadId();
        if (t->entry == kTopThreadEntry)
            std::fprintf(stderr, "[lumbrel:topthread-start] id=%d priority=%d callerThread=%d\n", id,
                         t->currentPriority, callerId);
        if (id == kTracedThreadId)
            std::fprintf(stderr,
                         "[lumbrel:boot117-thread29] stage=start id=%d entry=0x%x arg=0x%x priority=%d "
                         "callerThread=%d\n",
                         id, t->entry, argument, t->currentPriority, callerId);
    }

    // The thread is queued first and then weighed against the running one. The actual switch is
    // left to the caller's preemptIfNeeded.
    makeReady(*t, false);
    notePreemption(*t, fromInterrupt);
    publishSnapshot(false);
    return 0;
}

int32_t EeScheduler::terminateThread(int32_t id, uint32_t& stackToFree) {
    stackToFree = 0;
    // A thread cannot terminate itself this way, whether it passes 0 or its own id; the exit calls
    // serve that case.
    if (id == 0 || id == currentThreadId()) return kErrIllegalThread;
    EeThread* t = findThread(id);
    if (!t) return kErrNoThread;
    if (t->status == EeThreadStatus::DORMANT) return kErrDormant;
    if (t->ownsStack) {
        stackToFree = t->stack;
        // Ownership ends together with the address, so a later deleteThread does not hand out the
        // same block a second time.
        t->ownsStack = false;
        // The block goes back to the heap; a later start must take a new one instead of
        // running on memory the heap may hand to someone else.
        t->stack = 0;
    }
    makeDormant(*t);
    publishSnapshot(false);
    return 0;
}

int32_t EeScheduler::suspendThread(int32_t id, bool fromInterrupt) {
    EeThread* t = id == 0 ? current_ : findThread(id);
    if (!t) return kErrNoThread;
    if (t->status == EeThreadStatus::DORMANT) return kErrDormant;
    // Every accepted call counts, whatever the state. A thread that is already SUSPEND or WAITSUSP
    // changes nothing else, and two suspends therefore need two resumes.
    ++t->suspendCount;
    switch (t->status) {
    case EeThreadStatus::RUN:
        if (!interruptFrameRunning_) {
            t->status = EeThreadStatus::SUSPEND;
            if (current_ == t) clearCurrent();
        }
        // Under an interrupt frame the thread keeps running its handler and becomes
        // SUSPEND when its last frame finishes.
        requeue_ = true;
        break;
    case EeThreadStatus::READY:
        // It must leave the queue as well as change status, or the queue would still offer a
        // suspended thread for running.
        removeFromReadyQueue(*t);
        t->status = EeThreadStatus::SUSPEND;
        break;
    // The wait itself is left untouched, so it can still be completed while the thread is
    // suspended.
    case EeThreadStatus::WAIT: t->status = EeThreadStatus::WAITSUSP; break;
    default: break;
    }
    if (fromInterrupt && interruptFrameRunning_) requeue_ = true;
    publishSnapshot(false);
    return 0;
}

int32_t EeScheduler::resumeThread(int32_t id, bool fromInterrupt) {
    if (id == 0) return kErrIllegalThread;
    EeThread* t = findThread(id);
    if (!t) return kErrNoThread;
    // Refusing a count of 0 also keeps the decrement below from going under zero.
    if (t->suspendCount == 0) return kErrNotSuspended;
    if (--t->suspendCount == 0) {
        // The wait has not ended yet, so the thread goes back to waiting and not to the ready
        // queue. If it ended during the suspension, the status is SUSPEND and the thread becomes
        // ready. A thread suspended and resumed under the same interrupt frame is still RUN,
        // matches neither branch and simply carries on.
        if (t->status == EeThreadStatus::WAITSUSP) {
            t->status = EeThreadStatus::WAIT;
        } else if (t->status == EeThreadStatus::SUSPEND) {
            makeReady(*t, false);
            notePreemption(*t, fromInterrupt);
        }
    }
    publishSnapshot(false);
    return 0;
}

int32_t EeScheduler::changePriority(int32_t id, int32_t priority, bool fromInterrupt, int32_t& oldPriority) {
    // Priority 0 belongs to the boot thread and the interrupt pseudo-threads.
    if (priority < 1 || priority > 127) return kErrIllegalPriority;
    EeThread* t = id == 0 ? current_ : findThread(id);
    if (!t) return kErrNoThread;
    // Written only once the thread is found; on an error the caller's value stays as it was.
    oldPriority = t->currentPriority;
    if (verboseLogs() && t->id == 1 && priority == 1)
        std::fprintf(stderr, "[lumbrel:main-priority-change] id=%d old=%d new=%d status=%d\n", t->id, oldPriority,
                     priority, static_cast<int>(t->status));
    // Ready queues are indexed by priority, so the thread leaves the old queue before its number
    // changes and then joins the new one. For a waiting, suspended or dormant thread only the
    // number changes.
    if (t->status == EeThreadStatus::READY) {
        removeFromReadyQueue(*t);
        t->currentPriority = priority;
        makeReady(*t, false);
        notePreemption(*t, fromInterrupt);
    } else {
        t->currentPriority = priority;
        // Lower numbers are more urgent. Subtracting 1 asks for a strictly more urgent thread: at
        // a new priority of 40, one ready at 39 takes over, but one at 40 does not.
        if (t->status == EeThreadStatus::RUN && priority > 0 && hasReadyThreadAtOrAbove(priority - 1))
            requeue_ = true;
    }
    publishSnapshot(false);
    return 0;
}

int32_t EeScheduler::rotateReadyQueue(int32_t priority, bool fromInterrupt) {
    int32_t p = priority;
    // Priority 0 stands for the current thread's own. With no current thread it stays 0 and the
    // queue of that number is rotated.
    if (p == 0) p = current_ ? current_->currentPriority : 0;
    if (p < 0 || p > 127) return kErrIllegalPriority;

    if (current_ && p == current_->currentPriority) {
        const uint64_t tick = vsyncCount();
        if (verboseLogs() && p == 20 && tick > 162) {
            const uint32_t n = ++rotateLogCounter_;
            // Guests may rotate in a tight loop, so after the first 16 lines only every 8192nd is
            // printed.
            if (n <= 16 || n % 8192 == 0) {
                const uint64_t next = nextEventCycle();
                std::fprintf(stderr,
                             "[lumbrel:rotate-cycle] n=%u tick=%llu thread=%d prio=%d eeCycle=%llu nextEvent=%llu "
                             "toNext=%llu sliceEnd=%llu\n",
                             n, static_cast<unsigned long long>(tick), current_->id, p,
                             static_cast<unsigned long long>(eeCycle_), static_cast<unsigned long long>(next),
                             static_cast<unsigned long long>(next > eeCycle_ ? next - eeCycle_ : 0),
                             static_cast<unsigned long long>(sliceEnd_));
            }
        }
        if (fromInterrupt || interruptFrameRunning_) {
            // A handler runs on top of the thread it interrupted, which must stay current
            // until the handler is done; it goes behind its equals when it next returns
            // to the dispatch loop (the round robin a vertical-blank handler drives).
            requeue_ = true;
            requeueToBack_ = true;
        } else if (requeue_ || hasReadyThreadAtOrAbove(p)) {
            makeReady(*current_, false);
            clearCurrent();
            requeue_ = true;
        }
    } else {
        auto& q = readyQueues_[static_cast<size_t>(p)];
        // With the queue 5, 7, 9 the new order is 7, 9, 5. An empty queue or a single thread
        // leaves nothing to rotate, and the call still succeeds.
        if (q.size() > 1) {
            const int32_t front = q.front();
            q.pop_front();
            q.push_back(front);
        }
    }
    publishSnapshot(false);
    return 0;
}

int32_t EeScheduler::sleepThread() {
    if (!current_) return 0;
    // Wakeups that came early are used up one per sleep: with a count of 2, two calls return at
    // once and the third blocks.
    if (current_->wakeupCount > 0) {
        --current_->wakeupCount;
        return 0;
    }
    EeWaitRequest request;
    request.kind = EeWaitKind::SLEEP;
    // This call does not return here, so no value follows it. wakeupThread or releaseWaitThread
    // supplies the sleeper's result later.
    blockCurrentThread(std::move(request));
}

// A wakeup ends a sleep, moves guest time forward for a polled vertical-blank waiter, or is
// counted for a later sleep. The running thread cannot wake itself, by 0 or by its own id.
int32_t EeScheduler::wakeupThread(int32_t id, bool fromInterrupt) {
    if (id == 0 || id == currentThreadId()) return kErrIllegalThread;
    EeThread* t = findThread(id);
    if (!t) return kErrNoThread;
    if (t->status == EeThreadStatus::DORMANT) return kErrDormant;

    if (isWaiting(*t) && t->wait.kind == EeWaitKind::SLEEP) {
        completeWait(*t, 0, fromInterrupt);
    } else if (isWaiting(*t) && t->wait.kind == EeWaitKind::VSYNC && !fromInterrupt && current_ &&
               current_->currentPriority > t->currentPriority) {
        // A lower-priority thread poking a vsync waiter is a busy wait for the vertical
        // blank: instead of counting a wakeup, move guest time on so it comes sooner.
        foldExecutedCycles();
        uint64_t step = kWakeSkipStep;
        // The longer skip is considered only when nothing else is due. If a thread is ready, a
        // switch is wanted or an event or timer is pending, time moves by the plain 4096 cycles.
        if (!(hasReadyThreadAtOrAbove(current_->currentPriority) || requeue_ ||
              eventPending_.load(std::memory_order_acquire) || latchedTimerBits_ != 0)) {
            const uint64_t next = nextEventCycle();
            // The next event is already due, so it is flagged and a yield requested; a single
            // cycle is enough then.
            if (next != 0 && eeCycle_ >= next) {
                eventPending_.store(true, std::memory_order_release);
                setYieldRequest(true);
                step = 1;
            } else {
                // Finds the distance to the nearer of the next event and the next timer, where 0
                // means no event and all ones means no timer. A distance of 300 is taken as it is,
                // 50000 too, and 200000 is cut to 131072. A timer due now gives 1, and with
                // neither source the step is 4096.
                uint64_t f = next != 0 ? next - eeCycle_ : 0;
                const uint64_t timer = runtime_.memory().cyclesToNextTimerEvent();
                const bool hasTimer = timer != ~uint64_t{0};
                if (hasTimer && (timer < f || f == 0)) f = timer;
                if (f >= kWakeSkipStep) step = std::min(f, kWakeSkipCap);
                else if (f > 0) step = f;
                else step = hasTimer && timer == 0 ? 1 : kWakeSkipStep;
            }
        }
        advanceTime(step);
    } else {
        // Also reached by threads waiting for something else, ready or suspended. The count is
        // kept until sleepThread uses it or cancelWakeup clears it.
        ++t->wakeupCount;
    }
    publishSnapshot(false);
    return 0;
}

// Returns the count as it was before clearing, so 0 means that nothing was pending.
int32_t EeScheduler::cancelWakeup(int32_t id) {
    EeThread* t = id == 0 ? current_ : findThread(id);
    if (!t) return kErrNoThread;
    const int32_t count = t->wakeupCount;
    t->wakeupCount = 0;
    publishSnapshot(false);
    return count;
}

int32_t EeScheduler::releaseWaitThread(int32_t id, bool fromInterrupt) {
    if (id == 0) return kErrIllegalThread;
    EeThread* t = findThread(id);
    if (!t) return kErrNoThread;
    if (!isWaiting(*t)) return kErrNotWaiting;
    cancelWait(*t);  // the continuation and resume record are dropped, never run
    // The waiter sees kErrWaitReleased as the result of its wait, which sets a forced release
    // apart from a normal wakeup with 0. A suspended thread is released from its wait but stays
    // suspended.
    completeWait(*t, kErrWaitReleased, fromInterrupt);
    publishSnapshot(false);
    return 0;
}

// Updates only the thread's record, which status queries and later starts read; sp is not changed
// here. Without a current thread the call does nothing and still returns 0.
int32_t EeScheduler::setCurrentThreadStack(uint32_t stack, int32_t stackSize, uint32_t gp) {
    if (!current_) return 0;
    current_->stack = stack;
    current_->stackSize = stackSize;
    current_->gp = gp;
    publishSnapshot(false);
    return 0;
}
