// IOP instructions per second of the R3000 interpreter and of the block JIT, run as
// nested calls: a hand-written bitwise CRC-32 over 64 KiB of IOP RAM, and the gcc-built
// bitwise CRC-32 and insertion sort of tests/iop/irx/routines.c (each on the interpreter
// alone, QORV_DISABLE_IOP_JIT set, and on the JIT). The counters print each rate beside
// its references in the same run: the real IOP's 36.864 M instructions per second
// (target: at least ten times that), zlib's crc32 on the host over the same bytes, and
// qemu-mipsel running the same gcc-built routines as a static Linux program (the
// yardstick of a compiled IOP path). The import-call benchmark prices a call through an
// import stub beside a call of a plain guest function.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "iop/machine/export_registry.h"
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
enum : uint32_t { v0 = 2, a0 = 4, a1 = 5, t0 = 8, t1 = 9, t2 = 10, t3 = 11, s0 = 16, ra = 31 };
constexpr double kTarget = 10 * 36.864e6;

// The machine of a runtime made while this lives runs on the interpreter alone.
struct InterpreterOnly {
    explicit InterpreterOnly(bool on) : on(on) {
        if (on) ::setenv("QORV_DISABLE_IOP_JIT", "1", 1);
    }
    ~InterpreterOnly() {
        if (on) ::unsetenv("QORV_DISABLE_IOP_JIT");
    }
    bool on;
};

// A runtime whose IOP machine runs on the JIT or on the interpreter alone.
struct IopRuntime {
    explicit IopRuntime(bool jit) : only(!jit), runtime(std::make_unique<PS2Runtime>()) {}
    InterpreterOnly only;
    std::unique_ptr<PS2Runtime> runtime;
    IopEmulator& machine() { return runtime->iopCore()->machine(); }
};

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

void handCrc32(benchmark::State& state, bool jit) {
    IopRuntime runtime(jit);
    IopEmulator& machine = runtime.machine();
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
    state.counters["target_inst_per_s"] = kTarget;
}
void BM_IopInterpreterCrc32(benchmark::State& state) { handCrc32(state, false); }
void BM_IopJitCrc32(benchmark::State& state) { handCrc32(state, true); }
BENCHMARK(BM_IopInterpreterCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IopJitCrc32)->Unit(benchmark::kMillisecond);

// Reference: zlib's table-driven crc32 on the same 64 KiB.
void BM_ReferenceZlibCrc32(benchmark::State& state) {
    std::vector<uint8_t> data(kBytes);
    for (uint32_t i = 0; i < kBytes; ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    for (auto _ : state) benchmark::DoNotOptimize(::crc32(0, data.data(), kBytes));
}
BENCHMARK(BM_ReferenceZlibCrc32)->Unit(benchmark::kMillisecond);

#ifdef LQ_IRX_FIXTURE_DIR
// Modes of routines_run (tests/iop/irx/routines.h).
constexpr uint32_t kRoutinesCrc = 0x52, kRoutinesSort = 0x53;

struct Routines {
    explicit Routines(bool jit = false) : runtime(jit) {}
    IopRuntime runtime;
    IopEmulator& machine = runtime.machine();
    uint32_t entry = 0, gp = 0;
    bool load() {
        std::ifstream f(std::string(LQ_IRX_FIXTURE_DIR) + "/routines.irx", std::ios::binary);
        const std::vector<uint8_t> image{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        if (image.empty() || !machine.loadIrx("routines.irx", image, nullptr, 0).ok) return false;
        entry = machine.modules().begin()->second.entry;
        gp = machine.modules().begin()->second.gp;
        return true;
    }
    uint64_t call(uint32_t mode, uint32_t reps, uint32_t& result) {
        const uint64_t before = machine.steps();
        result = machine.executor().callWithBudget(entry, mode, reps, 0, 0, gp, 0xFFFFFFFF);
        return machine.steps() - before;
    }
};

void routineOn(benchmark::State& state, uint32_t mode, bool jit) {
    Routines r(jit);
    if (!r.load()) {
        state.SkipWithError("routines.irx fixture missing");
        return;
    }
    uint64_t instructions = 0;
    uint32_t result = 0;
    for (auto _ : state) instructions += r.call(mode, 1, result);
    state.counters["iop_inst_per_s"] = benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
    state.counters["target_inst_per_s"] = kTarget;
}
void BM_IopInterpreterGccCrc32(benchmark::State& state) { routineOn(state, kRoutinesCrc, false); }
void BM_IopInterpreterGccSort(benchmark::State& state) { routineOn(state, kRoutinesSort, false); }
void BM_IopJitGccCrc32(benchmark::State& state) { routineOn(state, kRoutinesCrc, true); }
void BM_IopJitGccSort(benchmark::State& state) { routineOn(state, kRoutinesSort, true); }
BENCHMARK(BM_IopInterpreterGccCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IopInterpreterGccSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IopJitGccCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IopJitGccSort)->Unit(benchmark::kMillisecond);

#ifdef LQ_QEMU_MIPSEL
// Yardstick: the same routine under qemu-mipsel. The instruction count is ours for the
// same code (one pass times the passes); qemu's start-up is taken off by timing a run of
// no passes beside each measured one.
double qemuSeconds(uint32_t mode, uint32_t reps, std::string& output) {
    const std::string command = std::string(LQ_QEMU_MIPSEL) + " " + LQ_IRX_FIXTURE_DIR + "/routines-linux.elf " +
                                std::to_string(mode) + " " + std::to_string(reps);
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char line[32] = {};
    output = std::fgets(line, sizeof line, pipe) ? line : "";
    if (pclose(pipe) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void routineOnQemu(benchmark::State& state, uint32_t mode) {
    Routines r;
    if (!r.load()) {
        state.SkipWithError("routines.irx fixture missing");
        return;
    }
    uint32_t one = 0, none = 0;
    const uint64_t perPass = r.call(mode, 1, one) - r.call(mode, 0, none);
    // Enough passes (about 5e8 instructions) that qemu's start-up is small beside them.
    const auto reps = static_cast<uint32_t>(5e8 / static_cast<double>(perPass)) | 1;
    double busy = 0;
    uint64_t instructions = 0;
    for (auto _ : state) {
        std::string out, first;
        const double t = qemuSeconds(mode, reps, out), t0 = qemuSeconds(mode, 0, first);
        if (t < 0 || t0 < 0 || out.size() != 9) {
            state.SkipWithError("qemu-mipsel failed");
            return;
        }
        state.SetIterationTime(t);
        busy += t - t0;
        instructions += perPass * reps;
    }
    std::string out;
    qemuSeconds(mode, 1, out);
    if (std::strtoul(out.c_str(), nullptr, 16) != one) state.SkipWithError("qemu-mipsel disagrees with the interpreter");
    state.counters["qemu_inst_per_s"] = static_cast<double>(instructions) / busy;
    state.counters["target_inst_per_s"] = kTarget;
}
void BM_QemuMipselGccCrc32(benchmark::State& state) { routineOnQemu(state, kRoutinesCrc); }
void BM_QemuMipselGccSort(benchmark::State& state) { routineOnQemu(state, kRoutinesSort); }
BENCHMARK(BM_QemuMipselGccCrc32)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QemuMipselGccSort)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
#endif
#endif

// Import calls: a guest loop calling a dmacman function through its import stub (served
// inline by the executor) against the same loop calling a plain guest function that
// only returns. Counters: seconds and interpreter steps per call.
constexpr uint32_t kLoopCalls = 10000;
uint32_t J(uint32_t op, uint32_t target) { return op << 26 | (target >> 2 & 0x3FFFFFF); }

void callLoop(benchmark::State& state, bool throughImport) {
    using qorv::iop::detail::ExportRegistry;
    PS2Runtime runtime;
    IopEmulator& machine = runtime.iopCore()->machine();
    auto& mem = machine.memory();
    constexpr uint32_t kTable = 0x3000, kStub = kTable + 20, kPlain = 0x3800;
    // An import table for dmacman 1.1 with one stub, function 4.
    mem.write32(kTable, ExportRegistry::kImportMagic);
    mem.write16(kTable + 8, 0x0101);
    mem.writeBlock(kTable + 12, "dmacman\0", 8);
    const uint32_t stub[] = {0x03E00008, 0x24000004, 0, 0};
    mem.writeBlock(kStub, stub, sizeof stub);
    const uint32_t plain[] = {0x03E00008, 0};
    mem.writeBlock(kPlain, plain, sizeof plain);
    // s0 = ra; loop: jal f; nop; addiu a1, a1, -1; bne a1, zero, loop; nop; jr s0; nop
    const uint32_t loop[] = {R(37, ra, 0, s0), J(3, throughImport ? kStub : kPlain), 0, I(9, a1, a1, 0xFFFF),
                             I(5, a1, 0, static_cast<uint32_t>(-4)), 0, R(8, s0, 0, 0), 0};
    mem.writeBlock(kCode, loop, sizeof loop);
    uint64_t steps = 0, calls = 0;
    for (auto _ : state) {
        const uint64_t before = machine.steps();
        machine.executor().callWithBudget(kCode, 0, kLoopCalls, 0, 0, 0, 0xFFFFFFFF);
        steps += machine.steps() - before;
        calls += kLoopCalls;
    }
    state.counters["s_per_call"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["steps_per_call"] = static_cast<double>(steps) / static_cast<double>(calls);
}
void BM_IopImportCall(benchmark::State& state) { callLoop(state, true); }
void BM_ReferencePlainGuestCall(benchmark::State& state) { callLoop(state, false); }
BENCHMARK(BM_IopImportCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferencePlainGuestCall)->Unit(benchmark::kMicrosecond);

}  // namespace
