// The SPU2 mixer: one second of output (48000 frames) of 48 looping voices with both
// reverbs running, against real time (x_realtime: seconds of sound per second of one
// core); an idle advance, which should cost one test and no lock; and a 1024-frame
// pull against its reference, a memcpy of the same 4 KiB timed the same way.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "spu2/spu2.h"

namespace {

void setUpVoices(Spu2& spu) {
    std::mt19937 rng(11);
    uint8_t* ram = spu.soundRam();
    for (uint32_t loop = 0; loop < 8; ++loop) {
        for (uint32_t b = 0; b < 8; ++b) {
            uint8_t* block = ram + (0x1000 + loop * 64 + b * 8) * 2;
            block[0] = static_cast<uint8_t>((rng() % 5) << 4 | (4 + rng() % 8));
            block[1] = b == 0 ? 0x04 : b == 7 ? 0x03 : 0x00;
            for (int i = 2; i < 16; ++i) block[i] = static_cast<uint8_t>(rng());
        }
    }
    for (uint32_t c = 0; c < 2; ++c) {
        const uint32_t base = c * 0x400;
        for (uint32_t n = 0; n < 24; ++n) {
            const uint32_t v = base + n * 0x10;
            spu.writeRegister(v + 0x0, 0x3FFF);
            spu.writeRegister(v + 0x2, 0x3FFF);
            spu.writeRegister(v + 0x4, static_cast<uint16_t>(0x0800 + n * 0xB2));
            spu.writeRegister(v + 0x6, 0x00FF);
            spu.writeRegister(v + 0x8, 0x1FC0);
            const uint32_t start = 0x1000 + (n % 8) * 64;
            spu.writeRegister(base + 0x1C0 + n * 12 + 2, static_cast<uint16_t>(start));
        }
        spu.writeRegister(base + 0x194, 0xFFFF);  // voices 0-15 also wet right
        spu.writeRegister(base + 0x18C, 0xFFFF);  // and wet left
        spu.writeRegister(base + 0x2E0, 0x000F);
        spu.writeRegister(base + 0x2E2, 0x8000);
        for (uint32_t i = 0; i < 22; ++i) spu.writeRegister(base + 0x2E6 + 4 * i, static_cast<uint16_t>(0x200 + i * 0x2F1));
        for (uint32_t k = 0; k < 10; ++k)
            spu.writeRegister(0x760 + c * 0x28 + 0x14 + 2 * k, static_cast<uint16_t>(0x2000 + k * 0x400));
        spu.writeRegister(0x760 + c * 0x28 + 0x4, 0x3000);  // reverb return
        spu.writeRegister(0x760 + c * 0x28 + 0x6, 0x3000);
        spu.writeRegister(base + 0x19A, 0x0080);
        spu.writeRegister(base + 0x1A0, 0xFFFF);
        spu.writeRegister(base + 0x1A2, 0x00FF);
    }
}

void BM_Spu2MixOneSecond(benchmark::State& state) {
    Spu2 spu;
    setUpVoices(spu);
    std::vector<StereoFrame> out(48000);
    for (auto _ : state) {
        std::lock_guard lock(spu.mutex());
        spu.mixFrames(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Spu2MixOneSecond)->Unit(benchmark::kMillisecond);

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
    setUpVoices(spu);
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
        benchmark::DoNotOptimize(src.data());
        const auto begin = std::chrono::steady_clock::now();
        std::memcpy(dst.data(), src.data(), 4096);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
}
BENCHMARK(BM_ReferenceMemcpy4KiB)->UseManualTime()->Iterations(2000);

// The reference again after the same 1024-frame mix, whose passes through sound RAM and
// the voices leave the caches as the pull finds them.
void BM_ReferenceMemcpy4KiBAfterMix(benchmark::State& state) {
    Spu2 spu;
    setUpVoices(spu);
    std::vector<StereoFrame> src(1024), dst(1024);
    std::vector<StereoFrame> first(1);
    spu.pullFrames(first.data(), 1);
    for (auto _ : state) {
        spu.advance(768ull * 1024);
        spu.dropFrames(1024, 0);
        benchmark::DoNotOptimize(src.data());
        const auto begin = std::chrono::steady_clock::now();
        std::memcpy(dst.data(), src.data(), 4096);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
}
BENCHMARK(BM_ReferenceMemcpy4KiBAfterMix)->UseManualTime()->Iterations(2000);

}  // namespace
