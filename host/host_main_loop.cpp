// PS2Runtime::run: starts the game thread and waits for the run to end.
#include <cstdio>
#include <exception>
#include <thread>

#include "kernel/ee_scheduler.h"
#include "platform/platform.h"
#include "runtime/ps2_runtime.h"

// The root of "GameThread": every exception ends the guest program here.
static void gameThreadMain(PS2Runtime* runtime) {
    platform::setCurrentThreadName("GameThread");
    try {
        EeScheduler* scheduler = runtime->eeScheduler();
        if (!scheduler || !scheduler->run()) runtime->gameThreadFailed.store(true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error during program execution: %s\n", e.what());
        runtime->gameThreadFailed.store(true);
    } catch (...) {
        std::fprintf(stderr, "Error during program execution: unknown exception\n");
        runtime->gameThreadFailed.store(true);
    }
}

void PS2Runtime::run() {
    clearStopRequest();
    std::thread game(gameThreadMain, this);
    game.join();
    if (eeScheduler()) eeScheduler()->requestStop();
}
