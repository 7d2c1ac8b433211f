#pragma once
// Pacing of the host loop: the vertical-blank wait time-out and headless pacing, either
// on the guest vertical blank (cap equal to the guest rate) or on a steady-clock
// deadline that sleeps coarsely, then yields, then spins for the last 250 us.

#include <cstdint>

class PS2Runtime;
class EeScheduler;

// max(50, 2000 / max(rate, 1) + 10) ms: 50 at 60 Hz, 76 at 30 Hz.
int64_t vsyncWaitTimeoutMs(int64_t vsyncRate);

enum class HeadlessPacingMode : uint8_t {
    Sleep1ms,  // fast headless, turbo, or uncapped
    Vsync,     // the cap equals the guest vertical-blank rate
    Clock,     // a steady-clock deadline of 1e9 / cap ns
};
HeadlessPacingMode chooseHeadlessPacing(bool fastHeadlessOrTurbo, bool hasScheduler, int fpsCap, int64_t vsyncRate);

// The next clock deadline: a grid of `period` ns, restarted from `now` when the loop fell
// more than two periods behind.
int64_t nextHeadlessDeadline(bool valid, int64_t deadline, int64_t now, int64_t period);

struct HeadlessPacer {
    int64_t deadline = 0;
    bool deadlineValid = false;
    uint64_t lastVsync = 0;
    bool lastVsyncValid = false;
};

// One iteration's headless pacing.
void paceHeadless(PS2Runtime& runtime, HeadlessPacer& pacer, bool fastHeadlessOrTurbo, int fpsCap,
                  int64_t vsyncRate, uint64_t vsyncCount, int64_t waitTimeoutMs);
