// Host-side control of the scheduler and the published snapshot.
//
// The host threads stop, pause, speed up and wake the game thread through these entry
// points; work that must happen on the game thread between guest calls (saving and
// loading states) runs there as the safe-point task, with no lock held.
#include <algorithm>
#include <cmath>

#include "kernel/ee_scheduler.h"
#include "runtime/ps2_runtime.h"

// A plain function pointer cannot carry an object, so it arrives as self, which must be the
// EeScheduler pointer itself.
void EeScheduler::timerNotifyThunk(void* self, bool afterWrite) {
    static_cast<EeScheduler*>(self)->onTimerNotify(afterWrite);
}

void EeScheduler::wake() {
    // The game thread is running if it gets here, so there is no sleeper to notify. The flag alone
    // is enough for honourPause to find.
    if (started_ && std::this_thread::get_id() == gameThreadId_) {
        wakePending_.store(true, std::memory_order_release);
        return;
    }
    {
        // The flags change under the mutex that honourPause waits with. A change therefore cannot
        // slip in between its test of the condition and its going to sleep, where the notification
        // would be lost.
        std::lock_guard<std::mutex> lock(schedMutex_);
        wakePending_.store(true, std::memory_order_release);
        notified_.store(true, std::memory_order_release);
        eventPending_.store(true, std::memory_order_release);
        setYieldRequest(true);
    }
    schedCv_.notify_all();
}

void EeScheduler::requestStop() {
    {
        std::lock_guard<std::mutex> lock(schedMutex_);
        stop_.store(true, std::memory_order_release);
        notified_.store(true, std::memory_order_release);
        eventPending_.store(true, std::memory_order_release);
        setYieldRequest(true);
    }
    schedCv_.notify_all();
    // Taken only after the scheduler mutex is released.
    { std::lock_guard<std::mutex> lock(tickMutex_); }
    // A thread that tests for the stop under tickMutex_ has either seen it or is already asleep by
    // now, so this notification reaches it.
    tickCv_.notify_all();
}

void EeScheduler::setPaused(bool paused) {
    {
        std::lock_guard<std::mutex> lock(schedMutex_);
        // The exchange returns the previous state, so repeating a call with the same value raises
        // no flags. Pausing interrupts the running slice; resuming asks for the deadlines to be
        // set again.
        const bool was = paused_.exchange(paused, std::memory_order_acq_rel);
        if (paused && !was) {
            notified_.store(true, std::memory_order_release);
            eventPending_.store(true, std::memory_order_release);
            setYieldRequest(true);
        } else if (!paused && was) {
            resync_.store(true, std::memory_order_release);
        }
    }
    schedCv_.notify_all();
}

void EeScheduler::setSpeedFactor(double factor) {
    if (!(factor > 0.0)) factor = 1.0;  // also NaN
    // Zero, negative values and NaN have become 1.0 by now. Of the rest, 0.1 is raised to 0.25 and
    // 100 lowered to 16.
    factor = std::clamp(factor, 0.25, 16.0);
    const double old = speed_.exchange(factor, std::memory_order_acq_rel);
    if (old != factor) {
        std::lock_guard<std::mutex> lock(schedMutex_);
        resync_.store(true, std::memory_order_release);
    }
    schedCv_.notify_all();
}

void EeScheduler::setSafePointTask(std::function<void()> task) {
    std::function<void()> old;
    {
        std::lock_guard<std::mutex> lock(safePointMutex_);
        old.swap(safePointTask_);
        safePointTask_ = std::move(task);
    }
    // The old task (and whatever it captured) is released outside the lock.
}

// Runs a copy, so the task may itself call setSafePointTask without a deadlock, and its captures
// live until it returns. A task replaced during this call can still be running after
// setSafePointTask has returned.
void EeScheduler::runSafePointTask() {
    std::function<void()> task;
    {
        std::lock_guard<std::mutex> lock(safePointMutex_);
        task = safePointTask_;
    }
    if (task) task();
}

// Blocks the calling thread for as long as the pause lasts and returns false when the run is to
// stop. A wake during the pause runs the safe-point task, which is how states can be saved or
// loaded while paused.
bool EeScheduler::honourPause() {
    advanceTime(0);
    while (paused_.load(std::memory_order_acquire) && !stopSeen()) {
        // Cleared before the task runs, so a wake that arrives during the task causes another
        // round instead of being lost.
        if (wakePending_.exchange(false)) {
            runSafePointTask();
            // The task may have ended the pause or asked for the stop.
            if (!paused_.load(std::memory_order_acquire) || stopSeen()) break;
            continue;
        }
        std::unique_lock<std::mutex> lock(schedMutex_);
        schedCv_.wait(lock, [&] {
            return !paused_.load(std::memory_order_acquire) || wakePending_.load(std::memory_order_acquire) ||
                   stop_.load(std::memory_order_acquire) || runtime_.stopRequested();
        });
    }
    {
        // Guest time must not jump after a pause: deadlines restart from now.
        std::lock_guard<std::mutex> lock(schedMutex_);
        // A resync still requested by setPaused or setSpeedFactor is satisfied by the call below,
        // so the request is dropped.
        resync_.store(false, std::memory_order_release);
        resyncDeadlines();
    }
    return !stopSeen();
}

void EeScheduler::publishSnapshot(bool force) {
    const uint64_t tick = tick_.load(std::memory_order_acquire);
    // Without force, at most one snapshot is made per tick while the loop runs and no stop is set,
    // which keeps frequent callers cheap. Readers may therefore see a state from earlier in the
    // same tick.
    if (!force && snapshotPublished_ && tick == lastPublishedTick_ && loopRunning_.load(std::memory_order_acquire) &&
        !stop_.load(std::memory_order_acquire))
        return;
    lastPublishedTick_ = tick;
    snapshotPublished_ = true;

    EeSchedulerSnapshot s;
    s.generation = ++snapshotGeneration_;
    // eeCycle_ does not yet contain the cycles of the slice in progress, so they are added here.
    s.eeCycle = eeCycle_ + std::atomic_ref<uint32_t>(runtime_.sliceExecuted).load(std::memory_order_relaxed);
    s.sliceEnd = sliceEnd_;
    s.nextEvent = nextEventCycle_.load(std::memory_order_acquire);
    s.currentThread = current_ ? current_->id : 0;
    s.threads.reserve(threads_.size());
    for (const auto& [id, t] : threads_) {  // the map is ordered by id
        // Threads with negative ids stay out of the list, though currentThread above can still
        // name one.
        if (id < 0) continue;
        const R5900Context& ctx = t.currentContext();
        EeThreadSnapshot row{};
        row.id = id;
        row.pc = ctx.pc;
        row.ra = guestGpr32(ctx, r5900::kRegRa);
        row.sp = guestGpr32(ctx, r5900::kRegSp);
        row.gp = guestGpr32(ctx, r5900::kRegGp);
        row.entry = t.entry;
        row.stack = t.stack;
        row.stackSize = t.stackSize;
        row.threadGp = t.gp;
        row.initialPriority = t.initialPriority;
        row.currentPriority = t.currentPriority;
        row.status = static_cast<uint8_t>(t.status);
        row.waitKind = static_cast<uint8_t>(t.wait.kind);
        // waitId is filled in for semaphore and event flag waits; other kinds show in waitKind
        // alone.
        if (t.wait.kind == EeWaitKind::SEMA) {
            if (const int32_t* sid = std::get_if<int32_t>(&t.wait.target)) row.waitId = *sid;
        } else if (t.wait.kind == EeWaitKind::EVENT) {
            if (const auto* ev = std::get_if<EeEventWaitTarget>(&t.wait.target)) row.waitId = ev->eventFlagId;
        }
        row.suspendCount = t.suspendCount;
        row.wakeupCount = t.wakeupCount;
        row.invocationDepth = static_cast<uint32_t>(t.frames.size());
        s.threads.push_back(row);
    }
    for (const auto& [id, sema] : semaphores_)
        s.semaphores.push_back({id, sema.count, sema.maxCount, static_cast<uint32_t>(sema.waiters.size())});
    for (const auto& [id, ef] : eventFlags_)
        s.eventFlags.push_back({id, ef.bits, ef.initialBits, ef.attr, static_cast<uint32_t>(ef.waiters.size())});

    // The rows were built without this lock, so readers wait just for the swaps. The old vectors
    // end up in s, which is destroyed after the lock is released.
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    snapshot_.threads.swap(s.threads);
    snapshot_.semaphores.swap(s.semaphores);
    snapshot_.eventFlags.swap(s.eventFlags);
    snapshot_.generation = s.generation;
    snapshot_.eeCycle = s.eeCycle;
    snapshot_.sliceEnd = s.sliceEnd;
    snapshot_.nextEvent = s.nextEvent;
    snapshot_.currentThread = s.currentThread;
}

EeSchedulerSnapshot EeScheduler::copySnapshot() const {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    return snapshot_;
}
