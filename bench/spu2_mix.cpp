// The SPU2 mixer: one second of output (48000 frames) of 48 looping voices with both
// reverbs running, against real time (x_realtime: seconds of sound per second of one
// core), beside the same scene with noise and pitch-modulated voices on both cores; an
// idle advance, which should cost one test and no lock; and a 1024-frame
// pull against its reference, a memcpy of the same 4 KiB timed the same way.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "spu2/spu2.h"
#include "spu2_bench_setup.h"

namespace {

// Argument 1: the every-mode scene; 0, the plain one.
void BM_Spu2MixOneSecond(benchmark::State& state) {
    Spu2 spu;
    spu2_bench::setUpLoopingVoices(spu, true, state.range(0) != 0);
    std::vector<StereoFrame> out(48000);
    for (auto _ : state) {
        std::lock_guard lock(spu.mutex());
        spu.mixFrames(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Spu2MixOneSecond)->ArgName("everyMode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Spu2IdleAdvance(benchmark::State& state) {
    Spu2 spu;
    spu.advance(768);  // the clock runs; nothing sounds
    for (auto _ : state) {
        spu.advance(768);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Spu2IdleAdvance);

// The pull and its reference are timed by hand around the copy alone: the queue is
// refilled between pulls (mixing 1024 frames), outside the timing.
void BM_Spu2Pull1024(benchmark::State& state) {
    Spu2 spu;
    spu2_bench::setUpLoopingVoices(spu, true);
    std::vector<StereoFrame> out(1024);
    spu.pullFrames(out.data(), 1);
    for (auto _ : state) {
        spu.advance(768ull * 1024);
        const auto begin = std::chrono::steady_clock::now();
        spu.pullFrames(out.data(), 1024);
        benchmark::DoNotOptimize(out.data());
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
}
BENCHMARK(BM_Spu2Pull1024)->UseManualTime()->Iterations(2000);

void BM_ReferenceMemcpy4KiB(benchmark::State& state) {
    std::vector<StereoFrame> src(1024), dst(1024);
    for (auto _ : state) {
        spu2_bench::timedCopy(state, dst.data(), src.data(), 4096);
    }
}
BENCHMARK(BM_ReferenceMemcpy4KiB)->UseManualTime()->Iterations(2000);

// The reference again after the same 1024-frame mix, whose passes through sound RAM and
// the voices leave the caches as the pull finds them.
void BM_ReferenceMemcpy4KiBAfterMix(benchmark::State& state) {
    Spu2 spu;
    spu2_bench::setUpLoopingVoices(spu, true);
    std::vector<StereoFrame> src(1024), dst(1024);
    std::vector<StereoFrame> first(1);
    spu.pullFrames(first.data(), 1);
    for (auto _ : state) {
        spu.advance(768ull * 1024);
        spu.dropFrames(1024, 0);
        spu2_bench::timedCopy(state, dst.data(), src.data(), 4096);
    }
}
BENCHMARK(BM_ReferenceMemcpy4KiBAfterMix)->UseManualTime()->Iterations(2000);

}  // namespace
