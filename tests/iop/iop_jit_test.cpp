// The IOP block JIT against the plain step: random programs run through compiled blocks
// (with the interpreter taking every instruction they leave) and by the step alone must
// leave the same contexts after every run and the same RAM and written map; and the
// runtime's rules: budgets, exits, the block table, invalidation and the flush rule.
#include "iop/machine/jit/iop_jit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "iop/machine/iop_interpreter.h"
#include "iop/machine/iop_memory.h"
#include "tests/iop/iop_program_gen.h"
#include "iop/iop_env.h"

using namespace qorv::iop::detail;
using namespace iopgen;

namespace {

constexpr uint32_t kNop = 0;
enum : uint32_t { t0 = 8, t1 = 9, t2 = 10, a0 = 4, v0 = 2, ra = 31 };
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, uint32_t imm) { return I(9, rs, rt, imm); }
constexpr uint32_t lw(uint32_t rt, uint32_t base, uint32_t off) { return I(35, base, rt, off); }
constexpr uint32_t sw(uint32_t rt, uint32_t base, uint32_t off) { return I(43, base, rt, off); }
constexpr uint32_t beq(uint32_t rs, uint32_t rt, int32_t off) { return I(4, rs, rt, static_cast<uint32_t>(off)); }
constexpr uint32_t kSyscall = 12;

struct Machine {
    IopMemory memory;
    IopJit jit{memory};
    IopCpuState cpu;
};

void load(IopMemory& m, uint32_t at, const std::vector<uint32_t>& code) { m.writeBlock(at, code.data(), code.size() * 4); }

// Runs like the executor: compiled code whenever the context may enter it, a block
// compiled on reason 1, one interpreter step on reason 2 or a failed compile.
// `plain` follows with the step alone; the contexts are compared after every run.
struct Differential {
    Machine& jit;
    IopMemory& plainMemory;
    IopCpuState& plain;
    uint64_t compiledSteps = 0;

    void stepPlain(uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) iopInterpretStep(plainMemory, plain);
    }
    // Answers false at the first difference, with `what` saying where.
    bool run(uint64_t total, std::mt19937& rng, std::string& what) {
        uint64_t done = 0;
        while (done < total) {
            const auto limit = static_cast<uint32_t>(std::min<uint64_t>(1 + rng() % 300, total - done));
            if (!jit.cpu.loadDelayPending && !jit.cpu.inDelaySlot) {
                uint32_t reason = 0;
                // Half the runs whose pc allows it take the entry that skips the
                // trampoline's own pc and budget tests, as the executor does.
                const uint32_t pc = jit.cpu.pc;
                const bool checked = (rng() & 1) && !(pc & 3) && (pc & IopMemory::kAddressMask) < IopMemory::kRamSize;
                const uint32_t n = checked ? jit.jit.runChecked(jit.cpu, limit, reason) : jit.jit.run(jit.cpu, limit, reason);
                if (n > limit) return what = "ran past its budget", false;
                stepPlain(n);
                done += n;
                compiledSteps += n;
                if (const std::string d = firstDifference(jit.cpu, plain); !d.empty())
                    return what = "after a compiled run: " + d, false;
                if (reason == kJitExitBudget) {
                    if (n != limit) return what = "budget exit before the budget was spent", false;
                    continue;
                }
                if (reason == kJitExitNoBlock && jit.jit.compileBlock(jit.cpu.pc)) continue;
            }
            iopInterpretStep(jit.memory, jit.cpu);
            stepPlain(1);
            ++done;
            if (const std::string d = firstDifference(jit.cpu, plain); !d.empty())
                return what = "after a step: " + d, false;
        }
        if (std::memcmp(jit.memory.ram(), plainMemory.ram(), IopMemory::kRamSize) != 0) return what = "RAM", false;
        if (std::memcmp(jit.memory.writtenMap(), plainMemory.writtenMap(), IopMemory::kRamSize) != 0)
            return what = "written map", false;
        return true;
    }
};

class IopJitTest : public testing::Test {
protected:
    void SetUp() override {
        if (!m.jit.enabled()) GTEST_SKIP() << "no executable memory here";
    }
    // Runs compiled code once, compiling the block at pc first when there is none.
    uint32_t runOnce(uint32_t budget, uint32_t& reason) {
        if (!m.jit.hasBlock(m.cpu.pc)) m.jit.compileBlock(m.cpu.pc);
        return m.jit.run(m.cpu, budget, reason);
    }
    Machine m;
};

// `rewrite`: programs whose stores go into the code they run and the words beside it,
// with data made of instructions, so that blocks are dropped and rebuilt from new words.
void randomProgramsMatchThePlainStep(Machine& j, bool rewrite) {
    uint64_t compiled = 0, all = 0;
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        ProgramGenerator g(seed);
        std::vector<uint32_t> code(kCodeEnd / 4);
        for (auto& w : code) w = g.word();
        if (rewrite) plantRewritingLoop(g, code);
        const std::vector<uint8_t> data = dataBytes(g, rewrite);
        j.memory.reset();
        j.jit.reset();
        IopMemory plainMemory;
        for (IopMemory* mem : {&j.memory, &plainMemory}) {
            load(*mem, 0, code);
            mem->writeBlock(kData, data.data(), data.size());
            mem->markCode(0, kCodeEnd);
        }
        j.cpu = IopCpuState{};
        j.cpu.pc = 0x1000;
        initRegisters(j.cpu, g, rewrite);
        IopCpuState plain = j.cpu;
        Differential d{j, plainMemory, plain};
        std::mt19937 rng(seed);
        std::string what;
        ASSERT_TRUE(d.run(3000, rng, what)) << "seed " << seed << ": " << what;
        compiled += d.compiledSteps;
        all += 3000;
    }
    // The comparison means little unless compiled code ran most of it.
    EXPECT_GT(compiled * 10, all * 5) << compiled << " of " << all;
}

TEST_F(IopJitTest, RandomProgramsMatchThePlainStep) { randomProgramsMatchThePlainStep(m, false); }
TEST_F(IopJitTest, ProgramsThatRewriteTheirOwnCodeMatchThePlainStep) { randomProgramsMatchThePlainStep(m, true); }

// Every compiled ALU instruction with its operands aliased every way (and r0 in each
// place), inside a block that uses the registers often enough to keep them in host
// registers, against the interpreter from the same edge values.
TEST_F(IopJitTest, EveryAluFormWithAliasedOperandsMatchesTheInterpreter) {
    static constexpr uint32_t kFuncts[] = {0, 2, 3, 4, 6, 7, 16, 17, 18, 19, 24, 25, 26, 27, 33, 35, 36, 37, 38, 39, 42, 43};
    static constexpr uint32_t kOps[] = {9, 10, 11, 12, 13, 14, 15};
    static constexpr uint32_t kRegs[][3] = {{8, 9, 10}, {8, 8, 9}, {8, 9, 8}, {8, 8, 8}, {8, 0, 9}, {8, 9, 0}, {0, 8, 9}};
    static constexpr uint32_t kValues[][3] = {
        {5, 3, 0xFFFFFFFF}, {0x80000000, 0xFFFFFFFF, 7}, {0, 0, 0}, {0xFFFFFFFB, 0, 31}, {0x1234, 0x8000, 0x7FFFFFFF}};
    std::vector<uint32_t> words;
    for (const uint32_t f : kFuncts)
        for (const auto& r : kRegs) words.push_back(R(f, r[1], r[2], r[0], 1 + (f & 7) * 4));
    for (const uint32_t op : kOps)
        for (const auto& r : kRegs)
            for (const uint32_t imm : {0x0001u, 0x8000u, 0xFFFFu}) words.push_back(I(op, r[1], r[0], imm));
    int failures = 0;
    for (const uint32_t word : words) {
        for (const auto& v : kValues) {
            // Uses before and after keep 8, 9 and 10 cached; the syscall ends the block.
            const std::vector<uint32_t> code = {R(33, 8, 9, 11), R(33, 10, 8, 12), word,       R(33, 8, 9, 13),
                                                R(33, 10, 8, 14), R(37, 9, 10, 15), kSyscall};
            m.memory.reset();
            m.jit.reset();
            load(m.memory, 0x1000, code);
            IopCpuState start;
            start.pc = 0x1000;
            start.gpr[8] = v[0];
            start.gpr[9] = v[1];
            start.gpr[10] = v[2];
            start.hi = 0x11111111;
            start.lo = 0x22222222;
            m.cpu = start;
            IopCpuState plain = start;
            uint32_t reason = 9;
            const uint32_t n = runOnce(100, reason);
            for (uint32_t i = 0; i < n; ++i) iopInterpretStep(m.memory, plain);
            const std::string d = n == 6 ? firstDifference(m.cpu, plain) : "ran " + std::to_string(n);
            if (!d.empty() && ++failures < 10)
                ADD_FAILURE() << std::hex << "word 0x" << word << " from " << v[0] << "," << v[1] << "," << v[2] << ": " << d;
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(IopJitDisabled, AnEmptyValueTurnsItOff) {
    ::setenv(iop_env::kDisableJit.name, "", 1);
    IopMemory memory;
    IopJit jit(memory);
    ::unsetenv(iop_env::kDisableJit.name);
    EXPECT_FALSE(jit.enabled());
    IopCpuState cpu;
    cpu.pc = 0x1000;
    uint32_t reason = 0;
    EXPECT_EQ(jit.run(cpu, 100, reason), 0u);
    EXPECT_EQ(reason, kJitExitInterpreter);
    EXPECT_FALSE(jit.compileBlock(0x1000));
}

TEST(IopJitNoExecutableMemory, LeavesEverythingToTheInterpreter) {
    IopMemory memory;
    IopJit jit(memory, [](size_t, platform::DualCodeMapping&) { return false; });
    EXPECT_FALSE(jit.enabled());
    load(memory, 0x1000, {addiu(t0, t0, 1), kSyscall});
    EXPECT_FALSE(jit.compileBlock(0x1000));
    IopCpuState cpu;
    cpu.pc = 0x1000;
    uint32_t reason = 0;
    EXPECT_EQ(jit.run(cpu, 100, reason), 0u);
    EXPECT_EQ(reason, kJitExitInterpreter);
    jit.flush();
    jit.reset();
    EXPECT_EQ(cpu.gpr[t0], 0u);
}

TEST_F(IopJitTest, ABudgetOfFiveRunsFiveInstructionsOfTen) {
    std::vector<uint32_t> code;
    for (uint32_t i = 0; i < 10; ++i) code.push_back(addiu(t0, t0, 1));
    code.push_back(kSyscall);
    load(m.memory, 0x1000, code);
    m.cpu.pc = 0x1000;
    uint32_t reason = 9;
    EXPECT_EQ(runOnce(5, reason), 5u);
    EXPECT_EQ(reason, kJitExitBudget);
    EXPECT_EQ(m.cpu.pc, 0x1014u);
    EXPECT_EQ(m.cpu.gpr[t0], 5u);
    // A budget at the top of the u32 range is not mistaken for a spent one.
    EXPECT_EQ(runOnce(0xFFFFFFFFu, reason), 5u);
    EXPECT_EQ(reason, kJitExitInterpreter);
    EXPECT_EQ(m.cpu.pc, 0x1028u);
}

TEST_F(IopJitTest, ExitReasonsAtTheDispatch) {
    uint32_t reason = 9;
    m.cpu.pc = 0x2000;
    EXPECT_EQ(m.jit.run(m.cpu, 10, reason), 0u);
    EXPECT_EQ(reason, kJitExitNoBlock);
    for (const uint32_t pc : {0x1F800000u, 0x2002u, 0x00200000u}) {
        m.cpu.pc = pc;
        EXPECT_EQ(m.jit.run(m.cpu, 10, reason), 0u);
        EXPECT_EQ(reason, kJitExitInterpreter) << std::hex << pc;
    }
}

TEST_F(IopJitTest, TwoViewsOfOneLocationAreTwoBlocksOnOneIndex) {
    load(m.memory, 0x1000, {addiu(t0, t0, 1), kSyscall});
    ASSERT_TRUE(m.jit.compileBlock(0x80001000));
    EXPECT_TRUE(m.jit.hasBlock(0x80001000));
    EXPECT_FALSE(m.jit.hasBlock(0x00001000));
    ASSERT_TRUE(m.jit.compileBlock(0x00001000));
    EXPECT_TRUE(m.jit.hasBlock(0x00001000));
    EXPECT_FALSE(m.jit.hasBlock(0x80001000));
}

// A store drops the blocks made from the words it writes and keeps every other one,
// the block next door and data on the same 256 bytes included; a reset drops all.
TEST_F(IopJitTest, AStoreDropsOnlyTheBlocksOverTheWordsItWrites) {
    load(m.memory, 0x1000, {addiu(t0, t0, 1), addiu(t0, t0, 2), kSyscall});
    load(m.memory, 0x1100, {addiu(t1, t1, 1), kSyscall});
    ASSERT_TRUE(m.jit.compileBlock(0x1000));
    ASSERT_TRUE(m.jit.compileBlock(0x1004));  // a second block starting inside the first
    ASSERT_TRUE(m.jit.compileBlock(0x80001100));
    const uint32_t generation = m.jit.jitGeneration();
    uint32_t reason = 9;
    m.cpu.pc = 0x2000;  // no block: only the look at the stale ranges
    m.memory.write32(0x10F0, 7);  // data beside the code
    m.memory.write8(0x1009, 1);   // the syscall, which no block holds
    EXPECT_EQ(m.jit.run(m.cpu, 10, reason), 0u);
    EXPECT_TRUE(m.jit.hasBlock(0x1000));
    EXPECT_TRUE(m.jit.hasBlock(0x1004));
    m.memory.write16(0x1006, 0);  // the second instruction: both blocks hold it
    EXPECT_EQ(m.jit.run(m.cpu, 10, reason), 0u);
    EXPECT_FALSE(m.jit.hasBlock(0x1000));
    EXPECT_FALSE(m.jit.hasBlock(0x1004));
    EXPECT_TRUE(m.jit.hasBlock(0x80001100));
    EXPECT_EQ(m.jit.jitGeneration(), generation);
    m.memory.reset();
    EXPECT_EQ(m.jit.run(m.cpu, 10, reason), 0u);
    EXPECT_FALSE(m.jit.hasBlock(0x80001100));
}

// Past the ranges the memory keeps for a holder that has not looked, every block goes.
TEST_F(IopJitTest, MoreStaleRangesThanTheLogKeepsDropEveryBlock) {
    load(m.memory, 0x1000, {addiu(t0, t0, 1), kSyscall});
    load(m.memory, 0x2000, {addiu(t0, t0, 1), addiu(t0, t0, 1), kSyscall});
    ASSERT_TRUE(m.jit.compileBlock(0x1000));
    for (uint32_t i = 0; i <= IopMemory::kStaleLog; ++i) {
        m.memory.markCode(0x4000 + 8 * i, 0x4004 + 8 * i);
        m.memory.write32(0x4000 + 8 * i, 0);
    }
    ASSERT_TRUE(m.jit.compileBlock(0x2000));
    EXPECT_FALSE(m.jit.hasBlock(0x1000));
    EXPECT_TRUE(m.jit.hasBlock(0x2000));
}

TEST_F(IopJitTest, TheGenerationSkipsZero) {
    m.jit.setJitGenerationForTest(0xFFFFFFFF);
    m.jit.flush();
    EXPECT_EQ(m.jit.jitGeneration(), 1u);
}

TEST_F(IopJitTest, ThirtyAluInstructionsMakeABlockOf24) {
    std::vector<uint32_t> code;
    for (uint32_t i = 0; i < 30; ++i) code.push_back(addiu(t0, t0, 1));
    code.push_back(kSyscall);
    load(m.memory, 0x1000, code);
    m.cpu.pc = 0x1000;
    uint32_t reason = 9;
    EXPECT_EQ(runOnce(100, reason), 24u);
    EXPECT_EQ(reason, kJitExitNoBlock);  // the 25th starts the next block
    EXPECT_EQ(m.cpu.pc, 0x1000u + 24 * 4);
}

// The largest blocks fit in the room one block may take, each instruction with its
// exits, in both versions: 24 stores, a branch and a store in its delay slot; and stores
// around conditional branches inside the block, each with its taken way out.
TEST_F(IopJitTest, TheLargestBlocksFitTheirReserve) {
    std::vector<uint32_t> straight, inner;
    for (uint32_t i = 0; i < 24; ++i) straight.push_back(sw(8 + i % 8, 16 + i % 8, static_cast<uint32_t>(4 * i)));
    for (uint32_t i = 0; i < 7; ++i) {
        inner.push_back(sw(8 + i % 8, 16 + i % 8, 4 * i));
        inner.push_back(beq(8 + i % 8, 9, 40));
        inner.push_back(sw(10, 17 + i % 4, 8 * i));
    }
    inner.push_back(sw(8, 16, 0));
    for (std::vector<uint32_t>* code : {&straight, &inner}) {
        code->push_back(beq(8, 9, -20));
        code->push_back(sw(10, 17, 0));
        m.jit.flush();
        load(m.memory, 0x1000, *code);
        const size_t before = (m.jit.codePosition() + 15) & ~size_t{15};
        ASSERT_TRUE(m.jit.compileBlock(0x1000));
        EXPECT_LE(m.jit.codePosition() - before, IopJit::kBlockReserve);
    }
}

// A loop whose exit test sits in its body runs as one block: the not-taken side goes
// on inside it, the taken one leaves for the target with only its own cycles charged.
TEST_F(IopJitTest, ALoopRunsAsOneBlockPastItsInnerBranch) {
    load(m.memory, 0x1000, {addiu(t0, t0, 1), beq(t0, t1, 0x3E), kNop, addiu(t2, t2, 1), beq(0, 0, -5), kNop});
    m.cpu.gpr[t1] = 10;
    m.cpu.pc = 0x1000;
    uint32_t reason = 9;
    EXPECT_EQ(runOnce(1000, reason), 9u * 6 + 3);
    EXPECT_EQ(reason, kJitExitNoBlock);
    EXPECT_EQ(m.cpu.pc, 0x1100u);
    EXPECT_EQ(m.cpu.gpr[t0], 10u);
    EXPECT_EQ(m.cpu.gpr[t2], 9u);
    EXPECT_EQ(m.cpu.branchTarget, 0x1100u);
    EXPECT_EQ(m.cpu.inDelaySlot, 0);
    EXPECT_FALSE(m.jit.hasBlock(0x100C));
}

// gcc's bitwise CRC-32 and insertion sort (mipsel, -O2), whose inner loops are blocks
// that jump back to their own start with registers cached, called over and over by a
// driver that unsorts the words again with each CRC, and a loop with a load in its
// delay slot; cut at random budgets (mostly inside those loops), every run must leave
// what the plain step does.
TEST_F(IopJitTest, LoopsBackToTheirOwnStartMatchThePlainStepAtEveryBudget) {
    static constexpr uint32_t kCrc[] = {
        0x10a00013, 0x3c06edb8, 0x00853821, 0x2402ffff, 0x34c68320, 0x90830000, 0x24840001, 0x00431026,
        0x24030008, 0x30450001, 0x2463ffff, 0x10a00002, 0x00021042, 0x00461026, 0x1460fffb, 0x30450001,
        0x1487fff4, 0x00000000, 0x03e00008, 0x00021027, 0x03e00008, 0x00001025};
    static constexpr uint32_t kSort[] = {
        0x28a20002, 0x14400015, 0x00052880, 0x248a0004, 0x00856021, 0x00005825, 0x2409ffff, 0x8d480000,
        0x01601825, 0x10000004, 0x01401025, 0xac450000, 0x1069000c, 0x24c2fffc, 0x8c45fffc, 0x2463ffff,
        0x0105382a, 0x14e0fff9, 0x00403025, 0x254a0004, 0xacc80000, 0x158afff1, 0x256b0001, 0x03e00008,
        0x00000000, 0x00803025, 0x254a0004, 0xacc80000, 0x158affea, 0x256b0001, 0x1000fff8, 0x00000000};
    constexpr uint32_t kCrcAt = 0x2030, kSortAt = 0x2088, kBytes = 0x8000, kWords = 0x8100;
    constexpr uint32_t s1 = 17;
    auto jal = [](uint32_t target) { return 3u << 26 | target >> 2; };
    const std::vector<uint32_t> driver = {
        I(13, 0, a0, kBytes), I(13, 0, 5, 64), jal(kCrcAt), kNop,
        I(13, 0, s1, kWords), sw(v0, s1, 8), R(0, 0, v0, t0, 3), sw(t0, s1, 100), R(2, 0, v0, t1, 7), sw(t1, s1, 52),
        I(13, 0, a0, kWords), I(13, 0, 5, 48), jal(kSortAt), kNop,
        // A loop whose delay slot loads: the load is in flight at the edge back.
        I(13, 0, t2, 7), addiu(t2, t2, 0xFFFF), I(5, t2, 0, static_cast<uint32_t>(-2)), lw(11, s1, 0), R(33, v0, 11, v0),
        beq(0, 0, -20), kNop};
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        m.memory.reset();
        m.jit.reset();
        IopMemory plainMemory;
        ProgramGenerator g(seed);
        const std::vector<uint8_t> data = dataBytes(g, false);
        for (IopMemory* mem : {&m.memory, &plainMemory}) {
            load(*mem, 0x1000, driver);
            mem->writeBlock(kCrcAt, kCrc, sizeof kCrc);
            mem->writeBlock(kSortAt, kSort, sizeof kSort);
            mem->writeBlock(kBytes, data.data(), data.size());
        }
        m.cpu = IopCpuState{};
        m.cpu.pc = 0x1000;
        IopCpuState plain = m.cpu;
        Differential d{m, plainMemory, plain};
        std::mt19937 rng(seed);
        std::string what;
        ASSERT_TRUE(d.run(60000, rng, what)) << "seed " << seed << ": " << what;
        EXPECT_GT(d.compiledSteps, 50000u);
    }
}

TEST_F(IopJitTest, ABlockEndsBeforeAnImportStub) {
    load(m.memory, 0x1000, {addiu(t0, t0, 1), kJrRa, 0x24000004});
    EXPECT_FALSE(m.jit.compileBlock(0x1004));
    m.cpu.pc = 0x1000;
    uint32_t reason = 9;
    EXPECT_EQ(runOnce(100, reason), 1u);
    EXPECT_EQ(reason, kJitExitInterpreter);
    EXPECT_EQ(m.cpu.pc, 0x1004u);
}

// Where no block can start, the table sends runs to the interpreter at once (with no
// compile tried again) until the words there change; a block chaining there, or to a pc
// without a block, with its budget spent ends the run on the budget, as the dispatch
// loop would.
TEST_F(IopJitTest, APcWhereNoBlockStartsGoesToTheInterpreterAfterTheBudget) {
    load(m.memory, 0x1000, {kJrRa, 0x24000004});
    load(m.memory, 0x2000, {beq(0, 0, -0x401), kNop});
    load(m.memory, 0x3000, {beq(0, 0, 0x3FF), kNop});  // to 0x4000, no block there
    EXPECT_FALSE(m.jit.compileBlock(0x1000));
    EXPECT_FALSE(m.jit.hasBlock(0x1000));
    const struct {
        uint32_t pc, budget, consumed, reason, endPc;
    } cases[] = {
        {0x1000, 10, 0, kJitExitInterpreter, 0x1000},
        {0x2000, 10, 2, kJitExitInterpreter, 0x1000},
        {0x2000, 2, 2, kJitExitBudget, 0x1000},
        {0x3000, 10, 2, kJitExitNoBlock, 0x4000},
        {0x3000, 2, 2, kJitExitBudget, 0x4000},
    };
    for (const auto& c : cases) {
        m.cpu = IopCpuState{};
        m.cpu.pc = c.pc;
        uint32_t reason = 9;
        EXPECT_EQ(runOnce(c.budget, reason), c.consumed) << std::hex << c.pc << " " << c.budget;
        EXPECT_EQ(reason, c.reason) << std::hex << c.pc << " " << c.budget;
        EXPECT_EQ(m.cpu.pc, c.endPc) << std::hex << c.pc << " " << c.budget;
    }
    m.memory.write32(0x1004, kNop);  // no longer a stub: a return
    EXPECT_TRUE(m.jit.compileBlock(0x1000));
}

// The checked entry against the full one from the same contexts: every way out of the
// dispatch for an aligned pc in RAM (a block, a block spending its budget, no block, a
// pc where none starts, a block chaining on to one), and a dirty r0.
TEST_F(IopJitTest, TheCheckedEntryLeavesAsTheFullEntry) {
    load(m.memory, 0x1000, {kJrRa, 0x24000004});
    load(m.memory, 0x2000, {addiu(t0, t0, 1), beq(0, 0, -0x401), kNop});
    load(m.memory, 0x3000, {beq(0, 0, 0x3FF), kNop});
    load(m.memory, 0x5000, {addiu(t0, t0, 2), beq(0, 0, -0x402), kNop});  // on to 0x2000
    for (const uint32_t pc : {0x1000u, 0x2000u, 0x3000u, 0x5000u}) m.jit.compileBlock(pc);
    const struct {
        uint32_t pc, budget;
        bool dirtyR0;
    } cases[] = {
        {0x2000, 10, false}, {0x2000, 1, false}, {0x2000, 3, false}, {0x1000, 10, false}, {0x3000, 10, false},
        {0x3000, 2, false},  {0x4000, 10, false}, {0x5000, 10, false}, {0x5000, 4, false}, {0x5000, 0xFFFFFFFF, false},
        {0x80002000, 10, false}, {0xA0005000, 10, false}, {0x2000, 10, true},
    };
    for (const auto& c : cases) {
        IopCpuState start;
        start.pc = c.pc;
        start.gpr[ra] = 0x3000;
        start.gpr[0] = c.dirtyR0 ? 7 : 0;
        IopCpuState full = start, checked = start;
        uint32_t fullReason = 9, checkedReason = 8;
        const uint32_t fullRan = m.jit.run(full, c.budget, fullReason);
        const uint32_t checkedRan = m.jit.runChecked(checked, c.budget, checkedReason);
        EXPECT_EQ(checkedRan, fullRan) << std::hex << c.pc << " " << c.budget;
        EXPECT_EQ(checkedReason, fullReason) << std::hex << c.pc << " " << c.budget;
        EXPECT_EQ(firstDifference(checked, full), "") << std::hex << c.pc << " " << c.budget;
    }
}

TEST_F(IopJitTest, ALoadOutsideRamLeavesUncharged) {
    m.cpu.gpr[a0] = 0xBF801070;
    load(m.memory, 0x1000, {addiu(t0, t0, 1), lw(t1, a0, 0), addiu(t0, t0, 1)});
    m.cpu.pc = 0x1000;
    uint32_t reason = 9;
    EXPECT_EQ(runOnce(100, reason), 1u);
    EXPECT_EQ(reason, kJitExitInterpreter);
    EXPECT_EQ(m.cpu.pc, 0x1004u);
    EXPECT_EQ(m.cpu.gpr[t0], 1u);
}

// A compiled store into the words of its own block is the interpreter's, which drops
// the block; one into data on the same 256 bytes stays in compiled code.
TEST_F(IopJitTest, AStoreIntoItsOwnCodeIsTheInterpretersAndOneBesideItIsNot) {
    const struct {
        uint32_t address;
        bool ownCode;
    } cases[] = {{0x1008, true}, {0x1080, false}};
    for (const auto& c : cases) {
        m.memory.reset();
        m.jit.reset();
        m.cpu = IopCpuState{};
        m.cpu.gpr[a0] = c.address;
        load(m.memory, 0x1000, {addiu(t0, t0, 1), sw(t0, a0, 0), addiu(t0, t0, 1), kSyscall});
        m.cpu.pc = 0x1000;
        uint32_t reason = 9;
        if (!c.ownCode) {
            EXPECT_EQ(runOnce(100, reason), 3u) << std::hex << c.address;
            EXPECT_EQ(m.memory.read32(0x1080), 1u);
            EXPECT_TRUE(m.jit.hasBlock(0x1000));
            continue;
        }
        EXPECT_EQ(runOnce(100, reason), 1u);
        EXPECT_EQ(reason, kJitExitInterpreter);
        EXPECT_EQ(m.cpu.pc, 0x1004u);
        const uint64_t before = m.memory.staleRangeCount();
        iopInterpretStep(m.memory, m.cpu);
        EXPECT_EQ(m.memory.staleRangeCount(), before + 1);
        EXPECT_EQ(m.memory.read32(0x1008), 1u);
        // The block over the rewritten word is gone.
        m.cpu.pc = 0x1000;
        EXPECT_EQ(m.jit.run(m.cpu, 100, reason), 0u);
        EXPECT_EQ(reason, kJitExitNoBlock);
    }
}

TEST_F(IopJitTest, ALoadAtTheEndOfABlockIsLeftPending) {
    m.cpu.gpr[a0] = 0x8000;
    m.memory.write32(0x8000, 0x1234);
    load(m.memory, 0x1000, {lw(t0, a0, 0), kSyscall});
    m.cpu.pc = 0x1000;
    uint32_t reason = 9;
    EXPECT_EQ(runOnce(100, reason), 1u);
    EXPECT_EQ(reason, kJitExitInterpreter);
    EXPECT_EQ(m.cpu.loadDelayPending, 1);
    EXPECT_EQ(m.cpu.loadDelayReg, t0);
    EXPECT_EQ(m.cpu.loadDelayValue, 0x1234u);
    EXPECT_EQ(m.cpu.gpr[t0], 0u);
}

// The load delay slot inside one block: the next instruction sees the old value, the
// one after it the loaded one, and a direct write in the delay slot wins.
TEST_F(IopJitTest, DelayedLoadsLandAsOnTheInterpreter) {
    m.cpu.gpr[a0] = 0x8000;
    m.cpu.gpr[t0] = 7;
    m.memory.write32(0x8000, 0x1234);
    load(m.memory, 0x1000,
         {lw(t0, a0, 0), R(33, t0, 0, t1), R(33, t0, 0, t2),  // t1 = old t0, t2 = loaded
          lw(v0, a0, 0), addiu(v0, 0, 5), R(33, v0, 0, 5),    // v0 = 5 wins over the load
          kSyscall});
    m.cpu.pc = 0x1000;
    uint32_t reason = 9;
    EXPECT_EQ(runOnce(100, reason), 6u);
    EXPECT_EQ(m.cpu.gpr[t1], 7u);
    EXPECT_EQ(m.cpu.gpr[t2], 0x1234u);
    EXPECT_EQ(m.cpu.gpr[v0], 5u);
    EXPECT_EQ(m.cpu.gpr[5], 5u);
    EXPECT_EQ(m.cpu.loadDelayPending, 0);
}

TEST_F(IopJitTest, ASyscallInATakenBranchsDelaySlotIsTheInterpreters) {
    load(m.memory, 0x1000, {beq(0, 0, 3), kSyscall});
    m.cpu.pc = 0x1000;
    uint32_t reason = 9;
    EXPECT_EQ(runOnce(100, reason), 1u);
    EXPECT_EQ(reason, kJitExitInterpreter);
    EXPECT_EQ(m.cpu.inDelaySlot, 1);
    EXPECT_EQ(m.cpu.pc, 0x1004u);
    iopInterpretStep(m.memory, m.cpu);
    EXPECT_EQ(m.cpu.cop0[kCop0Epc], 0x1000u);
    EXPECT_EQ(m.cpu.cop0[kCop0Cause] >> 31, 1u);
}

TEST_F(IopJitTest, ABudgetSpentOnTheDelaySlotLeavesTheBranchNoted) {
    load(m.memory, 0x1000, {beq(0, 0, 3), addiu(t0, t0, 1)});
    m.cpu.pc = 0x1000;
    uint32_t reason = 9;
    EXPECT_EQ(runOnce(1, reason), 1u);
    EXPECT_EQ(reason, kJitExitBudget);
    EXPECT_EQ(m.cpu.inDelaySlot, 1);
    EXPECT_EQ(m.cpu.pc, 0x1004u);
    EXPECT_EQ(m.cpu.branchTarget, 0x1010u);
}

TEST_F(IopJitTest, TheBufferIsFlushedOnlyWhenLessThanOneBlockIsLeft) {
    load(m.memory, 0x1000, {addiu(t0, t0, 1), kSyscall});
    m.jit.setCodePositionForTest(IopJit::kCodeSize - IopJit::kBlockReserve);
    uint32_t generation = m.jit.jitGeneration();
    ASSERT_TRUE(m.jit.compileBlock(0x1000));
    EXPECT_EQ(m.jit.jitGeneration(), generation);
    m.jit.setCodePositionForTest(IopJit::kCodeSize - IopJit::kBlockReserve + 1);
    ASSERT_TRUE(m.jit.compileBlock(0x1000));
    EXPECT_NE(m.jit.jitGeneration(), generation);
    EXPECT_LT(m.jit.codePosition(), size_t{0x1000});
}

}  // namespace
