// The stop request: the runtime's flag, the yield word, and the scheduler's own stop.
#include <atomic>

#include "runtime/ee_guest_kernel.h"
#include "runtime/ps2_runtime.h"

namespace {
std::atomic<EeSchedulerStop> gSchedulerStop{nullptr};
}  // namespace

void setEeSchedulerStop(EeSchedulerStop stop) { gSchedulerStop.store(stop, std::memory_order_release); }

void PS2Runtime::requestStop() {
    stopRequested_.store(1, std::memory_order_relaxed);
    setYieldRequest(1);
    // A scheduler exists only after the kernel made it, and making it installed the stop.
    if (scheduler_) gSchedulerStop.load(std::memory_order_acquire)(*scheduler_);
}
