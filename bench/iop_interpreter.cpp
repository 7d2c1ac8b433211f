// IOP instructions per second of the R3000 interpreter on a bitwise CRC-32 over 64 KiB
// of IOP RAM, run as a nested call. The counters print the rate beside its references in
// the same run: the real IOP's 36.864 M instructions per second (target: at least ten
// times that) and zlib's crc32 on the host over the same bytes.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"
#include "iop/iop_core.h"
#include "runtime/ps2_runtime.h"

namespace {

using qorv::iop::detail::IopEmulator;

constexpr uint32_t kCode = 0x1000, kData = 0x20000, kBytes = 0x10000;
constexpr uint32_t R(uint32_t f, uint32_t s, uint32_t t, uint32_t d, uint32_t sh = 0) {
    return s << 21 | t << 16 | d << 11 | sh << 6 | f;
}
constexpr uint32_t I(uint32_t op, uint32_t s, uint32_t t, uint32_t imm) { return op << 26 | s << 21 | t << 16 | (imm & 0xFFFF); }
enum : uint32_t { v0 = 2, a0 = 4, a1 = 5, t0 = 8, t1 = 9, t2 = 10, t3 = 11, ra = 31 };

// crc32(a0 = bytes, a1 = length), one bit at a time.
const uint32_t kCrcRoutine[] = {
    I(15, 0, t3, 0xEDB8), I(13, t3, t3, 0x8320), I(9, 0, v0, 0xFFFF),
    I(4, a1, 0, 0xF), 0,                                      // outer: beq a1, zero, done
    I(36, a0, t0, 0), I(9, a0, a0, 1), R(38, v0, t0, v0), I(9, 0, t1, 8),
    I(12, v0, t2, 1), R(2, 0, v0, v0, 1), I(4, t2, 0, 2), 0,  // inner
    R(38, v0, t3, v0),
    I(9, t1, t1, 0xFFFF), I(5, t1, 0, static_cast<uint32_t>(-7)), 0,  // skip
    I(4, 0, 0, static_cast<uint32_t>(-15)), I(9, a1, a1, 0xFFFF),
    R(8, ra, 0, 0), R(39, v0, 0, v0),                         // done: jr ra; nor v0, v0, zero
};

void BM_IopInterpreterCrc32(benchmark::State& state) {
    PS2Runtime runtime;
    IopEmulator& machine = runtime.iopCore()->machine();
    auto& mem = machine.memory();
    mem.writeBlock(kCode, kCrcRoutine, sizeof kCrcRoutine);
    std::vector<uint8_t> data(kBytes);
    for (uint32_t i = 0; i < kBytes; ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    mem.writeBlock(kData, data.data(), data.size());
    const uint32_t want = static_cast<uint32_t>(::crc32(0, data.data(), kBytes));
    uint64_t instructions = 0;
    for (auto _ : state) {
        const uint64_t before = machine.steps();
        const uint32_t got = machine.executor().callWithBudget(kCode, kData, kBytes, 0, 0, 0, 0xFFFFFFFF);
        instructions += machine.steps() - before;
        if (got != want) {
            state.SkipWithError("CRC differs from zlib");
            break;
        }
    }
    state.counters["iop_inst_per_s"] = benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
    state.counters["target_inst_per_s"] = 10 * 36.864e6;
}
BENCHMARK(BM_IopInterpreterCrc32)->Unit(benchmark::kMillisecond);

// Reference: zlib's table-driven crc32 on the same 64 KiB.
void BM_ReferenceZlibCrc32(benchmark::State& state) {
    std::vector<uint8_t> data(kBytes);
    for (uint32_t i = 0; i < kBytes; ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    for (auto _ : state) benchmark::DoNotOptimize(::crc32(0, data.data(), kBytes));
}
BENCHMARK(BM_ReferenceZlibCrc32)->Unit(benchmark::kMillisecond);

}  // namespace
