// Entering and leaving compiled VU code: the entry routine into an empty block that
// leaves at once through the exit routine (one call each way), and VuJit::run around
// the same block. The reference in the same run is a plain indirect call of a function
// that does nothing. The goal is an entry and exit within 10x of the reference.

#include <benchmark/benchmark.h>

#include <vector>

#include "vu/jit/vu_emitter.h"
#include "vu/jit/vu_jit.h"
#include "vu/vector_unit.h"

namespace {

using namespace vujit;

struct EmptyBlockUnit {
    VectorUnit vu{1};
    VuJit& j = vu.jitState();
    std::vector<uint8_t> data = std::vector<uint8_t>(0x4000);
    bool ready = false;
    EmptyBlockUnit() {
        if (!j.initialize()) return;
        VuJit::CodeWriter w(j);
        if (!w.ok()) return;
        VuEmitter& e = w.emitter();
        j.blockTables[0][0] = e.here();
        e.movImm32(rax, 0);
        e.jumpTo(j.exitStub);
        ready = w.finish();
        j.pairMask = 2047;
        j.dataMask = 0x3FFF;
        j.currentBlockTable = j.blockTables[0];
    }
};

__attribute__((noinline)) uint32_t doNothing(VectorUnit*, uint8_t*, uint64_t, VuJit*) {
    benchmark::ClobberMemory();
    return 0;
}

void BM_PlainIndirectCall(benchmark::State& state) {
    EmptyBlockUnit u;
    uint32_t (*volatile fn)(VectorUnit*, uint8_t*, uint64_t, VuJit*) = doNothing;
    for (auto _ : state) benchmark::DoNotOptimize(fn(&u.vu, u.data.data(), 100000, &u.j));
}
BENCHMARK(BM_PlainIndirectCall);

void BM_EntryAndExitOfAnEmptyBlock(benchmark::State& state) {
    EmptyBlockUnit u;
    if (!u.ready) {
        state.SkipWithError("no compiled code on this host");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(u.j.entryStub(&u.vu, u.data.data(), 100000, &u.j));
}
BENCHMARK(BM_EntryAndExitOfAnEmptyBlock);

void BM_RunOfAnEmptyBlock(benchmark::State& state) {
    EmptyBlockUnit u;
    if (!u.ready) {
        state.SkipWithError("no compiled code on this host");
        return;
    }
    bool stopped = false;
    for (auto _ : state) {
        u.j.run(u.vu, u.data.data(), static_cast<uint32_t>(u.data.size()), 0x4000, 0, u.vu.cycle + 100000, stopped);
        benchmark::DoNotOptimize(stopped);
    }
}
BENCHMARK(BM_RunOfAnEmptyBlock);

}  // namespace
