#include "kernel/ee_scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/function_tables.h"
#include "runtime/ps2_runtime.h"

static int vsyncRateFromEnvironment() {
    const char* v = std::getenv("LUMBREL_VSYNC_HZ");
    if (!v || !*v) return 60;
    char* end = nullptr;
    long hz = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || hz <= 0) return 60;
    if (hz < 30) return 30;
    if (hz > 120) return 120;
    return static_cast<int>(hz);
}

EeScheduler::EeScheduler(PS2Runtime& runtime) : runtime_(runtime), vsyncRate_(vsyncRateFromEnvironment()) {}

EeScheduler::~EeScheduler() = default;

bool EeScheduler::run() {
    // A single guest thread, seeded from the boot context, dispatched until its pc has
    // no function. Thread switching, guest time and kernel objects build on this loop.
    R5900Context& boot = runtime_.bootContext();
    R5900Context ctx = boot;
    current_ = &ctx;
    while (!stop_.load(std::memory_order_acquire) && !runtime_.stopRequested()) {
        GuestFunction fn = mainTableFunction(ctx.pc);
        if (!fn) break;
        try {
            fn(runtime_.memory().getRDRAM(), ctx, runtime_);
        } catch (const EeDispatcherTransfer&) {
            // Re-enter at the saved pc.
        }
        runtime_.registerMirror = {ctx.pc, guestGpr32(ctx, 31), guestGpr32(ctx, 29), guestGpr32(ctx, 28)};
    }
    boot = ctx;
    current_ = nullptr;
    return true;
}

void EeScheduler::requestStop() {
    stop_.store(true, std::memory_order_release);
    wake_.notify_all();
}

void EeScheduler::setSpeedFactor(double factor) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (factor < 0.25) factor = 0.25;
    if (factor > 16.0) factor = 16.0;
    speed_ = factor;
}

double EeScheduler::speedFactor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return speed_;
}

void EeScheduler::setPaused(bool paused) {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = paused;
    wake_.notify_all();
}

bool EeScheduler::paused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
}
