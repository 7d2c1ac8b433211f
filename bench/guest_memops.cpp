// The guest memcpy, memset, memmove and strlen stubs against the host calls on the same
// bytes: the block stubs cost a few translations per call, not one per byte.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "runtime/ps2_runtime.h"
#include "stubs/libc/memory_functions.h"
#include "stubs/libc/string_functions.h"

namespace {

// Stub benchmarks pass guest addresses and a length through a register context, while their host
// twins work on the same RAM bytes through plain pointers. One Rig, built on first use, serves
// them all, so whatever a benchmark writes is still there for the next. The two bases lie 7 MiB
// apart, so the largest copy, 1 MiB, never runs from one region into the other.
constexpr uint32_t kSrc = 0x100000, kDst = 0x800000;

struct Rig {
    // 32 MiB of 0x11 leaves no zero byte in the source region, so strlen stops only at a
    // terminator put there on purpose.
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x2000000, 0x11);
    PS2Runtime runtime;
    R5900Context ctx{};
    // Registers 4 to 6 are the MIPS argument registers a0 to a2. Addresses are offsets into ram,
    // and the stub's result is not read back.
    void call(GuestFunction f, uint32_t a0, uint32_t a1, uint32_t a2) {
        ctx.gpr[4].lo = a0;
        ctx.gpr[5].lo = a1;
        ctx.gpr[6].lo = a2;
        f(ram.data(), ctx, runtime);
    }
};
Rig& rig() {
    static Rig r;
    return r;
}

void BM_StubMemcpy(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) rig().call(ps2_stubs::memcpy, kDst, kSrc, n);
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
void BM_HostMemcpy(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    uint8_t* ram = rig().ram.data();
    for (auto _ : state) {
        std::memcpy(ram + kDst, ram + kSrc, n);
        // Makes the compiler assume the copied bytes are read, so it cannot drop the copy as dead.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
void BM_StubMemset(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) rig().call(ps2_stubs::memset, kDst, 0x22, n);
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
void BM_HostMemset(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    uint8_t* ram = rig().ram.data();
    for (auto _ : state) {
        std::memset(ram + kDst, 0x22, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
void BM_StubMemmove(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    // The destination starts one byte above the source, so at n = 64 the ranges share 63 bytes and
    // a plain ascending byte copy would smear the first byte.
    for (auto _ : state) rig().call(ps2_stubs::memmove, kDst + 1, kDst, n);
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
void BM_HostMemmove(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    uint8_t* ram = rig().ram.data();
    for (auto _ : state) {
        std::memmove(ram + kDst + 1, ram + kDst, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
void BM_StubStrlen(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    // The terminator sits n bytes in, so n = 16 puts it at 0x100010 and the length is 16.
    rig().ram[kSrc + n] = 0;
    for (auto _ : state) rig().call(ps2_stubs::strlen, kSrc, 0, 0);
    // Without this, the 256-byte run would still stop at the zero left at offset 16.
    rig().ram[kSrc + n] = 0x11;
}
void BM_HostStrlen(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    rig().ram[kSrc + n] = 0;
    const char* s = reinterpret_cast<const char*>(rig().ram.data() + kSrc);
    // Keeps the otherwise unused length, and so the call, from being optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(std::strlen(s));
    rig().ram[kSrc + n] = 0x11;
}

BENCHMARK(BM_StubMemcpy)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_HostMemcpy)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_StubMemset)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_HostMemset)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_StubMemmove)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_HostMemmove)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_StubStrlen)->Arg(16)->Arg(256);
BENCHMARK(BM_HostStrlen)->Arg(16)->Arg(256);

}  // namespace
