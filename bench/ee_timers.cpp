// One fold of guest cycles into four counting timers plus the next-event computation,
// as the scheduler does at every slice boundary: well under 100 ns a call.

#include <benchmark/benchmark.h>

#include "runtime/ps2_memory.h"

namespace {

void BM_AdvanceAndNextEvent(benchmark::State& state) {
    PS2Memory mem;
    mem.initialize();
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t base = 0x10000000 + i * 0x800;
        mem.writeIoRegister(base + 0x20, 0x8000 + i);
        mem.writeIoRegister(base + 0x10, 0x03C0 | i);  // CUE, ZRET, CMPE, OVFE, CLKS i
    }
    uint64_t sink = 0;
    for (auto _ : state) {
        sink += mem.advanceTimers(1237);
        sink += mem.cyclesToNextTimerEvent();
        // Keep the flags clear so that every call does the full work.
        if (sink & 1) mem.writeIoRegister(0x10000010, 0x0FC0);
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_AdvanceAndNextEvent);

}  // namespace
