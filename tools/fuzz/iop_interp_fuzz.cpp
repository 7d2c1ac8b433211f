// libFuzzer target for the interpreter's fast run (iopInterpretRun) against the plain
// step: the input's bytes seed a random MIPS I program with its start state
// (tests/iop/iop_program_gen.h) and the limits of the runs. Seeds with bit 1 set start in
// a loop of the shapes compiled code is made of and that the fast run takes its own ways
// (a compare and the branch on its result, a branch over one word, a word that only
// writes a register); odd seeds rewrite their own code as they run. The fast run takes
// the program under each limit, the plain step each instruction it declines, and a
// second machine runs the plain step alone. Any difference in the context after a run or
// a step, or in RAM, the written map, the code bits or the code generation at the end,
// aborts with the first one found.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "iop/machine/iop_interpreter.h"
#include "iop/machine/iop_interpreter_fast.h"
#include "iop/machine/iop_memory.h"
#include "tests/iop/iop_program_gen.h"
#include "tools/fuzz/iop_fuzz_machines.h"

using namespace qorv::iop::detail;
using namespace iopgen;

namespace {

struct Machines {
    IopMemory fastMemory, plainMemory;
};

Machines& machines() {
    static Machines m;  // two 2 MiB memories, made once for the whole run
    return m;
}

[[noreturn]] void differ(uint32_t seed, const std::string& what) {
    std::fprintf(stderr, "IOP fast run differs from the plain step (seed %u): %s\n", seed, what.c_str());
    std::abort();
}

// A short branch offset, mostly within the loop it sits in.
uint32_t nearOffset(ProgramGenerator& g) { return static_cast<uint32_t>(static_cast<int32_t>(g.pick(9)) - 4); }

// One shape of compiled code, appended to `out`; now and then a near miss of it (the
// branch tests another register, or against one other than r0).
void appendShape(ProgramGenerator& g, std::vector<uint32_t>& out) {
    static constexpr uint32_t kRegisterFunct[] = {0, 2, 3, 4, 6, 7, 16, 18, 32, 33, 34, 35, 36, 37, 38, 39, 42, 43};
    auto registerWord = [&] {
        if (g.pick(2)) return R(kRegisterFunct[g.pick(std::size(kRegisterFunct))], g.any(), g.any(), g.dest(), g.pick(32));
        return I(8 + g.pick(8), g.any(), g.dest(), g.pick(65536));
    };
    switch (g.pick(5)) {
        case 0: {  // slt / sltu / slti / sltiu, then beq / bne on its result
            const uint32_t rd = g.pick(20) == 0 ? 0 : g.dest();
            out.push_back(g.pick(2) ? R(42 + g.pick(2), g.any(), g.any(), rd) : I(10 + g.pick(2), g.any(), rd, g.pick(65536)));
            const uint32_t tested = g.pick(8) == 0 ? g.any() : rd;
            out.push_back(I(4 + g.pick(2), g.pick(2) ? tested : 0, g.pick(8) == 0 ? g.any() : (g.pick(2) ? 0 : tested),
                            nearOffset(g)));
            out.push_back(g.pick(2) ? 0 : registerWord());
            break;
        }
        case 1:  // a branch over one word: the delay slot, then the word it skips
            out.push_back(g.pick(4) == 0 ? I(1, g.any(), g.pick(2), 1) : I(4 + g.pick(4), g.any(), g.any(), 1));
            out.push_back(g.pick(3) == 0 ? 0 : registerWord());
            out.push_back(g.pick(4) == 0 ? g.word() : registerWord());
            break;
        case 2: out.push_back(registerWord()); break;
        default: out.push_back(g.word()); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t seed;
    std::memcpy(&seed, data, 4);
    Machines& m = machines();
    ProgramGenerator g(seed);
    std::vector<uint32_t> code(kCodeEnd / 4);
    for (auto& w : code) w = g.word();
    const bool rewrite = seed & 1;
    if (seed & 2) {
        std::vector<uint32_t> loop;
        while (loop.size() < 64) appendShape(g, loop);
        loop.push_back(I(4, 0, 0, static_cast<uint32_t>(-static_cast<int32_t>(loop.size()) - 1)));  // back to the start
        loop.push_back(0);
        std::copy(loop.begin(), loop.end(), code.begin() + 0x1000 / 4);
    } else if (rewrite) {
        plantRewritingLoop(g, code);
    }
    const std::vector<uint8_t> bytes = dataBytes(g, rewrite);
    for (IopMemory* mem : {&m.fastMemory, &m.plainMemory}) loadProgram(*mem, code, bytes);
    IopCpuState fast = startState(g, rewrite);
    IopCpuState plain = fast;
    RunLimits limits(data, size, g);  // the rest of the input picks the limits of the runs

    uint64_t done = 0;
    constexpr uint64_t kTotal = 3000;
    while (done < kTotal) {
        const uint64_t l = limits.next();
        const uint64_t n = iopInterpretRun(m.fastMemory, fast, l);
        if (n > l) differ(seed, "a run went past its limit");
        for (uint64_t i = 0; i < n; ++i) iopInterpretStep(m.plainMemory, plain);
        done += n;
        if (const std::string d = firstDifference(fast, plain); !d.empty()) differ(seed, "after a run: " + d);
        if (n == l) continue;
        iopInterpretStep(m.fastMemory, fast);
        iopInterpretStep(m.plainMemory, plain);
        ++done;
        if (const std::string d = firstDifference(fast, plain); !d.empty()) differ(seed, "after a step: " + d);
    }
    if (const std::string d = memoryDifference(m.fastMemory, m.plainMemory, true); !d.empty()) differ(seed, d);
    return 0;
}
