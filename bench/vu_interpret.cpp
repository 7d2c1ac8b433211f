// A VU1 transform loop (LQI, MULA/MADDA x4, DIV, WAITQ, SQI, IBNE, then one XGKICK of
// the results) run through startProgram with the VIF1 kick's budget of 0x10000 cycles
// on each road: the reference stepper (in both modes), the precise and the fast block
// interpreter, and compiled blocks in both modes (the precise ones on the loop with a
// flag read added). The counters give VU cycles per second and the share of the real
// VU1 clock (294,912,000 cycles per second); a memcpy of the loop's vertex bytes runs
// beside them in the same run as the host reference. Goals: interpreters fast >= 0.3x
// the clock, precise >= 0.15x, both >= 5x the stepper; compiled >= 1x the clock and
// >= 3x the fast interpreter. BM_VuCompileBlock gives the compile time and code bytes
// of one 64-pair block.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tests/vu/vu_encoder.h"
#include "vu/jit/vu_jit.h"
#include "vu/vector_unit.h"
#include "runtime/vu_machine_port.h"
#include "vu/vu_stepper_ops.h"

using namespace vuenc;

namespace {

constexpr double kVu1Clock = 294912000.0;
constexpr uint32_t kVertices = 400;
constexpr uint32_t kOutput = 0x200;  // quadword of the first result; the GIFtag sits just before

class BenchMachine final : public VuMachinePort {
public:
    std::vector<uint8_t> micro = std::vector<uint8_t>(0x4000);
    uint64_t packets = 0;
    uint8_t* vuMicroMemory(int unit) override { return unit == 1 ? micro.data() : nullptr; }
    uint64_t vuMicroVersion(int) const override { return 1; }
    void submitGifPacket(uint32_t, const uint8_t* bytes, uint32_t count, bool, bool) override {
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(count);
        ++packets;
    }
};

// The stepper declines to interpret; the interpreters run as the unit picks them.
class StepperOps final : public VuCoreStepperOps {
public:
    bool interpret(VectorUnit&, bool, const uint8_t*, uint32_t, uint64_t, bool&) override { return false; }
};

void putPair(std::vector<uint8_t>& micro, uint32_t index, uint32_t lowerWord, uint32_t upperWord) {
    std::memcpy(&micro[index * 8], &lowerWord, 4);
    std::memcpy(&micro[index * 8 + 4], &upperWord, 4);
}

// With `readsFlags` an FSAND in the branch's delay slot makes the unit pick the precise
// road (and its control word); it costs no cycle.
void writeProgram(std::vector<uint8_t>& m, bool readsFlags) {
    putPair(m, 0, lqi(XYZW, 1, 1), kUNop);                            // VF1 = vertex, VI1++
    putPair(m, 1, kLNop, upperExt(0x18, XYZW, 10, 1));                // MULAx ACC = VF10 * VF1.x
    putPair(m, 2, kLNop, upperExt(0x09, XYZW, 11, 1));                // MADDAy
    putPair(m, 3, kLNop, upperExt(0x0A, XYZW, 12, 1));                // MADDAz
    putPair(m, 4, kLNop, maddbc(3, XYZW, 2, 13, 1));                  // MADDw VF2 = ACC + VF13 * VF1.w
    putPair(m, 5, div(0, 3, 2, 3), kUNop);                            // Q = 1 / VF2.w
    putPair(m, 6, kWaitq, kUNop);
    putPair(m, 7, kLNop, upper(0x1C, X | Y | Z, 3, 2, 0));            // MULq.xyz VF3 = VF2 * Q
    putPair(m, 8, iaddi(3, 3, -1), kUNop);
    putPair(m, 9, sqi(XYZW, 3, 2), kUNop);                            // result, VI2++
    putPair(m, 10, ibne(3, 0, -11), kUNop);                           // back to pair 0
    putPair(m, 11, readsFlags ? fsand(5, 0x3) : kLNop, kUNop);
    putPair(m, 12, xgkick(4), kUNop);
    putPair(m, 13, kLNop, kUNop | kE);
    putPair(m, 14, kLNop, kUNop);
}

enum class Road { Stepper, Interpreter, Compiled };

void BM_VuTransformLoop(benchmark::State& state, Road road, bool readsFlags) {
    BenchMachine machine;
    writeProgram(machine.micro, readsFlags);
    StepperOps ops;
    VectorUnit vu(1);
    if (road == Road::Stepper) vu.setStepperOps(&ops);
    if (road != Road::Compiled) vu.jitState().hostHasAvx = nullptr;  // no code buffer: interpreted
    std::vector<uint8_t> data(0x4000);
    for (uint32_t v = 0; v < kVertices; ++v) {
        const float vertex[4] = {1.0f + v, 2.0f - v * 0.5f, 0.25f * v, 1.0f};
        std::memcpy(&data[v * 16], vertex, 16);
    }
    const uint64_t tag = kVertices | (1ull << 15) | (1ull << 60);  // EOP, PACKED, one register
    const uint64_t regs = 0x5;                                     // XYZF2
    std::memcpy(&data[(kOutput - 1) * 16], &tag, 8);
    std::memcpy(&data[(kOutput - 1) * 16 + 8], &regs, 8);
    VuRegisters& r = vu.regs();
    const float matrix[4][4] = {{0.9f, 0.1f, 0.0f, 0.0f}, {-0.1f, 0.9f, 0.2f, 0.0f}, {0.0f, -0.2f, 1.1f, 0.01f},
                                {5.0f, 6.0f, 7.0f, 1.0f}};
    for (int row = 0; row < 4; ++row)
        for (int k = 0; k < 4; ++k) r.vf[10 + row][k] = vuBitsOf(matrix[row][k]);

    uint64_t cycles = 0;
    for (auto _ : state) {
        r.vi[1] = 0;
        r.vi[2] = kOutput;
        r.vi[3] = kVertices;
        r.vi[4] = kOutput - 1;
        const uint64_t before = vu.cycle;
        vu.startProgram(machine.micro.data(), 0x4000, data.data(), 0x4000, nullptr, &machine, 0, 0, 0, 0x10000);
        cycles += vu.cycle - before;
        benchmark::DoNotOptimize(data.data());
    }
    if (vu.halted || r.vi[3] != 0 || machine.packets != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("the loop did not run");
    const VuJit& j = vu.jitState();
    if (road == Road::Compiled && (!j.codeBase || j.codeUsed <= j.codeResetPoint))
        state.SkipWithError("no compiled code ran");
    state.counters["preciseMode"] = vu.preciseMode;
    state.counters["vu_cycles_per_s"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
    state.counters["x_vu1_clock"] =
        benchmark::Counter(static_cast<double>(cycles) / kVu1Clock, benchmark::Counter::kIsRate);
}

// Host reference: the loop's vertex bytes in and out, copied.
void BM_MemcpyVertexBytes(benchmark::State& state) {
    std::vector<uint8_t> in(kVertices * 16, 1), out(kVertices * 16);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

// One block of 64 multiply-add pairs compiled from scratch (the blocks are dropped
// between iterations, which is not timed).
// With `liveFlags` an FSAND at the end reads the status flag, so every pair's flags
// are live (the heaviest precise form).
void BM_VuCompileBlock(benchmark::State& state, bool precise, bool liveFlags) {
    BenchMachine machine;
    for (uint32_t n = 0; n < 64; ++n)
        putPair(machine.micro, n, n % 3 == 0 ? lqi(XYZW, 1 + n % 7, 1) : kLNop,
                maddbc(n & 3, XYZW, 1 + (n + 2) % 9, 1 + n % 8, 1 + (n + 5) % 9));
    putPair(machine.micro, 64, liveFlags ? fsand(5, 0x3) : kLNop, kUNop | kE);
    putPair(machine.micro, 65, kLNop, kUNop);
    VectorUnit vu(1);
    std::vector<uint8_t> data(0x4000);
    vu.startProgram(machine.micro.data(), 0x4000, data.data(), 0x4000, nullptr, &machine, 0, 0, 0, 0x10000);
    VuJit& j = vu.jitState();
    for (auto _ : state) {
        state.PauseTiming();
        j.flushBlocks();
        state.ResumeTiming();
        benchmark::DoNotOptimize(j.compileBlock(vu, 0, precise));
    }
    state.counters["code_bytes"] = static_cast<double>(j.codeUsed - j.codeResetPoint);
}

BENCHMARK_CAPTURE(BM_VuTransformLoop, StepperFastMode, Road::Stepper, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VuTransformLoop, StepperPreciseMode, Road::Stepper, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VuTransformLoop, PreciseInterpreter, Road::Interpreter, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VuTransformLoop, FastInterpreter, Road::Interpreter, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VuTransformLoop, CompiledPreciseMode, Road::Compiled, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VuTransformLoop, CompiledFastMode, Road::Compiled, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VuCompileBlock, Fast, false, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VuCompileBlock, Precise, true, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VuCompileBlock, PreciseLiveFlags, true, true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyVertexBytes);

}  // namespace
