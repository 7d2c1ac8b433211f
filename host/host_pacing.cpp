/*
 * Paces the host loop when headless. paceHeadless asks chooseHeadlessPacing for a mode, then
 * sleeps 1 ms, waits on the scheduler's vertical blank, or waits out a deadline from
 * nextHeadlessDeadline. The HeadlessPacer carries the deadline and last blank count between calls,
 * so the caller must pass the same one back in.
 */
#include "host/host_pacing.h"

#include <chrono>
#include <thread>

#include "kernel/ee_scheduler.h"
#include "runtime/ps2_runtime.h"

namespace {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool holdRequested(PS2Runtime& runtime) {
    return runtime.pauseHold.hostHoldRequest.load(std::memory_order_acquire) != 0;
}

}  // namespace

int64_t vsyncWaitTimeoutMs(int64_t vsyncRate) {
    const int64_t rate = vsyncRate < 1 ? 1 : vsyncRate;
    const int64_t t = 2000 / rate + 10;
    return t > 50 ? t : 50;
}

HeadlessPacingMode chooseHeadlessPacing(bool fastHeadlessOrTurbo, bool hasScheduler, int fpsCap, int64_t vsyncRate) {
    if (fastHeadlessOrTurbo) return HeadlessPacingMode::Sleep1ms;
    if (hasScheduler && fpsCap >= 1 && fpsCap == vsyncRate) return HeadlessPacingMode::Vsync;
    if (fpsCap < 1) return HeadlessPacingMode::Sleep1ms;
    return HeadlessPacingMode::Clock;
}

// With a period of 16 ms, waking 20 ms after the deadline still returns deadline + 16, already
// past, so the next wait is skipped and the loop catches up.
int64_t nextHeadlessDeadline(bool valid, int64_t deadline, int64_t now, int64_t period) {
    if (!valid) return now + period;
    if (now > deadline + 2 * period) return now + period;
    return deadline + period;
}

void paceHeadless(PS2Runtime& runtime, HeadlessPacer& pacer, bool fastHeadlessOrTurbo, int fpsCap, int64_t vsyncRate,
                  uint64_t vsyncCount, int64_t waitTimeoutMs) {
    EeScheduler* scheduler = runtime.eeScheduler();
    switch (chooseHeadlessPacing(fastHeadlessOrTurbo, scheduler != nullptr, fpsCap, vsyncRate)) {
    case HeadlessPacingMode::Sleep1ms:
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Clearing the flag makes a later switch to the clock mode start a new grid from the
        // current time.
        pacer.deadlineValid = false;
        return;
    case HeadlessPacingMode::Vsync: {
        pacer.deadlineValid = false;
        // Using the count kept from the previous wait lets a blank that passed during the loop's
        // own work count as a change.
        const uint64_t seen = pacer.lastVsyncValid ? pacer.lastVsync : vsyncCount;
        scheduler->waitForVsyncChange(seen, waitTimeoutMs);
        pacer.lastVsync = scheduler->vsyncCount();
        pacer.lastVsyncValid = true;
        return;
    }
    case HeadlessPacingMode::Clock:
        break;
    }
    const int64_t period = 1000000000ll / fpsCap;
    pacer.deadline = nextHeadlessDeadline(pacer.deadlineValid, pacer.deadline, nowNs(), period);
    pacer.deadlineValid = true;
    if (runtime.stopRequested()) return;
    while (!holdRequested(runtime)) {
        const int64_t now = nowNs();
        if (now >= pacer.deadline) break;
        const int64_t remaining = pacer.deadline - now;
        if (remaining > 2500000) {
            // Waking 2 ms early leaves room for a late wake-up; the yield and spin branches cover
            // the rest.
            const auto wake = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(pacer.deadline - 2000000));
            std::this_thread::sleep_until(wake);
        } else if (remaining > 250000) {
            std::this_thread::yield();
        } else {
            cpuPause();
        }
        if (runtime.stopRequested()) break;
    }
}
