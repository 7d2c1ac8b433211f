#pragma once
// The IOP kernel's thread, semaphore and event-flag libraries ("thbase"/"threadman",
// "thsemap", "thevent"). IOP threads are not host threads: the machine's run loop asks
// pickNextThread for the thread of the next slice, runs its CPU state directly and hands
// it back through switchOut. Blocking calls only change the current thread's state and
// set the caller's yieldRequested, so the run loop ends the slice after the import.
//
// Time is the machine's IOP cycle counter (36,864,000 Hz); microseconds convert with
// 36.864 cycles each, rounded up for delays.
//
// A thread deleted while it runs (exit-and-delete, or delete naming the current thread)
// is kept as "exited" until its slice ends, so the run loop never touches a freed record.
// Each kind of object is capped at what a save-state piece can hold (4096): creation past
// that answers -400 (no memory), as a full kernel heap would.
//
// GameThread only; no lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "iop/machine/iop_cpu_state.h"

namespace qorv::iop::detail {

class IopMemory;

enum IopThreadState : uint8_t {
    kThreadDormant = 0,
    kThreadReady = 1,
    kThreadRunning = 2,
    kThreadSleeping = 3,
    kThreadDelayed = 4,
    kThreadWaitSema = 5,
    kThreadWaitEventFlag = 6,
    kThreadSuspended = 7,
    kThreadExited = 8,  // waits to be freed once its slice ends
};

struct IopThread {
    uint32_t id = 0;
    uint8_t state = kThreadDormant;
    IopCpuState cpu;
    uint32_t entry = 0;
    uint32_t stackBase = 0;  // IOP heap block, 0 = none
    uint32_t stackSize = 0;
    uint32_t priority = 0;  // lower runs first
    uint32_t initialPriority = 0;
    uint32_t option = 0;
    uint32_t attr = 0;
    uint64_t wakeTime = 0;
    uint32_t waitId = 0;
    uint32_t waitPattern = 0;
    uint32_t waitMode = 0;
    uint32_t waitResultAddress = 0;
    int32_t wakeupCount = 0;
};

struct IopSemaphore {
    uint32_t id = 0, attr = 0, option = 0;
    int32_t count = 0, max = 1;
};

struct IopEventFlag {
    uint32_t id = 0, bits = 0, attr = 0, option = 0;
};

// IOP kernel result codes used by these libraries.
enum IopKernelError : int32_t {
    kIopErrNoMemory = -400,
    kIopErrEventFlagPoll = -418,  // the pattern is not satisfied and the call may not block
    kIopErrSemaZero = -419,
};

struct PendingThreadManagerState;
struct PendingThreadManagerStateDeleter {
    void operator()(PendingThreadManagerState* state) const;
};
using PendingThreadManagerStatePtr = std::unique_ptr<PendingThreadManagerState, PendingThreadManagerStateDeleter>;

class ThreadManager {
public:
    static constexpr uint32_t kThreadReturn = 0x1FFFFF00;  // ra of every thread entry
    static constexpr uint32_t kMaxObjects = 4096;         // per kind, the save piece's bound
    static constexpr uint32_t kMinStack = 256;
    static constexpr uint32_t kMinPriority = 1;
    static constexpr uint32_t kMaxPriority = 126;
    static constexpr uint64_t kIopClock = 36864000;
    static constexpr uint64_t kNever = ~uint64_t{0};

    explicit ThreadManager(IopMemory& memory);
    ~ThreadManager();
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    // Library handlers: true = served (result in v0), false = not served.
    bool handleThbase(uint16_t function, IopCpuState& cpu, uint64_t now);
    bool handleThsemap(uint16_t function, IopCpuState& cpu);
    bool handleThevent(uint16_t function, IopCpuState& cpu);

    // Host-side event flags (the CD library): a new id, 0 when none can be made.
    uint32_t createEventFlag(uint32_t attr, uint32_t option, uint32_t bits);
    bool setEventFlag(uint32_t id, uint32_t bits);

    // Run-loop hooks.
    IopThread* pickNextThread(uint64_t now);
    void switchOut(IopThread* thread, uint32_t sentinel);
    uint64_t nextWakeTime(uint64_t limit);
    // Blocking from other libraries; none (and nothing changed) without a current thread.
    IopThread* delayCurrentThread(uint64_t wakeTime, IopCpuState& cpu);
    IopThread* sleepCurrentThread(IopCpuState& cpu);
    bool referThreadStatus(uint32_t id, uint32_t address);

    void reset();

    IopThread* current() const { return current_; }
    IopThread* findThread(uint32_t id) const;
    size_t threadCount() const { return threads_.size(); }
    const std::vector<std::unique_ptr<IopThread>>& threads() const { return threads_; }
    const std::map<uint32_t, IopSemaphore>& semaphores() const { return semaphores_; }
    const std::map<uint32_t, IopEventFlag>& eventFlags() const { return eventFlags_; }

    void writeState(std::vector<uint8_t>& out) const;
    // Parses a whole piece without touching the manager; null when it does not parse.
    PendingThreadManagerStatePtr parseState(const uint8_t* data, size_t size, size_t& position) const;
    void commitState(PendingThreadManagerStatePtr state);
    bool readState(const uint8_t* data, size_t size, size_t& position);

private:
    uint32_t createThread(uint32_t block);
    void deleteThread(IopThread& thread);
    void leaveState(IopThread& thread, uint8_t state);
    static bool patternSatisfied(uint32_t bits, uint32_t pattern, uint32_t mode);
    uint32_t waiters(uint8_t state, uint32_t id) const;
    bool eventFlagWait(uint16_t function, IopCpuState& cpu);

    IopMemory& memory_;
    std::vector<std::unique_ptr<IopThread>> threads_;  // creation order
    std::map<uint32_t, IopSemaphore> semaphores_;
    std::map<uint32_t, IopEventFlag> eventFlags_;
    uint32_t nextThreadId_ = 1, nextSemaphoreId_ = 1, nextEventFlagId_ = 1;
    IopThread* current_ = nullptr;
    uint64_t wakeHint_ = kNever;      // below it pickNextThread skips the delayed scan
    uint64_t earliestWake_ = kNever;  // cached earliest wake of a delayed thread
    bool wakeDirty_ = false;          // earliestWake must be recomputed
    bool exitDeletePending_ = false;  // some thread is exited and waits to be freed
};

}  // namespace qorv::iop::detail
