// Display capture beside a plain 4 MiB memcpy (compare the times):
//   the snapshot under the backend lock (a capture with no circuit in use does only
//   that) within 2x of the memcpy,
//   the whole capture and the compose alone of a 640x448 CT32 picture and of two
//   merged circuits well under a millisecond on one core.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "tests/gs/cpu_backend_access.h"

namespace {

struct Rig {
    std::vector<uint8_t> vram = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    Rig() {
        for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint8_t(i * 131 + (i >> 11));
        be->attachMemory(vram.data(), kGSMemorySize);
    }
};

constexpr uint64_t kDisplay640x448 = 2559ull << 32 | 447ull << 44 | 3ull << 23;

GSDisplayState singleCt32() {
    GSDisplayState s;
    s.pmode = 1;
    s.dispfb1 = 0x20 | 10u << 9;
    s.display1 = kDisplay640x448;
    return s;
}

GSDisplayState mergedCircuits() {
    GSDisplayState s;
    s.pmode = 3 | 0x80u << 8;
    s.dispfb1 = 0x20 | 10u << 9;
    s.dispfb2 = 0xC0 | 10u << 9;
    s.display1 = s.display2 = kDisplay640x448;
    s.bgcolor = 0x203040;
    return s;
}

void BM_Memcpy4MiB(benchmark::State& state) {
    std::vector<uint8_t> src(kGSMemorySize, 1), dst(kGSMemorySize);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Memcpy4MiB);

void BM_CaptureSnapshotOnly(benchmark::State& state) {
    Rig rig;
    const GSDisplayState none;
    for (auto _ : state) benchmark::DoNotOptimize(rig.be->captureDisplay(none));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kGSMemorySize));
}
BENCHMARK(BM_CaptureSnapshotOnly);

void BM_Capture(benchmark::State& state, GSDisplayState display) {
    Rig rig;
    for (auto _ : state) benchmark::DoNotOptimize(rig.be->captureDisplay(display));
}
BENCHMARK_CAPTURE(BM_Capture, ct32_640x448, singleCt32())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Capture, merged_640x448, mergedCircuits())->Unit(benchmark::kMicrosecond);

void BM_Compose(benchmark::State& state, GSDisplayState display) {
    Rig rig;
    for (auto _ : state) benchmark::DoNotOptimize(rasterOf(*rig.be).composeDisplay(display));
}
BENCHMARK_CAPTURE(BM_Compose, ct32_640x448, singleCt32())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Compose, merged_640x448, mergedCircuits())->Unit(benchmark::kMicrosecond);

}  // namespace
