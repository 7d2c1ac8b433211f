#pragma once
// The guest kernel as the devices' EE-side code sees it: the record of a nested guest
// call, and the few scheduler operations the SIF and the CD stream need to run guest
// code, wake guest threads and wait for the vertical blank.
//
// The EE scheduler (kernel/ee_scheduler.h) implements EeGuestKernel and installs itself
// in its runtime's IOP host adapter when it is made (PS2IopHostAdapter::eeKernel), so
// iop/ and io/ reach it without the kernel's headers.

#include <cstdint>
#include <functional>

#include "runtime/r5900_context.h"

// Called once when a frame finishes, with its finished context and the context now
// current underneath (the next frame's or the thread's base context).
using EeFrameCompletion = std::function<void(const R5900Context& finished, R5900Context& caller)>;

// Who built an invocation frame. Kinds 0, 1 and 2 are interrupt-type: while one is
// innermost on the running thread, kernel calls never switch threads themselves.
enum EeFrameKind : uint8_t {
    kFrameInterruptHandler = 0,
    kFrameAlarmHandler = 1,
    kFrameVsyncCallback = 2,
    kFrameSifRpc = 3,
    kFrameSyscallOverride = 4,
    kFrameThreadExitHandler = 5,
    kFrameIpuInit = 6,
    kFrameSifCommand = 7,
};

struct EeInvocationFrame {
    uint8_t kind = 0;
    uint64_t sequence = 0;
    uint64_t tag = 0;  // caller-defined; the syscall number for kind 4
    R5900Context context{};
    EeFrameCompletion completion;
};

class EeGuestKernel {
public:
    virtual ~EeGuestKernel() = default;

    virtual bool hasCurrentThread() const = 0;
    // The running guest thread's id, 0 without one.
    virtual int32_t currentThreadId() const = 0;
    // The kernel's result code (negative on failure). `fromInterrupt` as for the kernel
    // call: an i-call never switches threads.
    virtual int32_t signalSemaphore(int32_t id, bool fromInterrupt) = 0;

    // A stack for a nested call on the current thread, returned when its frame ends.
    virtual uint32_t acquireInvocationStack() = 0;
    // Runs the frame now on the current thread; unwinds to the dispatch loop.
    [[noreturn]] virtual void enterInvocation(EeInvocationFrame frame) = 0;
    // Runs the frame as an interrupt-type invocation at the next dispatch.
    virtual void queueInterruptInvocation(EeInvocationFrame frame) = 0;

    // Vertical blanks counted since start.
    virtual uint64_t vsyncCount() const = 0;
    // Blocks the current thread until vertical blank `targetCount`, then continues the
    // CD stream read with the four resume values; unwinds to the dispatch loop.
    [[noreturn]] virtual void waitVSyncForCdStream(uint64_t targetCount, int32_t result, const uint32_t values[4]) = 0;
};

class EeScheduler;

// PS2Runtime::requestStop reaches its scheduler through this, without the kernel's
// type: the kernel installs its stop when a scheduler is made.
using EeSchedulerStop = void (*)(EeScheduler& scheduler);
void setEeSchedulerStop(EeSchedulerStop stop);
