// Guest time, timed events and the vertical blank.
//
// Guest code charges cycles as it runs; the scheduler folds them into the EE cycle
// count, advances the EE timers and the IOP in steps of at most the timer horizon, ends
// time slices and fires timed events. Every event carries an EE cycle and a steady-clock
// deadline and fires only when both are reached, so the guest never runs ahead of its
// vertical-blank rate times the speed factor (turbo ignores deadlines).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kernel/ee_scheduler.h"
#include "kernel/kernel_env.h"
#include "kernel/kernel_object_ids.h"
#include "runtime/function_tables.h"
#include "runtime/guest_memory_access.h"
#include "runtime/ps2_runtime.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

using ee_kernel_detail::signExtend32;

constexpr int64_t kNsPerSecond = 1000000000;
// Upper limit on the cycles that may stay pending before chargeCycles brings the timers and the
// IOP up to date.
constexpr uint64_t kMaxHorizon = 8192;
// Within this distance of a deadline waitUntilDeadline polls the clock instead of sleeping.
constexpr int64_t kSpinWindowNs = 2500000;
constexpr int64_t kPauseWindowNs = 250000;
// Sleeps aim this far ahead of the deadline. It is smaller than the spin window, so a punctual
// wake lands inside that window: 10 ms away means 8 ms asleep and the last 2 ms polled.
constexpr int64_t kSleepMarginNs = 2000000;
constexpr int64_t kOneDayMs = 86400000;
constexpr int64_t kVsyncEndWallNs = 500000;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool turboFromEnvironment() {
    return envOn(kernel_env::kTurbo) || envOn(kernel_env::kFastHeadless);
}

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Nanoseconds to whole milliseconds, rounded up, within 0..one day.
std::chrono::milliseconds roundUpMs(int64_t ns) {
    if (ns <= 0) return std::chrono::milliseconds(0);
    // Rounding up from quotient and remainder avoids the overflow that adding 999999 first would
    // cause near INT64_MAX.
    int64_t ms = ns / 1000000 + (ns % 1000000 != 0 ? 1 : 0);
    return std::chrono::milliseconds(std::min(ms, kOneDayMs));
}

// INT64_MAX serves as a deadline too far off to be reached; saturating keeps a sum from wrapping
// round to a time in the past.
int64_t saturatingAdd(int64_t a, int64_t b) {
    if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
    return a + b;
}

}  // namespace

int vsyncRateFromEnvironment() {
    const int fallback = static_cast<int>(kernel_env::kVsyncHz.fallback);
    const char* v = envRaw(kernel_env::kVsyncHz);
    if (!v || !*v) return fallback;
    errno = 0;
    char* end = nullptr;
    const long long hz = std::strtoll(v, &end, 10);
    // The whole string must be a positive decimal number: "60x", "0" and an overflowing value give
    // the fallback. A valid number outside the range is clamped instead, so 10 becomes 30 and 500
    // becomes 120.
    if (end == v || *end != '\0' || errno != 0 || hz <= 0) return fallback;
    return static_cast<int>(std::clamp<long long>(hz, 30, 120));
}

void EeScheduler::readTimingEnvironment() {
    const uint64_t rate = static_cast<uint64_t>(vsyncRateFromEnvironment());
    vsyncRate_.store(rate, std::memory_order_release);
    // Adding half the divisor rounds to the nearest cycle instead of down; with a clock of 100 and
    // a rate of 8 this gives 13, not 12.
    vsyncPeriod_ = (kEeClockHz + rate / 2) / rate;
    turbo_ = turboFromEnvironment();
}

void EeScheduler::setYieldRequest(bool on) {
    std::atomic_ref<uint32_t>(runtime_.sliceYieldRequest).store(on ? 1u : 0u, std::memory_order_release);
}

void EeScheduler::zeroBudget() { std::atomic_ref<uint32_t>(runtime_.sliceBudget).store(0, std::memory_order_release); }

// One vsync period of wall time at the current speed, at least 1 ns.
int64_t EeScheduler::wallPeriodNs() const {
    const double speed = speed_.load(std::memory_order_acquire);
    // The lower bound of 1 prevents a division by zero. At 60 Hz the period is 16666666 ns, and a
    // speed of 2 halves it to 8333333 ns.
    int64_t ns = kNsPerSecond / static_cast<int64_t>(std::max<uint64_t>(vsyncRate_.load(), 1));
    if (speed != 1.0 && speed > 0.0) ns = static_cast<int64_t>(static_cast<double>(ns) / speed);
    return std::max<int64_t>(ns, 1);
}

// Each deadline is computed from wallBase_ and the index, not by adding rounded periods, so
// rounding errors do not build up. At 60 Hz and speed 1 the third offset is exactly 50000000 ns,
// where three added periods would give 49999998.
int64_t EeScheduler::vsyncDeadline(uint64_t n) const {
    const double speed = speed_.load(std::memory_order_acquire);
    const uint64_t rate = std::max<uint64_t>(vsyncRate_.load(), 1);
    int64_t offset;
    if (speed != 1.0 && speed > 0.0) {
        const double d = static_cast<double>(n) * 1e9 / (static_cast<double>(rate) * speed);
        // Converting a double beyond the int64_t range is undefined, so the limit is checked just
        // below it.
        offset = d >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(d);
    } else {
        offset = static_cast<int64_t>(n * static_cast<uint64_t>(kNsPerSecond) / rate);
    }
    return std::max<int64_t>(saturatingAdd(wallBase_, std::max<int64_t>(offset, 0)), 0);
}

// ---------------------------------------------------------------------------------------
// charging and folding

void EeScheduler::foldExecutedCycles() {
    const uint32_t executed = runtime_.sliceExecuted;
    runtime_.sliceBudget = 0;
    runtime_.sliceExecuted = 0;
    eeCycle_ += executed;
    sliceClock_.pending += executed;
}

void EeScheduler::advanceTime(uint64_t extraCycles) {
    const uint64_t p = sliceClock_.pending;
    sliceClock_.pending = 0;
    sliceClock_.force = false;
    const uint64_t executed = runtime_.sliceExecuted;
    runtime_.sliceBudget = 0;
    runtime_.sliceExecuted = 0;
    // Pending cycles are already part of eeCycle_, so only the new ones are added to it, while the
    // timers and the IOP get both. With 300 pending and 50 executed, eeCycle_ grows by 50 and the
    // timers by 350.
    const uint64_t d = extraCycles + executed;
    if (d + p == 0) return;
    eeCycle_ += d;
    PS2Memory& memory = runtime_.memory();
    // Bits are ORed in because an earlier advance may have latched some that serviceEvents has not
    // raised yet.
    latchedTimerBits_ |= memory.advanceTimers(d + p);
    // advanceIop takes 32-bit steps; idle jumps are split by the caller, but stay safe.
    uint64_t iop = d + p;
    while (iop != 0) {
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(iop, 0xFFFFFFFFu));
        runtime_.advanceIop(step);
        iop -= step;
    }
    if (latchedTimerBits_ != 0) {
        eventPending_.store(true, std::memory_order_release);
        setYieldRequest(true);
    }
    const uint64_t next = memory.cyclesToNextTimerEvent();
    // The horizon ends at the next timer event. The minimum of 1 keeps it from being zero, which
    // chargeCycles would treat as always reached; with no timer event due, the upper limit
    // applies.
    sliceClock_.horizon = std::clamp<uint64_t>(next, 1, kMaxHorizon);
}

void EeScheduler::flushPending() {
    if (sliceClock_.pending != 0) advanceTime(0);
}

void EeScheduler::startNewSlice() {
    // Folding comes first, so that the new slice is measured from an eeCycle_ that includes what
    // has already run.
    foldExecutedCycles();
    sliceEnd_ = eeCycle_ + kSliceCycles;
    requeueToBack_ = false;
    runtime_.sliceBudget = 0;
}

// Returns true when the guest must go back to the scheduler, and false after granting a new
// budget. A charge of 0 counts as 1, so a loop that charges nothing still moves time forward.
bool EeScheduler::chargeCycles(uint32_t cycles) {
    const uint64_t c = static_cast<uint64_t>(std::max<uint32_t>(cycles, 1)) + runtime_.sliceExecuted;
    runtime_.sliceBudget = 0;
    runtime_.sliceExecuted = 0;
    eeCycle_ += c;
    sliceClock_.pending += c;
    if (sliceClock_.pending >= sliceClock_.horizon || sliceClock_.force) advanceTime(0);

    if (eventPending_.load(std::memory_order_acquire) || stop_.load(std::memory_order_acquire)) {
        // Flushing before the return lets the timers and the IOP catch up with eeCycle_ before the
        // scheduler acts.
        flushPending();
        setYieldRequest(true);
        runtime_.sliceBudget = 0;
        return true;
    }
    const uint64_t next = nextEventCycle_.load(std::memory_order_acquire);
    // A next cycle of 0 means that no event is scheduled. A reached event is only flagged here;
    // processDueEvents fires it once its deadline has passed too.
    if (next != 0 && eeCycle_ >= next) {
        flushPending();
        eventPending_.store(true, std::memory_order_release);
        setYieldRequest(true);
        runtime_.sliceBudget = 0;
        return true;
    }
    if (eeCycle_ >= sliceEnd_) {
        // The end of a slice matters only if a thread of equal or better priority is ready;
        // otherwise the current thread just gets another slice. The requeue itself is left to
        // serviceEvents.
        if (current_ && hasReadyThreadAtOrAbove(current_->currentPriority)) {
            flushPending();
            requeue_ = true;
            requeueToBack_ = true;
            runtime_.sliceBudget = 0;
            return true;
        }
        startNewSlice();
    }

    // The budget is the shortest distance to the horizon, the next event and the slice end. With a
    // horizon of 8192, 192 pending, an event 5000 cycles away and the slice end 6000 away, it is
    // min(8000, 5000, 6000) = 5000.
    uint64_t budget = sliceClock_.pending >= sliceClock_.horizon ? 0 : sliceClock_.horizon - sliceClock_.pending;
    if (next != 0) budget = std::min<uint64_t>(budget, next > eeCycle_ ? next - eeCycle_ : 0);
    budget = std::min<uint64_t>(budget, sliceEnd_ > eeCycle_ ? sliceEnd_ - eeCycle_ : 0);
    // These flags are read again because another thread may have set one since the test above.
    if (sliceClock_.force || eventPending_.load(std::memory_order_acquire) || stop_.load(std::memory_order_acquire))
        budget = 0;
    runtime_.sliceBudget = static_cast<uint32_t>(std::min<uint64_t>(budget, 0x7FFFFFFF));
    return false;
}

// With afterWrite false, time is brought up to the present first. With afterWrite true, the
// horizon may rest on old timer settings, so force makes the next chargeCycles advance and
// recompute it.
void EeScheduler::onTimerNotify(bool afterWrite) {
    if (!afterWrite) {
        advanceTime(0);
        return;
    }
    sliceClock_.force = true;
    runtime_.sliceBudget = 0;
}

// ---------------------------------------------------------------------------------------
// the event list

void EeScheduler::updateNextEvent() {
    const EeTimedEvent* best = nullptr;
    for (const EeTimedEvent& e : timedEvents_) {
        // Events on the same cycle are ordered by sequence, so the one scheduled first wins.
        if (!best || e.cycle < best->cycle || (e.cycle == best->cycle && e.sequence < best->sequence)) best = &e;
    }
    nextEventCycle_.store(best ? best->cycle : 0, std::memory_order_release);
}

void EeScheduler::scheduleEvent(uint64_t cycle, int64_t deadline, uint8_t kind, uint32_t payload, uint64_t value) {
    {
        std::lock_guard<std::mutex> lock(schedMutex_);
        EeTimedEvent e;
        e.cycle = cycle;
        e.deadline = deadline;
        e.kind = kind;
        e.payload = payload;
        e.value = value;
        e.sequence = ++eventSequence_;
        timedEvents_.push_back(e);
        updateNextEvent();
        // The running budget was worked out against the old next event, so it is dropped;
        // otherwise the guest could run past the new one.
        zeroBudget();
    }
    schedCv_.notify_one();
}

// A posted event has no cycle or deadline and is handled on the next serviceEvents. The queue and
// eventPending_ change under one lock, the same one serviceEvents holds when it recomputes that
// flag, so a post cannot be lost between the two.
void EeScheduler::postEvent(uint8_t kind, uint32_t payload, uint64_t value) {
    {
        std::lock_guard<std::mutex> lock(schedMutex_);
        postedEvents_.push_back(EePostedEvent{kind, payload, value});
        eventPending_.store(true, std::memory_order_release);
        setYieldRequest(true);
    }
    schedCv_.notify_all();
}

// Needs schedMutex_ held because of postedEvents_; the other flags are atomics.
bool EeScheduler::hostFlagSetLocked() const {
    return !postedEvents_.empty() || notified_.load(std::memory_order_acquire) ||
           wakePending_.load(std::memory_order_acquire) || paused_.load(std::memory_order_acquire) ||
           resync_.load(std::memory_order_acquire) || stop_.load(std::memory_order_acquire);
}

// Deadlines are rebuilt from the remaining guest distance at the current speed: an event 100 ms of
// guest time ahead gets now + 50 ms at speed 2. One whose cycle has passed gets a deadline of now,
// or 1 ns later when the speed is not 1.
void EeScheduler::resyncDeadlines() {
    const int64_t now = nowNs();
    const double speed = speed_.load(std::memory_order_acquire);
    for (EeTimedEvent& e : timedEvents_) {
        const uint64_t ahead = e.cycle > eeCycle_ ? e.cycle - eeCycle_ : 0;
        // ceil(ahead * 1e9 / clock) without overflowing for any 64-bit distance
        const long double exact = static_cast<long double>(ahead) * 1e9L / static_cast<long double>(kEeClockHz);
        long double ns = std::ceil(exact);
        if (speed != 1.0 && speed > 0.0) ns = std::max<long double>(ns / speed, 1.0L);
        const int64_t offset = ns >= 9.2e18L ? INT64_MAX : static_cast<int64_t>(ns);
        e.deadline = saturatingAdd(now, offset);
    }
    wallBase_ = now;
    // Index 0 makes the next scheduleAfterVsyncStart take a new anchor when turbo is off.
    vsyncIndex_ = 0;
}

// ---------------------------------------------------------------------------------------
// servicing

void EeScheduler::serviceEvents() {
    // Cycles still uncounted must be added first, or due events and timer bits would be judged
    // against an old time.
    if (runtime_.sliceExecuted != 0 || sliceClock_.pending != 0) advanceTime(0);
    processDueEvents();

    const uint32_t bits = latchedTimerBits_;
    // The bits are cleared before the interrupts are raised, so one latched meanwhile is kept for
    // the next call. Timer i raises cause 9 + i, so bit 2 gives 11.
    latchedTimerBits_ = 0;
    for (uint32_t i = 0; i < 4; ++i)
        if (bits & (1u << i)) raiseInterrupt(EeHandlerKind::INTC, 9 + i);

    std::deque<EePostedEvent> posted;
    {
        std::lock_guard<std::mutex> lock(schedMutex_);
        // Swapping the queue out keeps the lock short, and an event posted by a handler lands in
        // the emptied queue for the next call.
        posted.swap(postedEvents_);
        notified_.store(false, std::memory_order_release);
    }
    for (const EePostedEvent& p : posted) {
        EeTimedEvent e;
        e.kind = p.kind;
        e.payload = p.payload;
        e.value = p.value;
        handleTimedEvent(e);
    }

    {
        std::lock_guard<std::mutex> lock(schedMutex_);
        const uint64_t next = nextEventCycle_.load(std::memory_order_acquire);
        // The flag is worked out afresh, since handlers may have posted or scheduled more. A
        // scheduled event counts here as soon as its cycle is reached, even if its deadline is
        // still ahead.
        const bool pending = !postedEvents_.empty() || (next != 0 && eeCycle_ >= next) ||
                             paused_.load(std::memory_order_acquire) || stop_.load(std::memory_order_acquire);
        eventPending_.store(pending, std::memory_order_release);
        setYieldRequest(pending);
    }

    if (requeue_) {
        if (current_) {
            makeReady(*current_, !requeueToBack_);
            clearCurrent();
        }
        // The request is dropped even when no thread is current, so that it cannot hit a thread
        // that runs later.
        requeue_ = requeueToBack_ = false;
    }
}

void EeScheduler::processDueEvents() {
    std::unique_lock<std::mutex> lock(schedMutex_);
    for (;;) {
        // Each pass may fire a vertical blank that schedules the next one; a stop must
        // end the catch-up whatever the clocks say (turbo never waits on a deadline).
        if (timedEvents_.empty() || stopSeen()) return;
        bool any = false;
        int64_t earliest = INT64_MAX;
        for (const EeTimedEvent& e : timedEvents_) {
            if (e.cycle <= eeCycle_) {
                any = true;
                earliest = std::min(earliest, e.deadline);
            }
        }
        if (!any) return;
        // Here the guest is held to wall time: its cycle has been reached but the deadline has
        // not. If a host flag ends the wait, the events stay in the list for a later call.
        if (!turbo_ && nowNs() < earliest) {
            if (waitUntilDeadline(lock, earliest)) {
                updateNextEvent();
                return;
            }
        }
        const int64_t fired = nowNs();
        std::vector<EeTimedEvent> due;
        for (auto it = timedEvents_.begin(); it != timedEvents_.end();) {
            // The list is scanned anew because the wait may have released the lock. An event on a
            // reached cycle whose deadline is still ahead stays for the next pass.
            if (it->cycle <= eeCycle_ && (turbo_ || it->deadline <= fired)) {
                due.push_back(*it);
                it = timedEvents_.erase(it);
            } else {
                ++it;
            }
        }
        updateNextEvent();
        // The lock must be free before events are handled, as scheduleEvent takes the same
        // non-recursive mutex.
        lock.unlock();

        // Kind and payload rank before sequence, so events of different kinds on one cycle fire in
        // the same order however they were scheduled.
        std::sort(due.begin(), due.end(), [](const EeTimedEvent& a, const EeTimedEvent& b) {
            if (a.cycle != b.cycle) return a.cycle < b.cycle;
            if (a.kind != b.kind) return a.kind < b.kind;
            if (a.payload != b.payload) return a.payload < b.payload;
            return a.sequence < b.sequence;
        });
        for (const EeTimedEvent& e : due) {
            if (e.kind == kEventVsyncStart) scheduleAfterVsyncStart(e, nowNs());
            handleTimedEvent(e);
        }
        lock.lock();
    }
}

void EeScheduler::scheduleAfterVsyncStart(const EeTimedEvent& start, int64_t now) {
    const double speed = speed_.load(std::memory_order_acquire);
    int64_t endMargin = kVsyncEndWallNs;
    if (speed != 1.0 && speed > 0.0)
        endMargin = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(kVsyncEndWallNs) / speed));
    // The margin is 0.5 ms at speed 1 and 0.25 ms at speed 2, and the deadline is never earlier
    // than now. The tick is read before handleVsyncStart raises it, so the + 1 gives the number of
    // this blank.
    scheduleEvent(start.cycle + kVsyncEndDelay, std::max(saturatingAdd(start.deadline, endMargin), now),
                  kEventVsyncEnd, 0, tick_.load() + 1);

    int64_t deadline;
    // A start at most one period late stays on the existing grid. At 60 Hz and speed 1, one that
    // is 10 ms late keeps its anchor, while one 20 ms late moves the anchor to now and puts the
    // next deadline 16666666 ns later.
    if (turbo_ || (vsyncIndex_ != 0 && now <= saturatingAdd(start.deadline, wallPeriodNs()))) {
        ++vsyncIndex_;
        deadline = vsyncDeadline(vsyncIndex_);
    } else {
        // More than a period behind (or just re-synced): re-anchor instead of catching up.
        wallBase_ = now;
        vsyncIndex_ = 1;
        deadline = vsyncDeadline(1);
    }
    // The next cycle counts from the event's own cycle, not from eeCycle_, so blanks stay exactly
    // vsyncPeriod_ apart in guest time even when one fires late.
    scheduleEvent(start.cycle + vsyncPeriod_, deadline, kEventVsyncStart);
}

void EeScheduler::handleTimedEvent(const EeTimedEvent& event) {
    switch (event.kind) {
    case kEventStop: requestStop(); break;
    case kEventVsyncStart: handleVsyncStart(); break;
    case kEventVsyncEnd: raiseInterrupt(EeHandlerKind::INTC, 3); break;
    case kEventExternalWake:
        wakeExternalWaiters(static_cast<int32_t>(event.payload), event.value, 0);
        break;
    case kEventAlarm: fireAlarm(static_cast<int32_t>(event.payload)); break;
    default: break;
    }
}

void EeScheduler::handleVsyncStart() {
    const uint64_t n = tick_.fetch_add(1, std::memory_order_acq_rel) + 1;
    GSPrivRegs& gs = runtime_.memory().gsRegisters();
    gs[GSPrivRegs::VBLANK_COUNT].store(n, std::memory_order_release);
    // Bit 0x2000 follows the parity of the count: blank 1 sets it, blank 2 clears it.
    if (n & 1) gs.orCsr(0x2000);
    else gs.andCsr(~uint64_t{0x2000});

    // The flag words may be in RDRAM or the scratchpad: the same length-checked
    // translation that SetVSyncFlag checked them with.
    if (rdram_ && vsyncFlagAddress_ != 0) {
        if (uint8_t* p = guestToHostPointer(rdram_, vsyncFlagAddress_, 4)) {
            const uint32_t one = 1;
            std::memcpy(p, &one, 4);
        }
    }
    if (rdram_ && vsyncCounterAddress_ != 0) {
        if (uint8_t* p = guestToHostPointer(rdram_, vsyncCounterAddress_, 8)) std::memcpy(p, &n, 8);
    }
    // A registration lasts for one blank; the guest has to call for it again to be told of the
    // next.
    vsyncFlagAddress_ = vsyncCounterAddress_ = 0;

    wakeVSyncWaiters(n);

    { std::lock_guard<std::mutex> lock(tickMutex_); }
    tickCv_.notify_all();

    // A callback address with no recompiled function is skipped, and the interrupt below is still
    // raised.
    if (vsyncCallback_.function != 0 && tryLookupRecompiledFunction(runtime_, vsyncCallback_.function)) {
        EeInvocationFrame frame;
        frame.kind = kFrameVsyncCallback;
        frame.context = makeKernelDefaultContext();
        frame.context.pc = vsyncCallback_.function;
        frame.context.gpr[r5900::kRegA0].lo = signExtend32(static_cast<uint32_t>(n));
        frame.context.gpr[r5900::kRegGp].lo = signExtend32(vsyncCallback_.gp);
        queueInterruptInvocation(std::move(frame));
    }

    raiseInterrupt(EeHandlerKind::INTC, 2);
}

void EeScheduler::setVSyncFlagAddresses(uint32_t flagAddress, uint32_t counterAddress) {
    vsyncFlagAddress_ = flagAddress;
    vsyncCounterAddress_ = counterAddress;
    if (!rdram_) return;
    if (flagAddress != 0) {
        // Both words start at zero, so the guest can tell when handleVsyncStart has written the 1
        // and the count.
        if (uint8_t* p = guestToHostPointer(rdram_, flagAddress, 4)) std::memset(p, 0, 4);
    }
    if (counterAddress != 0) {
        if (uint8_t* p = guestToHostPointer(rdram_, counterAddress, 8)) std::memset(p, 0, 8);
    }
}

// The old function is returned so that a caller can put it back. Setting 0 turns the callback off.
uint32_t EeScheduler::setVSyncCallback(uint32_t function, uint32_t gp) {
    const uint32_t previous = vsyncCallback_.function;
    vsyncCallback_.function = function;
    vsyncCallback_.gp = gp;
    vsyncCallback_.sp = 0;
    return previous;
}

void EeScheduler::wakeVSyncWaiters(uint64_t count) {
    std::vector<int32_t> ids;
    for (const auto& [id, t] : threads_) {
        if ((t.status == EeThreadStatus::WAIT || t.status == EeThreadStatus::WAITSUSP) &&
            t.wait.kind == EeWaitKind::VSYNC) {
            const auto* target = std::get_if<EeVsyncWaitTarget>(&t.wait.target);
            // The ids are collected first because completing a wait changes the threads being
            // looked at. A target of 5 is met at count 6, not at 5.
            if (target && target->targetCount < count) ids.push_back(id);
        }
    }
    // Sorting makes the wake order depend on the ids and not on the order of the map.
    std::sort(ids.begin(), ids.end());
    for (int32_t id : ids) {
        EeThread* t = findThread(id);
        if (!t) continue;
        const auto* target = std::get_if<EeVsyncWaitTarget>(&t->wait.target);
        int32_t result = target ? target->result : -1;
        // A negative stored result asks for the parity of the previous count instead: count 6
        // gives 1, count 7 gives 0.
        if (result < 0) result = static_cast<int32_t>((count - 1) & 1);
        completeWait(*t, result, false);
    }
    publishSnapshot(true);
}

void EeScheduler::wakeExternalWaiters(int32_t key, uint64_t value, int32_t result) {
    std::vector<int32_t> ids;
    for (const auto& [id, t] : threads_) {
        if ((t.status == EeThreadStatus::WAIT || t.status == EeThreadStatus::WAITSUSP) &&
            (t.wait.kind == EeWaitKind::EXTERNAL || t.wait.kind == EeWaitKind::MPEG)) {
            const auto* target = std::get_if<EeExternalWaitTarget>(&t.wait.target);
            // Key and value must both match, so a wake carrying another value for the same key
            // leaves the thread waiting.
            if (target && target->key == key && target->value == value) ids.push_back(id);
        }
    }
    std::sort(ids.begin(), ids.end());
    for (int32_t id : ids)
        if (EeThread* t = findThread(id)) completeWait(*t, result, false);
    publishSnapshot(false);
}

void EeScheduler::fireAlarm(int32_t alarmId) {
    auto it = alarms_.find(alarmId);
    // The event may outlast its alarm; if the id is no longer in the table, nothing happens.
    if (it == alarms_.end()) return;
    const EeAlarm alarm = it->second;
    alarms_.erase(it);  // alarms fire once
    EeInvocationFrame frame;
    frame.kind = kFrameAlarmHandler;
    frame.context = makeKernelDefaultContext();
    frame.context.pc = alarm.handler;
    frame.context.gpr[r5900::kRegA0].lo = signExtend32(static_cast<uint32_t>(alarm.id));
    frame.context.gpr[r5900::kRegA1].lo = alarm.time;
    frame.context.gpr[r5900::kRegA2].lo = signExtend32(alarm.argument);
    frame.context.gpr[r5900::kRegGp].lo = signExtend32(alarm.gp);
    queueInterruptInvocation(std::move(frame));
}

// ---------------------------------------------------------------------------------------
// waiting

bool EeScheduler::waitUntilDeadline(std::unique_lock<std::mutex>& lock, int64_t deadline) {
    for (;;) {
        if (hostFlagSetLocked()) return true;
        int64_t now = nowNs();
        if (now >= deadline) return false;
        if (deadline - now <= kSpinWindowNs) {
            // The mutex is released while polling so that other threads can post. The queue cannot
            // be read without it, so the loop watches the atomics, and a post made meanwhile is
            // found by the check after relocking.
            lock.unlock();
            if (notified_.load(std::memory_order_acquire)) {
                lock.lock();
                return true;
            }
            while (!wakePending_.load(std::memory_order_acquire) && !paused_.load(std::memory_order_acquire) &&
                   !resync_.load(std::memory_order_acquire) && !stop_.load(std::memory_order_acquire) &&
                   now < deadline) {
                if (notified_.load(std::memory_order_acquire)) {
                    lock.lock();
                    return true;
                }
                // The last 0.25 ms is spent without giving up the processor, since a yield could
                // return too late.
                if (deadline - now <= kPauseWindowNs) cpuRelax();
                else std::this_thread::yield();
                now = nowNs();
            }
            lock.lock();
            return hostFlagSetLocked() || now < deadline;
        }
        const auto sleepFor = roundUpMs(deadline - now - kSleepMarginNs);
        // A timeout is not the end of the wait: the loop reads the clock again and then polls, or
        // sleeps once more if the one-day limit cut the sleep short.
        if (schedCv_.wait_for(lock, sleepFor, [&] { return hostFlagSetLocked(); })) return true;
    }
}

void EeScheduler::waitForWork() {
    std::unique_lock<std::mutex> lock(schedMutex_);
    if (!postedEvents_.empty() || wakePending_ || paused_ || resync_ || stop_) return;

    const uint64_t timer = runtime_.memory().cyclesToNextTimerEvent();
    const bool haveTimer = timer != ~uint64_t{0};
    // With no event and no running timer there is no guest time to jump to, so only the host can
    // end this sleep.
    if (timedEvents_.empty() && !haveTimer) {
        schedCv_.wait(lock, [&] {
            return !postedEvents_.empty() || wakePending_ || paused_ || resync_ || stop_;
        });
        return;
    }

    uint64_t target = 0;
    int64_t deadline = INT64_MAX;
    if (!timedEvents_.empty()) {
        const EeTimedEvent* best = &timedEvents_.front();
        for (const EeTimedEvent& e : timedEvents_)
            if (e.cycle < best->cycle || (e.cycle == best->cycle && e.sequence < best->sequence)) best = &e;
        target = best->cycle;
        deadline = best->deadline;
    }
    if (haveTimer) {
        if (turbo_) {
            // Turbo ignores deadlines, so the nearer cycle wins.
            if (timedEvents_.empty() || eeCycle_ + timer < target) target = eeCycle_ + timer;
        } else {
            const long double exact = static_cast<long double>(timer) * 1e9L / static_cast<long double>(kEeClockHz);
            long double ns = std::ceil(exact);
            const double speed = speed_.load(std::memory_order_acquire);
            if (speed != 1.0 && speed > 0.0) ns = ns / speed;
            ns = std::max<long double>(ns, 1.0L);
            // A timer has no stored deadline, so one is derived from its distance in cycles and
            // compared with that of the first event; the earlier one decides how far to jump.
            const int64_t timerDeadline = saturatingAdd(nowNs(), ns >= 9.2e18L ? INT64_MAX : static_cast<int64_t>(ns));
            if (timerDeadline < deadline) {
                deadline = timerDeadline;
                target = eeCycle_ + timer;
            }
        }
    }

    if (turbo_) {
        if (!postedEvents_.empty() || wakePending_ || paused_ || resync_ || stop_) return;
    } else if (waitUntilDeadline(lock, deadline)) {
        return;
    }
    lock.unlock();

    // The idle cycles are made up in one jump, split so that each request fits in 32 bits. The
    // stop test lets a long jump end early.
    while (eeCycle_ < target && !stopSeen()) {
        advanceTime(std::min<uint64_t>(target - eeCycle_, 0xFFFFFFFFu));
    }
    // Reaching the target fires nothing by itself; the flag sends control to serviceEvents, which
    // does.
    eventPending_.store(true, std::memory_order_release);
    setYieldRequest(true);
}

bool EeScheduler::waitForVsyncChange(uint64_t seenTick, int64_t milliseconds) {
    std::unique_lock<std::mutex> lock(tickMutex_);
    const int64_t now = nowNs();
    int64_t deadline = now;
    // Zero or negative milliseconds leave the deadline at now, which turns the call into a plain
    // check. The limit is tested before multiplying, as the product could overflow.
    if (milliseconds > 0)
        deadline = milliseconds > INT64_MAX / 1000000 ? INT64_MAX : saturatingAdd(now, milliseconds * 1000000);
    auto done = [&] {
        return tick_.load(std::memory_order_acquire) != seenTick || stop_.load(std::memory_order_acquire) ||
               loopFinished_.load(std::memory_order_acquire);
    };
    while (!done()) {
        const int64_t remaining = deadline - nowNs();
        if (remaining <= 0) break;
        tickCv_.wait_for(lock, roundUpMs(remaining), done);
    }
    // The tick is compared again because a stop, a finished loop or a timeout also ends the wait,
    // and those alone must return false.
    return tick_.load(std::memory_order_acquire) != seenTick;
}
