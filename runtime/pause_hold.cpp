/*
 * Runs a request and acknowledge handshake over the atomic flags in the runtime's pauseHold.
 * HostPauseScope raises the host request and waits for its answer, then does the same for audio,
 * and its destructor withdraws both. On the host side, honourHold answers a request and sleeps
 * until it is withdrawn. Waiting is done by polling, so no thread has to be notified.
 */
#include "runtime/pause_hold.h"

#include <thread>

#include "runtime/ps2_runtime.h"

namespace {

constexpr std::chrono::milliseconds kPollStep{1};

// Waits for one participant's acknowledgement against the hold's deadline.
void waitForAcknowledgement(PS2Runtime& runtime, const std::atomic<uint8_t>& running,
                            const std::atomic<uint8_t>& acknowledged, std::chrono::steady_clock::time_point deadline) {
    // The caller isn't told which condition ended the wait, so a timeout looks the same as an
    // acknowledgement.
    while (running.load(std::memory_order_acquire) != 0 && acknowledged.load(std::memory_order_acquire) == 0 &&
           !runtime.stopRequested() && std::chrono::steady_clock::now() < deadline) {
        sleepUntilSteady(std::chrono::steady_clock::now() + kPollStep);
    }
}

}  // namespace

void sleepUntilSteady(std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        // Rounding down would turn the last fraction into a sleep of zero and spin; with ceil, 0.3
        // ms left becomes 1 ms.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        std::this_thread::sleep_for(remaining);
    }
}

HostLoopPauseHandle::HostLoopPauseHandle(PS2Runtime& runtime) : runtime_(runtime) {
    runtime_.pauseHold.hostLoopRunning.store(1, std::memory_order_release);
}

HostLoopPauseHandle::~HostLoopPauseHandle() {
    runtime_.pauseHold.hostLoopRunning.store(0, std::memory_order_release);
    // Cleared so that a later host loop doesn't start with an old acknowledgement standing.
    runtime_.pauseHold.hostHoldAcknowledged.store(0, std::memory_order_release);
}

void HostLoopPauseHandle::honourHold(const std::atomic<bool>* quit) {
    PauseHoldFlags& hold = runtime_.pauseHold;
    if (hold.hostHoldRequest.load(std::memory_order_acquire) == 0) return;
    // The release store pairs with the acquire load in waitForAcknowledgement, so the holder sees
    // what this thread wrote before it paused.
    hold.hostHoldAcknowledged.store(1, std::memory_order_release);
    while (hold.hostHoldRequest.load(std::memory_order_acquire) != 0 && !runtime_.stopRequested()) {
        if (quit && quit->load(std::memory_order_acquire)) break;
        sleepUntilSteady(std::chrono::steady_clock::now() + kPollStep);
    }
    hold.hostHoldAcknowledged.store(0, std::memory_order_release);
}

HostPauseScope::HostPauseScope(PS2Runtime& runtime) : runtime_(runtime) {
    PauseHoldFlags& hold = runtime_.pauseHold;
    // Computed once for both waits: if the host loop takes 1.5 s of the 2 s, audio has 0.5 s left.
    const auto deadline = std::chrono::steady_clock::now() + kHoldDeadline;
    if (hold.hostLoopRunning.load(std::memory_order_acquire) != 0) {
        hold.hostHoldRequest.store(1, std::memory_order_release);
        waitForAcknowledgement(runtime_, hold.hostLoopRunning, hold.hostHoldAcknowledged, deadline);
    }
    if (hold.audioRunning.load(std::memory_order_acquire) != 0) {
        hold.audioHoldRequest.store(1, std::memory_order_release);
        waitForAcknowledgement(runtime_, hold.audioRunning, hold.audioHoldAcknowledged, deadline);
    }
}

HostPauseScope::~HostPauseScope() {
    // Stored even if no request was raised, which changes nothing then. The host loop withdraws
    // its own acknowledgement when it wakes.
    runtime_.pauseHold.audioHoldRequest.store(0, std::memory_order_release);
    runtime_.pauseHold.hostHoldRequest.store(0, std::memory_order_release);
}
