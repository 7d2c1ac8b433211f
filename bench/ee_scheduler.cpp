// The EE scheduler's two speed targets:
// - a turbo run of a charged empty guest loop runs at least 10x the real EE clock
//   (294,912,000 cycles per second): see the "x_real_ee" counter;
// - over a 10-second idle run the vertical blank holds its rate within 0.1 Hz, measured
//   at the scheduler: see "vsync_hz" against "vsync_target_hz".

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "kernel/ee_scheduler.h"
#include "kernel/kernel_env.h"
#include "runtime/function_tables.h"
#include "runtime/guest_calls.h"
#include "runtime/ps2_runtime.h"

namespace {

constexpr uint32_t kLoopEntry = 0x200008;  // a slot of the linked table the sample leaves empty
constexpr uint32_t kHandler = 0x200108;
constexpr uint64_t kTurboCycles = 30ull * 294912000ull;  // 30 s of guest time

std::atomic<uint64_t> gStopAtCycle{0};

// An empty guest loop charging its back-edge inline, as generated code does.
void chargedEmptyLoop(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    for (;;) {
        ctx.pc = kLoopEntry + 4;
        if (chargeLoopBackEdge(rt)) break;
    }
    if (rt.eeScheduler()->eeCycle() >= gStopAtCycle.load(std::memory_order_relaxed)) rt.requestStop();
}

void sleepsForever(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    ctx.pc = kLoopEntry + 4;
    EeWaitRequest req;
    req.kind = EeWaitKind::SLEEP;
    rt.eeScheduler()->blockCurrentThread(std::move(req));
}

std::atomic<uint64_t> gVsyncSeen{0};
void countsVsync(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    gVsyncSeen.fetch_add(1, std::memory_order_relaxed);
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}

void bindSlot(uint32_t pc, GuestFunction f) {
    for (uint32_t i = 0; i < 2; ++i) gGuestMainTable[(pc - kGuestMainTableDescriptor.basePc) / 4 + i] = f;
    bumpTableGeneration();
}

std::unique_ptr<PS2Runtime> freshRuntime(bool turbo) {
    setenv(kernel_env::kTurbo.name, turbo ? "1" : "0", 1);
    unsetenv(kernel_env::kFastHeadless.name);
    unsetenv(kernel_env::kVsyncHz.name);
    auto rt = std::make_unique<PS2Runtime>();
    rt->memory().initialize();
    rt->bootContext().pc = kLoopEntry;
    return rt;
}

void BM_TurboChargedEmptyLoop(benchmark::State& state) {
    bindSlot(kLoopEntry, chargedEmptyLoop);
    double cycles = 0, seconds = 0;
    for (auto _ : state) {
        auto rt = freshRuntime(true);
        gStopAtCycle = kTurboCycles;
        const auto t0 = std::chrono::steady_clock::now();
        rt->eeScheduler()->run();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cycles += static_cast<double>(rt->eeScheduler()->eeCycle());
    }
    state.counters["ee_cycles_per_s"] = cycles / seconds;
    state.counters["x_real_ee"] = cycles / seconds / 294912000.0;
}
BENCHMARK(BM_TurboChargedEmptyLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_IdleVsyncRate(benchmark::State& state) {
    bindSlot(kLoopEntry, sleepsForever);
    bindSlot(kHandler, countsVsync);
    double hz = 0, target = 0;
    for (auto _ : state) {
        auto rt = freshRuntime(false);
        EeScheduler& s = *rt->eeScheduler();
        gVsyncSeen = 0;
        std::thread stopper;
        s.start(rt->memory().getRDRAM(), rt->bootContext());
        s.addHandler(EeHandlerKind::INTC, 2, kHandler, true, 0, 0, 0);
        // Measured between the first and the last vertical blank the scheduler saw.
        stopper = std::thread([&] {
            s.waitForVsyncChange(0, 1000);
            const uint64_t firstTick = s.vsyncCount();
            const auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(10));
            uint64_t seen = s.vsyncCount();
            s.waitForVsyncChange(seen, 1000);
            const uint64_t lastTick = s.vsyncCount();
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            hz = static_cast<double>(lastTick - firstTick) / elapsed;
            rt->requestStop();
        });
        s.runDispatchLoop();
        stopper.join();
        target = s.vsyncRate();
    }
    state.counters["vsync_hz"] = hz;
    state.counters["vsync_target_hz"] = target;
    state.counters["handler_runs"] = static_cast<double>(gVsyncSeen.load());
}
BENCHMARK(BM_IdleVsyncRate)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
