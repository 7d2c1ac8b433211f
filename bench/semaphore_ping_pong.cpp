// Two guest threads ping-ponging a pair of semaphores through real kernel calls
// (SignalSema / WaitSema via handleGuestSyscall), against two host threads doing the
// same with a mutex and a condition variable, measured in the same run. Each round is
// two thread switches; see "guest_switches_per_s" and "host_cv_switches_per_s".

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel/ee_scheduler.h"
#include "kernel/kernel_env.h"
#include "runtime/function_tables.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_exceptions.h"
#include "runtime/ps2_runtime.h"

namespace {

// Runs two guest functions as resumable state machines that hand a turn back and forth, then
// repeats the same exchange between two host threads. ping creates both semaphores and starts
// pong; after that ping signals A and waits on B, while pong waits on A and signals B. Semaphore
// ids, the thread id and the round count live in guest memory at the fixed addresses below. The
// slots must be bound and the thread record written before the scheduler runs.
constexpr uint32_t kPing = 0x200400;  // slots of the linked table the sample leaves empty
constexpr uint32_t kPong = 0x200500;
// The record takes nine words, 36 bytes from 0x100040 to 0x100064, so it ends below the ids and
// counter that start at 0x100100.
constexpr uint32_t kParams = 0x100000, kThreadRecord = 0x100040;
constexpr uint32_t kSemA = 0x100100, kSemB = 0x100104, kThreadId = 0x100108, kRounds = 0x10010C;
constexpr uint32_t kTotalRounds = 200000;

// The address is used directly as an offset into RDRAM, with no translation or range check. memcpy
// avoids alignment and aliasing trouble.
uint32_t load(const uint8_t* rdram, uint32_t at) {
    uint32_t v;
    std::memcpy(&v, rdram + at, 4);
    return v;
}
void store(uint8_t* rdram, uint32_t at, uint32_t v) { std::memcpy(rdram + at, &v, 4); }

// SYSCALL number with a0, pc already at the resume point.
void sys(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t resume, uint32_t number, uint32_t a0 = 0,
         uint32_t a1 = 0) {
    ctx.gpr[r5900::kRegA0].lo = a0;
    ctx.gpr[r5900::kRegA1].lo = a1;
    // Set before the call, so that execution goes on at the step after this one and does not issue
    // the same call again.
    ctx.pc = resume;
    handleGuestSyscall(rt, rdram, ctx, number);
}
uint32_t v0(const R5900Context& ctx) { return static_cast<uint32_t>(ctx.gpr[r5900::kRegV0].lo); }

// Each case stores the result of the previous call, then makes the next one. An entry at kPing
// itself matches no case and falls to default, which creates the first semaphore.
void ping(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    for (;;) {
        switch (ctx.pc) {
        case kPing + 4: store(rdram, kSemA, v0(ctx)); sys(rt, rdram, ctx, kPing + 8, 64, kParams); break;
        case kPing + 8: store(rdram, kSemB, v0(ctx)); sys(rt, rdram, ctx, kPing + 12, 32, kThreadRecord); break;
        case kPing + 12: store(rdram, kThreadId, v0(ctx)); sys(rt, rdram, ctx, kPing + 16, 34, v0(ctx)); break;
        case kPing + 16:  // loop head
            // Only ping counts rounds and stops the run. The check comes before the signal, so no
            // new round starts once the total is reached.
            if (load(rdram, kRounds) >= kTotalRounds) {
                rt.requestStop();
                return;
            }
            sys(rt, rdram, ctx, kPing + 20, 66, load(rdram, kSemA));
            break;
        case kPing + 20: sys(rt, rdram, ctx, kPing + 24, 68, load(rdram, kSemB)); break;
        case kPing + 24:
            store(rdram, kRounds, load(rdram, kRounds) + 1);
            // pc goes back to the loop head before the charge, because a true result leaves the
            // function and the next entry must resume there.
            ctx.pc = kPing + 16;
            if (chargeLoopBackEdge(rt)) return;
            break;
        default: sys(rt, rdram, ctx, kPing + 4, 64, kParams); break;
        }
    }
}

// Waits first, so each round begins with ping's signal. The default case is both the entry and the
// loop head.
void pong(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    for (;;) {
        switch (ctx.pc) {
        case kPong + 4: sys(rt, rdram, ctx, kPong + 8, 66, load(rdram, kSemB)); break;
        case kPong + 8:
            ctx.pc = kPong;
            if (chargeLoopBackEdge(rt)) return;
            break;
        default: sys(rt, rdram, ctx, kPong + 4, 68, load(rdram, kSemA)); break;
        }
    }
}

void bindSlots(uint32_t pc, GuestFunction f) {
    // Each slot stands for four bytes of guest code. Eight slots cover every resume point: kPing +
    // 24 is index 6, and it leads back to ping like the others.
    for (uint32_t i = 0; i < 8; ++i) gGuestMainTable[(pc - kGuestMainTableDescriptor.basePc) / 4 + i] = f;
    bumpTableGeneration();
}

void BM_GuestSemaphorePingPong(benchmark::State& state) {
    setenv(kernel_env::kTurbo.name, "1", 1);
    bindSlots(kPing, ping);
    bindSlots(kPong, pong);
    double guestSeconds = 0, hostSeconds = 0, guestSwitches = 0, hostSwitches = 0;
    for (auto _ : state) {
        // A new runtime each time, so threads, semaphores and the round count do not carry over.
        auto rt = std::make_unique<PS2Runtime>();
        rt->memory().initialize();
        uint8_t* rdram = rt->memory().getRDRAM();
        const uint32_t record[9] = {0, kPong, 0, 0x1000, 0, 1, 0, 0, 0};
        std::memcpy(rdram + kThreadRecord, record, sizeof record);
        rt->bootContext().pc = kPing;
        const auto t0 = std::chrono::steady_clock::now();
        rt->eeScheduler()->run();
        guestSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Read back from guest memory, so only finished rounds count: 200000 rounds give 400000
        // switches.
        guestSwitches += 2.0 * load(rdram, kRounds);

        // The host baseline: the same rounds between two host threads.
        std::mutex m;
        std::condition_variable cv;
        uint32_t turn = 0, rounds = 0;
        const auto h0 = std::chrono::steady_clock::now();
        std::thread other([&] {
            std::unique_lock<std::mutex> lock(m);
            while (rounds < kTotalRounds) {
                // turn is 1 for this thread and 0 for the main one. The predicate also covers a
                // notify sent before this thread began waiting.
                cv.wait(lock, [&] { return turn == 1; });
                turn = 0;
                // Raised under the same lock as turn. If the main thread saw turn 0 without the
                // last count, it would hand over once more and wait forever.
                ++rounds;
                cv.notify_one();
            }
        });
        {
            std::unique_lock<std::mutex> lock(m);
            while (rounds < kTotalRounds) {
                turn = 1;
                cv.notify_one();
                cv.wait(lock, [&] { return turn == 0; });
            }
        }
        // The thread uses these locals by reference, so it must end before they go out of scope.
        other.join();
        hostSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - h0).count();
        hostSwitches += 2.0 * rounds;
    }
    state.counters["guest_switches_per_s"] = guestSwitches / guestSeconds;
    state.counters["host_cv_switches_per_s"] = hostSwitches / hostSeconds;
}
BENCHMARK(BM_GuestSemaphorePingPong)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
