/*
 * Runs the guest on the current host thread and records how it ended. A missing scheduler, a false
 * result from run or an exception all set gameThreadFailed.
 */
#include "runtime/game_thread.h"

#include <cstdio>
#include <exception>

#include "kernel/ee_scheduler.h"
#include "platform/platform.h"
#include "runtime/crash_report.h"
#include "runtime/ps2_runtime.h"

void setHostThreadName(const char* name) { platform::setCurrentThreadName(name); }

void runGameThread(PS2Runtime& runtime, std::atomic<bool>* gameFinished) {
    setHostThreadName("GameThread");
    installCrashSignalStack();
    try {
        EeScheduler* scheduler = runtime.eeScheduler();
        if (!scheduler || !scheduler->run()) runtime.gameThreadFailed.store(true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error during program execution: %s\n", e.what());
        runtime.gameThreadFailed.store(true);
    } catch (...) {
        std::fprintf(stderr, "Error during program execution: unknown exception\n");
        runtime.gameThreadFailed.store(true);
    }
    // Stored last and with release order, so a thread that sees it through an acquire load also
    // sees the failure flag.
    if (gameFinished) gameFinished->store(true, std::memory_order_release);
}
