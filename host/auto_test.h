#pragma once
// Call sites of the automated-test harness in the host loop. The harness itself (input
// scripts, scheduled saves and loads, test frames, frame and vsync limits, the pacing
// report) is not part of this build yet: every hook is a no-op, and the options only
// carry the headless decision.

#include <cstdint>

#include "runtime/ps2_runtime.h"

struct AutoTestOptions {
    bool headless = false;
};

inline AutoTestOptions loadAutoTestOptions() {
    AutoTestOptions options;
    options.headless = isHeadless();
    return options;
}

struct AutoTestState {};

// Start of the test-frame schedule and the pacing report.
inline void startAutoTest(PS2Runtime&, const AutoTestOptions&, AutoTestState&) {}

// The harness steps of one iteration; true when a frame or vsync limit ends the loop.
inline bool advanceAutoTest(PS2Runtime&, const AutoTestOptions&, AutoTestState&, uint64_t /*frame*/,
                            uint64_t /*vsyncCount*/) {
    return false;
}

// One pacing sample per iteration (the "[prof-pacing]" report).
inline void feedPacingReport(AutoTestState&, uint64_t /*vsyncCount*/) {}

// The harness's automatic opening of the quick-settings menu.
inline void autoTestOpenMenu(PS2Runtime&, AutoTestState&) {}

// The harness's screenshot of the whole window, overlays included.
inline void autoTestGlScreenshot(PS2Runtime&, AutoTestState&, uint64_t /*frame*/) {}
