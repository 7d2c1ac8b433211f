// MEM0 save and load against a memcpy of the same number of bytes: each within 2x.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "runtime/ps2_memory.h"

namespace {

// One trial save on the first call fixes the byte count, and a function static keeps it for the
// save and memcpy cases. The save and load cases each initialize their own PS2Memory before the
// timed loop, so set-up stays out of the figures. The load case makes its payload with saveState,
// then reads it back into the same object.
size_t payloadSize() {
    static const size_t size = [] {
        PS2Memory mem;
        mem.initialize();
        std::vector<uint8_t> out;
        mem.saveState(out);
        return out.size();
    }();
    return size;
}

void BM_Mem0Save(benchmark::State& state) {
    PS2Memory mem;
    mem.initialize();
    std::vector<uint8_t> out;
    out.reserve(payloadSize());  // the real payload size, reserved once
    for (auto _ : state) {
        // clear() keeps the capacity, so each pass starts empty in the storage reserved above.
        out.clear();
        mem.saveState(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Mem0Save)->Unit(benchmark::kMillisecond);

void BM_Mem0Load(benchmark::State& state) {
    PS2Memory mem;
    mem.initialize();
    std::vector<uint8_t> payload;
    mem.saveState(payload);
    for (auto _ : state) {
        // The position is reset so that each pass reads the payload from its start.
        size_t pos = 0;
        if (!mem.loadState(payload.data(), payload.size(), pos)) state.SkipWithError("load refused");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_Mem0Load)->Unit(benchmark::kMillisecond);

void BM_MemcpyPayloadBytes(benchmark::State& state) {
    std::vector<uint8_t> src(payloadSize(), 1), dst(payloadSize());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyPayloadBytes)->Unit(benchmark::kMillisecond);

}  // namespace
