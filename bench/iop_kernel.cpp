// The cost of the IOP kernel-library emulation, printed beside its references measured
// in the same run:
// - BM_IopImportCall: IOP code calling a thread-library function (GetThreadId) in a loop,
//   against BM_IopPlainCall, the same loop calling a plain two-instruction IOP function;
// - BM_IopSemaphorePingPong: two IOP threads handing a semaphore back and forth through
//   advance(), each hand-over a block, a switch and a wake, against the plain loop's
//   rate of IOP instructions.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>

#include "tests/iop/fake_iop_host.h"
#include "iop/machine/export_registry.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/iop_thread_manager.h"

namespace {

using namespace qorv::iop::detail;

constexpr uint32_t R(uint32_t f, uint32_t s, uint32_t t, uint32_t d) { return s << 21 | t << 16 | d << 11 | f; }
constexpr uint32_t I(uint32_t op, uint32_t s, uint32_t t, uint32_t imm) { return op << 26 | s << 21 | t << 16 | (imm & 0xFFFF); }
constexpr uint32_t J(uint32_t target) { return 3u << 26 | (target >> 2 & 0x3FFFFFF); }
enum : uint32_t { zero = 0, v0 = 2, a0 = 4, t0 = 8, t9 = 25, s0 = 16, s1 = 17, ra = 31 };
constexpr uint32_t kNop = 0;
constexpr uint32_t kJrRa = R(8, ra, 0, 0);
constexpr uint32_t kLoop = 0x1000, kLeaf = 0x1100, kThreadA = 0x2000, kThreadB = 0x2100, kCounter = 0x30000;
constexpr uint32_t kImports = 0x4000;  // thbase at +0 (function 20), thsemap at +0x40 (6, 8)
constexpr uint32_t kIterations = 10000;

struct Machine {
    qorv::iop::test::FakeIopHost host;
    IopEmulator machine{host};
    IopMemory& mem = machine.memory();

    void put(uint32_t at, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) {
            mem.write32(at, w);
            at += 4;
        }
    }
    // An import table with one stub per function number given; answers the stubs' base.
    uint32_t imports(uint32_t at, const char* name, std::initializer_list<uint32_t> functions) {
        mem.write32(at, ExportRegistry::kImportMagic);
        mem.write16(at + 8, 0x0101);
        char field[8] = {};
        for (int i = 0; i < 8 && name[i]; ++i) field[i] = name[i];
        mem.writeBlock(at + 12, field, 8);
        uint32_t stub = at + 20;
        for (uint32_t f : functions) {
            put(stub, {kJrRa, 0x24000000u | f});
            stub += 8;
        }
        put(stub, {0, 0});
        return at + 20;
    }
    // loop(a0 = n): n calls of `target`; its own return address waits in s1.
    void loop(uint32_t target) {
        put(kLoop, {R(33, a0, zero, s0), R(33, ra, zero, s1), J(target), kNop, I(9, s0, s0, 0xFFFF),
                    I(5, s0, zero, 0xFFFC), kNop, R(8, s1, 0, 0), kNop});
    }
};

void runLoop(benchmark::State& state, bool import) {
    Machine m;
    const uint32_t stub = m.imports(kImports, "thbase", {20});
    m.put(kLeaf, {kJrRa, kNop});
    m.loop(import ? stub : kLeaf);
    uint64_t calls = 0, steps = 0;
    for (auto _ : state) {
        const uint64_t before = m.machine.steps();
        m.machine.executor().callWithBudget(kLoop, kIterations, 0, 0, 0, 0, 0xFFFFFFFF);
        const uint64_t ran = m.machine.steps() - before;
        if (ran != kIterations * (import ? 6 : 7) + 4) {
            state.SkipWithError("the loop did not run its calls");
            break;
        }
        steps += ran;
        calls += kIterations;
    }
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
    state.counters["iop_inst_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}

void BM_IopImportCall(benchmark::State& state) { runLoop(state, true); }
void BM_IopPlainCall(benchmark::State& state) { runLoop(state, false); }

void BM_IopSemaphorePingPong(benchmark::State& state) {
    Machine m;
    const uint32_t sema = m.imports(kImports + 0x40, "thsemap", {6, 8});
    const uint32_t signal = sema, wait = sema + 8;
    // Thread A counts its rounds: signal B, wait A. Thread B: signal A, wait B.
    m.put(kThreadA, {I(15, 0, t9, kCounter >> 16), I(35, t9, t0, 0), kNop, I(9, t0, t0, 1), I(43, t9, t0, 0),
                     I(9, zero, a0, 2), J(signal), kNop, I(9, zero, a0, 1), J(wait), kNop, I(4, 0, 0, 0xFFF5), kNop});
    m.put(kThreadB, {I(9, zero, a0, 1), J(signal), kNop, I(9, zero, a0, 2), J(wait), kNop, I(4, 0, 0, 0xFFF9), kNop});
    ThreadManager& tm = m.machine.threadManager();
    IopCpuState host;
    constexpr uint32_t kBlock = 0x5000;
    m.put(kBlock, {0, 0, 0, 1});
    host.gpr[a0] = kBlock;
    tm.handleThsemap(4, host);
    tm.handleThsemap(4, host);
    for (uint32_t entry : {kThreadA, kThreadB}) {
        m.put(kBlock + 0x20, {0, 0, entry, 0x400, 10});
        host.gpr[a0] = kBlock + 0x20;
        tm.handleThbase(4, host, 0);
        host.gpr[a0] = host.gpr[v0];
        tm.handleThbase(6, host, 0);
    }
    const uint64_t startCycles = m.machine.cycles();
    for (auto _ : state) m.machine.advance(100000);
    const double rounds = m.mem.read32(kCounter);
    state.counters["rounds_per_s"] = benchmark::Counter(rounds, benchmark::Counter::kIsRate);
    state.counters["iop_cycles_per_s"] =
        benchmark::Counter(static_cast<double>(m.machine.cycles() - startCycles), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_IopPlainCall);
BENCHMARK(BM_IopImportCall);
BENCHMARK(BM_IopSemaphorePingPong);

}  // namespace
