#pragma once
// EeScheduler: the guest EE kernel's thread scheduler and object store.
//
// One host thread (the game thread) runs every guest EE thread, interrupt handler,
// alarm handler, callback and nested guest call. Guest threads are not host threads:
// each has its own R5900Context, and a kernel operation that must stop the running
// thread (block, end, enter a nested call, preempt) throws EeDispatcherTransfer, which
// unwinds the host stack to the dispatch loop. Nothing else is saved at a switch: the
// context already lives in the thread record with pc at the resume point.
//
// Guest time is a 64-bit count of EE cycles paced to the wall clock through timed
// events: an event fires only when both its cycle and its steady-clock deadline are
// reached, and a guest that falls more than one vsync period behind re-anchors.
//
// Lock order: the scheduler mutex is never held while the tick mutex is taken; the
// safe-point and snapshot mutexes are leaves held only for copying; no lock is held
// while the safe-point task runs.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "runtime/ee_guest_kernel.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

// Thrown from anywhere in guest execution to return control to the dispatch loop;
// every stub and helper lets it pass. Caught by reference in the dispatch loop only.
struct EeDispatcherTransfer {};

enum class EeThreadStatus : uint8_t { RUN = 0, READY = 1, WAIT = 2, WAITSUSP = 3, SUSPEND = 4, DORMANT = 5 };
enum class EeWaitKind : uint8_t { NONE = 0, SLEEP = 1, SEMA = 2, EVENT = 3, VSYNC = 4, EXTERNAL = 5, MPEG = 6 };
enum class EeHandlerKind : uint8_t { INTC = 0, DMAC = 1 };

// Work a thread finishes when it is next dispatched after a wait: kind 1 sets pc to
// values[0]; kind 2 continues a CD stream read with the four values.
struct EeResumeRecord {
    uint8_t kind = 0;  // 0 none, 1 set pc, 2 CD-stream read
    uint32_t values[4] = {0, 0, 0, 0};
};

using EeContinuation = std::function<void(R5900Context& ctx)>;

struct EeEventWaitTarget {
    int32_t eventFlagId = 0;
    uint32_t pattern = 0;
    uint32_t mode = 0;
    uint32_t resultAddress = 0;
};
struct EeVsyncWaitTarget {
    uint64_t targetCount = 0;
    int32_t result = 0;  // negative: the parity of the previous vertical blank
};
struct EeExternalWaitTarget {
    int32_t key = 0;
    uint64_t value = 0;
};
// Nothing, a semaphore id, or one of the records above.
using EeWaitTarget = std::variant<std::monostate, int32_t, EeEventWaitTarget, EeVsyncWaitTarget, EeExternalWaitTarget>;

struct EeWaitRequest {
    EeWaitKind kind = EeWaitKind::NONE;
    EeWaitTarget target;
    EeContinuation continuation;
    EeResumeRecord resume;
};

struct EeThread {
    int32_t id = 0;  // 1 boot thread, 2..255 created, negative interrupt pseudo-threads
    R5900Context context{};
    uint32_t entry = 0;
    uint32_t stack = 0;
    int32_t stackSize = 0;
    uint32_t gp = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
    uint32_t startArgument = 0;
    int32_t initialPriority = 0;
    int32_t currentPriority = 0;
    EeThreadStatus status = EeThreadStatus::DORMANT;
    int32_t suspendCount = 0;
    int32_t wakeupCount = 0;
    bool ownsStack = false;
    uint32_t reserved = 0;
    EeWaitRequest wait;
    EeContinuation pendingContinuation;
    EeResumeRecord pendingResume;
    std::vector<EeInvocationFrame> frames;  // innermost last

    // The innermost frame's context, or the base context without frames.
    R5900Context& currentContext() { return frames.empty() ? context : frames.back().context; }
    const R5900Context& currentContext() const { return frames.empty() ? context : frames.back().context; }
};

struct EeSemaphore {
    int32_t id = 0;
    int32_t count = 0;
    int32_t maxCount = 0;  // 0 = no maximum
    int32_t initialCount = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
    std::deque<int32_t> waiters;
};

struct EeEventFlag {
    int32_t id = 0;
    uint32_t attr = 0;
    uint32_t option = 0;
    uint32_t initialBits = 0;
    uint32_t bits = 0;
    std::deque<int32_t> waiters;
};

struct EeAlarm {
    int32_t id = 0;
    uint16_t time = 0;  // units of 64 microseconds
    uint32_t handler = 0;
    uint32_t argument = 0;
    uint32_t gp = 0;
    uint32_t sp = 0;  // recorded, not used
};

enum EeTimedEventKind : uint8_t {
    kEventStop = 0,
    kEventVsyncStart = 1,
    kEventVsyncEnd = 2,
    kEventExternalWake = 4,
    kEventAlarm = 5,
};

struct EeTimedEvent {
    uint64_t cycle = 0;
    int64_t deadline = 0;  // steady-clock nanoseconds
    uint8_t kind = 0;
    uint32_t payload = 0;
    uint64_t value = 0;
    uint64_t sequence = 0;
};

struct EePostedEvent {
    uint8_t kind = 0;
    uint32_t payload = 0;
    uint64_t value = 0;
};

struct EeHandlerRecord {
    int32_t id = 0;
    int32_t cause = 0;
    uint32_t function = 0;
    uint32_t argument = 0;  // passed in a1
    uint32_t gp = 0;
    uint32_t sp = 0;  // recorded, not used for the call
    bool enabled = true;
    int32_t order = 0;  // lower runs first
};

// Charged-but-not-yet-applied cycles: the timers and the IOP advance in steps of at
// most the timer horizon, not at every charge.
struct EeSliceClock {
    uint64_t pending = 0;
    uint64_t horizon = 8192;  // 1..8192
    bool force = false;
};

// What CreateThread hands the scheduler.
struct EeThreadParams {
    uint32_t attr = 0;
    uint32_t entry = 0;
    uint32_t stack = 0;
    int32_t stackSize = 0;
    uint32_t gp = 0;
    int32_t initialPriority = 0;
    uint32_t option = 0;
};

struct EeThreadSnapshot {
    int32_t id;
    uint32_t pc, ra, sp, gp;
    uint32_t entry;
    uint32_t stack;
    int32_t stackSize;
    uint32_t threadGp;
    int32_t initialPriority;
    int32_t currentPriority;
    uint8_t status;
    uint8_t waitKind;
    uint8_t zero[2];
    int32_t waitId;
    int32_t suspendCount;
    int32_t wakeupCount;
    uint32_t invocationDepth;
};
static_assert(sizeof(EeThreadSnapshot) == 64, "EeThreadSnapshot is a 64-byte row");

struct EeSemaphoreSnapshot {
    int32_t id;
    int32_t count;
    int32_t maxCount;
    uint32_t waitingThreads;
};

struct EeEventFlagSnapshot {
    int32_t id;
    uint32_t bits;
    uint32_t initialBits;
    uint32_t attr;
    uint32_t waitingThreads;
};

struct EeSchedulerSnapshot {
    uint64_t generation = 0;
    uint64_t eeCycle = 0;
    uint64_t sliceEnd = 0;
    uint64_t nextEvent = 0;  // 0 = none
    int32_t currentThread = 0;
    std::vector<EeThreadSnapshot> threads;  // ids >= 0, sorted by id
    std::vector<EeSemaphoreSnapshot> semaphores;
    std::vector<EeEventFlagSnapshot> eventFlags;
};

// The CD stream read that a kind-2 resume record continues (provided by the disc
// layer; without one the record is dropped, and the first drop is reported).
using EeCdStreamRead = void (*)(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, const uint32_t values[4]);

// LUMBREL_VSYNC_HZ: unset, empty, malformed or not above 0 gives 60; else 30..120.
int vsyncRateFromEnvironment();

// Microseconds spent in guest calls of the dispatch loop while LUMBREL_PROFILE is on.
std::atomic<uint64_t>& eeGuestTimeCounterMicros();

class EeScheduler final : public EeGuestKernel {
public:
    static constexpr uint64_t kEeClockHz = 294912000ull;
    // 64 microseconds of guest time, taken up to a whole cycle: the unit of an alarm.
    static constexpr uint64_t kCyclesPerAlarmUnit = 18875;
    static constexpr uint64_t kSliceCycles = 0x10000;
    static constexpr uint64_t kVsyncEndDelay = 0x24000;
    static constexpr uint32_t kDispatchCharge = 8;
    static constexpr int kPriorityCount = 128;

    explicit EeScheduler(PS2Runtime& runtime);
    ~EeScheduler() override;
    EeScheduler(const EeScheduler&) = delete;
    EeScheduler& operator=(const EeScheduler&) = delete;

    // start with the runtime's RDRAM and boot context, then the dispatch loop. False
    // when there is no guest memory to run in.
    bool run();

    // --- threads, ready queues and the dispatch loop (kernel/ee_scheduler.cpp) ---------
    void start(uint8_t* rdram, const R5900Context& bootContext);
    void runDispatchLoop();
    void ensureRunning(uint8_t* rdram, R5900Context& callerContext);
    EeThread* popReadyThread();
    void makeReady(EeThread& thread, bool toFront);
    void removeFromReadyQueue(EeThread& thread);
    [[noreturn]] void blockCurrentThread(EeWaitRequest request);
    [[noreturn]] void exitCurrentThread(bool deleteThread);
    void makeDormant(EeThread& thread);
    void cancelWait(EeThread& thread);
    void completeWait(EeThread& thread, int32_t result, bool fromInterrupt);
    void preemptIfNeeded(bool fromInterrupt);
    void notePreemption(EeThread& thread, bool fromInterrupt);
    bool hasReadyThreadAtOrAbove(int32_t priority) const;
    EeThread* findThread(int32_t id);
    EeThread* currentThread() { return current_; }
    bool hasCurrentThread() const override { return current_ != nullptr; }
    int32_t currentThreadId() const override { return current_ ? current_->id : 0; }
    // The current thread's current context, null without one.
    R5900Context* currentGuestContext() const { return current_ ? &current_->currentContext() : nullptr; }
    bool isInGuestCall() const { return inGuestCall_.load(std::memory_order_acquire); }
    void mirrorBootContext();
    void mirrorGuestRegisters();
    void setCdStreamReader(EeCdStreamRead reader) { cdStreamRead_ = reader; }

    // Table access for the kernel-object and thread operations.
    std::map<int32_t, EeThread>& threads() { return threads_; }
    const std::array<std::deque<int32_t>, kPriorityCount>& readyQueues() const { return readyQueues_; }
    std::map<int32_t, EeSemaphore>& semaphores() { return semaphores_; }
    std::map<int32_t, EeEventFlag>& eventFlags() { return eventFlags_; }
    std::map<int32_t, EeAlarm>& alarms() { return alarms_; }
    int32_t& threadIdCounter() { return nextThreadId_; }
    int32_t& semaphoreIdCounter() { return nextSemaphoreId_; }
    int32_t& eventFlagIdCounter() { return nextEventFlagId_; }
    int32_t& alarmIdCounter() { return nextAlarmId_; }
    uint32_t& rotateLogCounter() { return rotateLogCounter_; }
    uint8_t* rdram() const { return rdram_; }
    bool started() const { return started_; }
    bool dispatchLoopRunning() const { return loopRunning_.load(std::memory_order_acquire); }
    bool requeueRequested() const { return requeue_; }
    bool interruptFrameRunning() const { return interruptFrameRunning_; }

    // --- guest time and the vertical blank (kernel/guest_time.cpp) ---------------------
    // True: the running guest code must return to the dispatch loop.
    bool chargeCycles(uint32_t cycles);
    void advanceTime(uint64_t extraCycles);
    void foldExecutedCycles();
    void startNewSlice();
    void serviceEvents();
    void processDueEvents();
    void handleTimedEvent(const EeTimedEvent& event);
    void scheduleEvent(uint64_t cycle, int64_t deadline, uint8_t kind, uint32_t payload = 0, uint64_t value = 0);
    void resyncDeadlines();  // scheduler mutex held
    int64_t vsyncDeadline(uint64_t n) const;
    // Host threads read the rate (pacing, the frame upload) while start and restore set it.
    int vsyncRate() const { return static_cast<int>(vsyncRate_.load(std::memory_order_acquire)); }
    uint64_t vsyncPeriod() const { return vsyncPeriod_; }
    uint64_t vsyncCount() const override { return tick_.load(std::memory_order_acquire); }
    void waitForWork();
    // True when a host flag ended the wait, false when the deadline passed.
    bool waitUntilDeadline(std::unique_lock<std::mutex>& lock, int64_t deadline);
    // Host side: true when the tick moved away from `seenTick` within `milliseconds`.
    bool waitForVsyncChange(uint64_t seenTick, int64_t milliseconds);
    void onTimerNotify(bool afterWrite);
    void setVSyncFlagAddresses(uint32_t flagAddress, uint32_t counterAddress);
    uint32_t setVSyncCallback(uint32_t function, uint32_t gp);
    void wakeVSyncWaiters(uint64_t count);
    void wakeExternalWaiters(int32_t key, uint64_t value, int32_t result);
    // A timed alarm event: the alarm, when it still exists, fires once as a queued frame.
    void fireAlarm(int32_t alarmId);
    uint64_t eeCycle() const { return eeCycle_; }
    uint64_t sliceEnd() const { return sliceEnd_; }
    uint64_t nextEventCycle() const { return nextEventCycle_.load(std::memory_order_acquire); }
    bool turbo() const { return turbo_; }
    bool eventPending() const { return eventPending_.load(std::memory_order_acquire); }
    std::mutex& schedulerMutex() { return schedMutex_; }
    std::vector<EeTimedEvent>& timedEventsLocked() { return timedEvents_; }
    std::deque<EePostedEvent>& postedEventsLocked() { return postedEvents_; }
    void updateNextEvent();  // scheduler mutex held
    // Hands an event to the game thread's next service.
    void postEvent(uint8_t kind, uint32_t payload, uint64_t value);
    const EeSliceClock& sliceClock() const { return sliceClock_; }

    // --- interrupt delivery and handlers (kernel/interrupts.cpp) ------------------------
    // The id, or 0xFFFFFFFF when no id is free.
    uint32_t addHandler(EeHandlerKind kind, int32_t cause, uint32_t function, bool append, uint32_t argument,
                        uint32_t gp, uint32_t sp);
    int32_t removeHandler(EeHandlerKind kind, int32_t cause, int32_t id);
    int32_t setHandlerEnabled(EeHandlerKind kind, int32_t id, bool enabled);
    int32_t setInterruptEnabled(EeHandlerKind kind, uint32_t cause, bool enabled);
    // INTC status is set whatever the masks say; delivery is queued, never immediate.
    void raiseInterrupt(EeHandlerKind kind, uint32_t cause);
    EeThread& interruptThread();
    std::unordered_map<int32_t, EeHandlerRecord>& handlers(EeHandlerKind kind) { return handlerTable(kind).records; }
    uint32_t interruptMask(EeHandlerKind kind) const { return handlerTable(kind).enableMask; }

    // --- nested guest invocations (kernel/nested_invocations.cpp) -----------------------
    [[noreturn]] void enterInvocation(EeInvocationFrame frame) override;
    [[noreturn]] void enterInvocationChain(std::vector<EeInvocationFrame> frames);
    void queueInterruptInvocation(EeInvocationFrame frame) override;
    uint32_t acquireInvocationStack() override;
    bool hasFrameOfKind(uint8_t kind, uint64_t tag) const;
    [[noreturn]] void waitVSync(uint64_t targetCount, int32_t result, EeContinuation continuation);
    [[noreturn]] void waitVSyncForCdStream(uint64_t targetCount, int32_t result, const uint32_t values[4]) override;
    [[noreturn]] void waitExternal(EeWaitKind kind, int32_t key, uint64_t value, EeContinuation continuation);
    bool isQuiescent() const;
    const std::deque<EeInvocationFrame>& pendingInterrupts() const { return pendingInterrupts_; }
    size_t invocationStackCacheSize() const { return stackCache_.size(); }

    // --- host-side control and snapshot (kernel/scheduler_control.cpp) -----------------
    void wake();
    void requestStop();
    bool stopRequested() const { return stop_.load(std::memory_order_acquire); }
    void setPaused(bool paused);
    bool paused() const { return paused_.load(std::memory_order_acquire); }
    void setSpeedFactor(double factor);
    double speedFactor() const { return speed_.load(std::memory_order_acquire); }
    void setSafePointTask(std::function<void()> task);
    void publishSnapshot(bool force);
    EeSchedulerSnapshot copySnapshot() const;
    bool resyncPending() const { return resync_.load(std::memory_order_acquire); }

    // --- semaphores, event flags and alarms (kernel/semaphores.cpp, kernel/event_flags.cpp,
    // kernel/alarms.cpp) -----------------------------------------------------------------
    // Results are the kernel's codes (negative on failure). `fromInterrupt` is handed to
    // completeWait for every thread released, so an i-call never switches threads.
    int32_t createSemaphore(int32_t initialCount, int32_t maxCount, uint32_t attr, uint32_t option);
    int32_t deleteSemaphore(int32_t id, bool fromInterrupt);
    int32_t signalSemaphore(int32_t id, bool fromInterrupt) override;
    // Writes v0 of the current context itself, or blocks (never returns then).
    void waitSemaphore(int32_t id);
    int32_t pollSemaphore(int32_t id);
    EeSemaphore* findSemaphore(int32_t id);
    int32_t createEventFlag(uint32_t initialBits, uint32_t attr, uint32_t option);
    int32_t deleteEventFlag(int32_t id, bool fromInterrupt);
    int32_t setEventFlag(int32_t id, uint32_t bits, bool fromInterrupt);
    int32_t clearEventFlag(int32_t id, uint32_t mask);
    // Writes v0 (and the result word) itself, or blocks.
    void waitEventFlag(int32_t id, uint32_t pattern, uint32_t mode, uint32_t resultAddress);
    int32_t pollEventFlag(int32_t id, uint32_t pattern, uint32_t mode, uint32_t& outBits);
    EeEventFlag* findEventFlag(int32_t id);
    // Waiters in queue order, each tested against the bits the earlier matches left.
    void releaseEventFlagWaiters(EeEventFlag& flag, bool fromInterrupt);
    // The alarm id, or 0xFFFFFFFF for a handler without a generated function / no free id.
    uint32_t setAlarm(uint16_t time, uint32_t handler, uint32_t argument, uint32_t gp, uint32_t sp);
    int32_t releaseAlarm(int32_t id);

    // --- thread operations (kernel/thread_operations.cpp) -------------------------------
    int32_t createThread(const EeThreadParams& params);
    int32_t deleteThread(int32_t id, uint32_t& stackToFree);
    int32_t startThread(int32_t id, uint32_t argument, const R5900Context& caller, bool fromInterrupt);
    int32_t terminateThread(int32_t id, uint32_t& stackToFree);
    int32_t suspendThread(int32_t id, bool fromInterrupt);
    int32_t resumeThread(int32_t id, bool fromInterrupt);
    int32_t changePriority(int32_t id, int32_t priority, bool fromInterrupt, int32_t& oldPriority);
    int32_t rotateReadyQueue(int32_t priority, bool fromInterrupt);
    // Returns 0 when a wakeup was pending; otherwise blocks (never returns).
    int32_t sleepThread();
    int32_t wakeupThread(int32_t id, bool fromInterrupt);
    int32_t cancelWakeup(int32_t id);
    int32_t releaseWaitThread(int32_t id, bool fromInterrupt);
    int32_t setCurrentThreadStack(uint32_t stack, int32_t stackSize, uint32_t gp);

    // --- the EESC save chunk (kernel/eesc_chunk.cpp) ------------------------------------
    void saveState(std::vector<uint8_t>& out);
    // Validates the whole payload before changing anything; false leaves the scheduler
    // exactly as it was. On success `position` moves past the payload.
    bool restoreState(const uint8_t* data, size_t size, size_t& position);

private:
    struct HandlerTable {
        std::unordered_map<int32_t, EeHandlerRecord> records;
        int32_t nextId = 1;
        int32_t headOrder = 0;
        int32_t tailOrder = 1000;
        uint32_t enableMask = 0xFFFFFFFFu;
        void reset() {
            records.clear();
            nextId = 1;
            headOrder = 0;
            tailOrder = 1000;
            enableMask = 0xFFFFFFFFu;
        }
    };
    struct StackCacheEntry {
        int32_t threadId;
        uint32_t depth;
        uint32_t sp;
    };

    HandlerTable& handlerTable(EeHandlerKind kind) { return kind == EeHandlerKind::INTC ? intc_ : dmac_; }
    const HandlerTable& handlerTable(EeHandlerKind kind) const { return kind == EeHandlerKind::INTC ? intc_ : dmac_; }

    // ee_scheduler.cpp
    bool stopSeen() const;
    void setCurrent(EeThread* thread) { current_ = thread; }
    void clearCurrent() { current_ = nullptr; }
    void deliverPendingFrame(EeThread& thread);
    void runContinuationAndResume(EeThread& thread);
    void finishInnermostFrame(EeThread& thread);
    void callGuest(EeThread& thread, R5900Context& ctx);
    // guest_time.cpp
    void readTimingEnvironment();
    void setYieldRequest(bool on);
    void zeroBudget();
    int64_t wallPeriodNs() const;
    void flushPending();
    bool hostFlagSetLocked() const;
    void handleVsyncStart();
    void scheduleAfterVsyncStart(const EeTimedEvent& start, int64_t now);
    // nested_invocations.cpp
    uint32_t acquireInvocationStackFor(EeThread& thread);
    // scheduler_control.cpp
    bool honourPause();
    void runSafePointTask();
    static void timerNotifyThunk(void* self, bool afterWrite);

    PS2Runtime& runtime_;
    uint8_t* rdram_ = nullptr;
    std::array<std::deque<int32_t>, kPriorityCount> readyQueues_;
    std::map<int32_t, EeThread> threads_;  // node-based: thread pointers stay valid
    int32_t nextThreadId_ = 2;
    int32_t nextPseudoThreadId_ = -1;
    EeThread* current_ = nullptr;
    bool requeue_ = false;
    bool requeueToBack_ = false;
    bool interruptFrameRunning_ = false;
    bool started_ = false;
    std::thread::id gameThreadId_{};
    std::atomic<bool> loopRunning_{false};
    std::atomic<bool> inGuestCall_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> loopFinished_{false};
    uint32_t bootMirrorCountdown_ = 0;
    EeCdStreamRead cdStreamRead_ = nullptr;
    bool cdStreamDropReported_ = false;

    // Guest time.
    uint64_t eeCycle_ = 0;
    uint64_t sliceEnd_ = kSliceCycles;
    uint32_t latchedTimerBits_ = 0;
    std::atomic<bool> eventPending_{false};
    std::vector<EeTimedEvent> timedEvents_;
    std::deque<EePostedEvent> postedEvents_;
    uint64_t eventSequence_ = 0;
    std::atomic<uint64_t> nextEventCycle_{0};
    std::atomic<uint64_t> tick_{0};
    std::atomic<uint64_t> vsyncRate_{60};
    uint64_t vsyncPeriod_ = 4915200;
    int64_t wallBase_ = 0;
    uint64_t vsyncIndex_ = 0;
    bool turbo_ = false;
    uint32_t vsyncFlagAddress_ = 0;
    uint32_t vsyncCounterAddress_ = 0;
    struct {
        uint32_t function = 0;
        uint32_t gp = 0;
        uint32_t sp = 0;
    } vsyncCallback_;
    EeSliceClock sliceClock_;
    mutable std::mutex schedMutex_;
    std::condition_variable schedCv_;
    mutable std::mutex tickMutex_;
    std::condition_variable tickCv_;

    // Interrupts.
    HandlerTable intc_;
    HandlerTable dmac_;
    std::deque<EeInvocationFrame> pendingInterrupts_;

    // Nested invocations.
    uint64_t frameSequence_ = 0;
    std::map<int64_t, StackCacheEntry> stackCache_;

    // Kernel objects.
    std::map<int32_t, EeSemaphore> semaphores_;
    std::map<int32_t, EeEventFlag> eventFlags_;
    std::map<int32_t, EeAlarm> alarms_;
    int32_t nextSemaphoreId_ = 1;
    int32_t nextEventFlagId_ = 1;
    int32_t nextAlarmId_ = 1;
    uint32_t rotateLogCounter_ = 0;

    // Host control.
    std::atomic<bool> notified_{false};
    std::atomic<bool> wakePending_{false};
    std::atomic<bool> paused_{false};
    std::atomic<double> speed_{1.0};
    std::atomic<bool> resync_{false};
    mutable std::mutex safePointMutex_;
    std::function<void()> safePointTask_;
    mutable std::mutex snapshotMutex_;
    EeSchedulerSnapshot snapshot_;
    uint64_t snapshotGeneration_ = 0;
    uint64_t lastPublishedTick_ = 0;
    bool snapshotPublished_ = false;
};
