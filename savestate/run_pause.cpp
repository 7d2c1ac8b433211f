// Pausing the run, and the mark a restore that failed part-way leaves: while it stands the
// machine is half-restored, so the run stays paused until a later restore succeeds.
#include <mutex>
#include <string>

#include "input/pad_rumble.h"
#include "kernel/ee_scheduler.h"
#include "runtime/ps2_runtime.h"

void PS2Runtime::setPaused(bool paused) {
    // A half-restored machine must not run (see restoreSaveState).
    if (!paused && restoreIncomplete()) paused = true;
    paused_.store(paused ? 1 : 0, std::memory_order_release);
    if (scheduler_) scheduler_->setPaused(paused);
    if (paused) PadStopAllRumble();
}

void PS2Runtime::markRestoreIncomplete(const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(restoreFailureMutex_);
        restoreFailureText_ = message;
    }
    restoreIncomplete_.store(1, std::memory_order_release);
    setPaused(true);
}

void PS2Runtime::clearRestoreIncomplete() {
    if (restoreIncomplete_.exchange(0, std::memory_order_acq_rel) == 0) return;
    {
        std::lock_guard<std::mutex> lock(restoreFailureMutex_);
        restoreFailureText_.clear();
    }
    setPaused(false);
}

std::string PS2Runtime::restoreFailureText() const {
    std::lock_guard<std::mutex> lock(restoreFailureMutex_);
    return restoreFailureText_;
}
