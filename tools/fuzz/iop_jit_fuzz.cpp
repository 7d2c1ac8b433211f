// libFuzzer target for the IOP block JIT: the input's bytes seed a random MIPS I program
// with its start state (tests/iop/iop_program_gen.h) and the budgets of its runs; the
// program (on odd seeds one that rewrites its own code) runs through compiled blocks,
// with the interpreter taking every instruction they leave, and on the interpreter
// alone. Any difference in the context after a run
// (registers, delay state, pc), in the cycles a run reports, or in RAM and the written
// map at the end aborts with the first one found.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "iop/machine/iop_interpreter.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/jit/iop_jit.h"
#include "tests/iop/iop_program_gen.h"
#include "tools/fuzz/iop_fuzz_machines.h"

using namespace qorv::iop::detail;
using namespace iopgen;

namespace {

struct Machines {
    IopMemory jitMemory, plainMemory;
    IopJit jit{jitMemory};
};

Machines& machines() {
    static Machines m;  // one code buffer for the whole run
    return m;
}

[[noreturn]] void differ(uint32_t seed, const std::string& what) {
    std::fprintf(stderr, "IOP JIT differs from the interpreter (seed %u): %s\n", seed, what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t seed;
    std::memcpy(&seed, data, 4);
    Machines& m = machines();
    if (!m.jit.enabled()) return 0;
    ProgramGenerator g(seed);
    std::vector<uint32_t> code(kCodeEnd / 4);
    for (auto& w : code) w = g.word();
    // Odd seeds rewrite their own code: a loop where the program starts stores into
    // itself and beside itself, and the data holds instructions for it to copy.
    const bool rewrite = seed & 1;
    if (rewrite) plantRewritingLoop(g, code);
    const std::vector<uint8_t> bytes = dataBytes(g, rewrite);
    for (IopMemory* mem : {&m.jitMemory, &m.plainMemory}) loadProgram(*mem, code, bytes);
    m.jit.reset();
    IopCpuState cpu = startState(g, rewrite);
    IopCpuState plain = cpu;
    RunLimits limits(data, size, g);  // the rest of the input picks the budgets of the runs

    uint64_t done = 0;
    constexpr uint64_t kTotal = 2000;
    while (done < kTotal) {
        if (!cpu.loadDelayPending && !cpu.inDelaySlot) {
            const uint32_t limit = limits.next();
            uint32_t reason = 0;
            const uint32_t n = m.jit.run(cpu, limit, reason);
            if (n > limit) differ(seed, "a run went past its budget");
            if (reason == kJitExitBudget && n != limit) differ(seed, "a budget exit before the budget was spent");
            for (uint32_t i = 0; i < n; ++i) iopInterpretStep(m.plainMemory, plain);
            done += n;
            if (const std::string d = firstDifference(cpu, plain); !d.empty()) differ(seed, "after a run: " + d);
            if (reason == kJitExitBudget) continue;
            if (reason == kJitExitNoBlock && m.jit.compileBlock(cpu.pc)) continue;
        }
        iopInterpretStep(m.jitMemory, cpu);
        iopInterpretStep(m.plainMemory, plain);
        ++done;
        if (const std::string d = firstDifference(cpu, plain); !d.empty()) differ(seed, "after a step: " + d);
    }
    if (const std::string d = memoryDifference(m.jitMemory, m.plainMemory, false); !d.empty()) differ(seed, d);
    return 0;
}
