// The run loop's fast path against the plain step: the same programs from the same state
// must leave the same registers, delay state, RAM, written map and code generation, and
// the fast path must stop before (never inside) an instruction it leaves to the step.
#include "iop/machine/iop_interpreter_fast.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

#include "iop/machine/iop_interpreter.h"
#include "iop/machine/iop_memory.h"
#include "tests/iop/iop_program_gen.h"

using namespace qorv::iop::detail;

namespace {

using namespace iopgen;

void expectSameCpu(const IopCpuState& a, const IopCpuState& b, const char* where) {
    for (int i = 0; i < 32; ++i) ASSERT_EQ(a.gpr[i], b.gpr[i]) << where << " gpr " << i;
    for (int i = 0; i < 32; ++i) ASSERT_EQ(a.cop0[i], b.cop0[i]) << where << " cop0 " << i;
    ASSERT_EQ(a.pc, b.pc) << where;
    ASSERT_EQ(a.hi, b.hi) << where;
    ASSERT_EQ(a.lo, b.lo) << where;
    ASSERT_EQ(a.loadDelayPending, b.loadDelayPending) << where;
    ASSERT_EQ(a.loadDelayReg, b.loadDelayReg) << where;
    ASSERT_EQ(a.loadDelayValue, b.loadDelayValue) << where;
    ASSERT_EQ(a.inDelaySlot, b.inDelaySlot) << where;
    ASSERT_EQ(a.branchTarget, b.branchTarget) << where;
    ASSERT_EQ(a.halted, b.halted) << where;
    ASSERT_EQ(a.yieldRequested, b.yieldRequested) << where;
    ASSERT_EQ(a.exceptionRaised, b.exceptionRaised) << where;
}

void expectSameMemory(IopMemory& a, IopMemory& b) {
    ASSERT_EQ(std::memcmp(a.ram(), b.ram(), IopMemory::kRamSize), 0);
    ASSERT_EQ(std::memcmp(a.writtenMap(), b.writtenMap(), IopMemory::kRamSize), 0);
    ASSERT_EQ(a.codeGeneration(), b.codeGeneration());
    ASSERT_EQ(a.staleRangeCount(), b.staleRangeCount());
    ASSERT_EQ(std::memcmp(a.codeWordBits(), b.codeWordBits(), IopMemory::kCodeWords / 8), 0);
}

struct Machine {
    IopMemory memory;
    IopCpuState cpu;
};

void setUp(Machine& m, const std::vector<uint32_t>& code, const std::vector<uint8_t>& data) {
    m.memory.writeBlock(0, code.data(), code.size() * 4);
    m.memory.writeBlock(kData, data.data(), data.size());
    m.memory.markCode(0, kCodeEnd);
    m.cpu = IopCpuState{};
    m.cpu.pc = 0x1000;
}

// Runs `total` instructions on `fast` by the fast path under random limits, the step
// taking each instruction it declines, and on `plain` by the plain step alone, comparing
// the contexts after every run and the memories at the end; adds to `fastSteps` how
// many the fast path took.
void runBoth(Machine& fast, Machine& plain, ProgramGenerator& g, uint64_t total, uint64_t& fastSteps) {
    uint64_t done = 0;
    while (done < total) {
        const uint64_t limit = std::min<uint64_t>(1 + g.pick(200), total - done);
        const uint64_t n = iopInterpretRun(fast.memory, fast.cpu, limit);
        ASSERT_LE(n, limit);
        for (uint64_t i = 0; i < n; ++i) iopInterpretStep(plain.memory, plain.cpu);
        expectSameCpu(fast.cpu, plain.cpu, "after the fast run");
        done += n;
        fastSteps += n;
        if (n < limit) {
            iopInterpretStep(fast.memory, fast.cpu);
            iopInterpretStep(plain.memory, plain.cpu);
            expectSameCpu(fast.cpu, plain.cpu, "after the declined instruction");
            ++done;
        }
    }
    expectSameMemory(fast.memory, plain.memory);
}

// Random programs: the fast path runs under random limits, the step takes each
// instruction it declines; a second machine takes every instruction by the plain step.
TEST(IopInterpreterFast, RandomProgramsMatchThePlainStep) {
    uint64_t fastSteps = 0, allSteps = 0;
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        ProgramGenerator g(seed);
        std::vector<uint32_t> code(kCodeEnd / 4);
        for (uint32_t i = 0; i < code.size(); ++i) code[i] = g.word();
        std::vector<uint8_t> data(kDataSize);
        for (auto& b : data) b = static_cast<uint8_t>(g.pick(256));
        Machine fast, plain;
        setUp(fast, code, data);
        setUp(plain, code, data);
        initRegisters(fast.cpu, g);
        plain.cpu = fast.cpu;
        runBoth(fast, plain, g, 3000, fastSteps);
        allSteps += 3000;
        if (HasFatalFailure()) FAIL() << "seed " << seed;
    }
    // The comparison means little unless most instructions took the fast path.
    EXPECT_GT(fastSteps * 10, allSteps * 6) << fastSteps << " of " << allSteps;
}

// A word that only writes a register (what a skipped instruction or a delay slot most
// often is in compiled code), now and then one of the kinds next to it that do more.
uint32_t registerWord(ProgramGenerator& g) {
    static constexpr uint32_t kFunct[] = {0, 2, 3, 4, 6, 7, 16, 18, 33, 35, 36, 37, 38, 39, 42, 43};
    const uint32_t kind = g.pick(20);
    if (kind < 9) return R(kFunct[g.pick(std::size(kFunct))], g.any(), g.any(), g.dest(), g.pick(32));
    if (kind < 16) return I(9 + g.pick(7), g.any(), g.dest(), g.pick(65536));
    if (kind == 16) return 0;
    return g.word();
}

// Programs of 24 groups of words that `group(g, rewrites, loop)` appends to the body
// of a loop at 0x1000 (where register 6, the code pointer, points on odd seeds, whose
// programs rewrite themselves), closed by a branch back to its start, in random code;
// each runs by the fast path and by the plain step alone, as above. On odd seeds half
// the work registers hold `stored` words, for the loop's stores to put into its code; on
// even seeds register 1, the data pointer, points right after the loop, in its page.
template <class Group, class Stored>
void runLoops(uint32_t seedFactor, Group group, Stored stored) {
    constexpr uint32_t kStart = 0x1000;
    uint64_t fastSteps = 0, allSteps = 0;
    for (uint32_t seed = 1; seed <= 120; ++seed) {
        ProgramGenerator g(seed * seedFactor);
        const bool rewrites = seed % 2 == 1;
        std::vector<uint32_t> code(kCodeEnd / 4);
        for (auto& w : code) w = g.word();
        std::vector<uint32_t> loop;
        for (uint32_t k = 0; k < 24; ++k) group(g, rewrites, loop);
        loop.push_back(I(4, 0, 0, static_cast<uint32_t>(-static_cast<int32_t>(loop.size()) - 1)));  // back to the start
        loop.push_back(0);
        std::copy(loop.begin(), loop.end(), code.begin() + kStart / 4);
        std::vector<uint8_t> data = dataBytes(g, rewrites);
        Machine fast, plain;
        setUp(fast, code, data);
        setUp(plain, code, data);
        initRegisters(fast.cpu, g, rewrites);
        if (!rewrites) fast.cpu.gpr[1] = kStart + static_cast<uint32_t>(loop.size()) * 4;
        if (rewrites)
            for (int i = 8; i < 31; ++i)
                if (g.pick(2)) fast.cpu.gpr[i] = stored(g);
        plain.cpu = fast.cpu;
        runBoth(fast, plain, g, 3000, fastSteps);
        allSteps += 3000;
        if (testing::Test::HasFatalFailure()) FAIL() << "seed " << seed;
    }
    // The comparison means little unless most instructions took the fast path.
    EXPECT_GT(fastSteps * 10, allSteps * 6) << fastSteps << " of " << allSteps;
}

// Programs made of conditional skips of one instruction (a branch to the word after
// the next), the CRC loop's shape: on odd seeds the loop stores registers holding
// instructions over the delay slot and the skipped word of the skip right ahead (from
// the slot itself too), on even seeds its loads and stores go to data in its own code
// page. Each runs by the fast path and by the plain step alone, as above.
TEST(IopInterpreterFast, SkipsOfOneInstructionMatchThePlainStep) {
    auto group = [](ProgramGenerator& g, bool rewrites, std::vector<uint32_t>& loop) {
        const uint32_t cond = g.dest();
        if (g.pick(2)) loop.push_back(I(12, g.dest(), cond, 1));  // andi cond, x, 1
        if (rewrites && g.pick(3) == 0) {
            // Over the slot or the skipped word of this group, two or three words ahead.
            const auto at = static_cast<uint32_t>(loop.size() + 2 + g.pick(2)) * 4;
            loop.push_back(I(43, 6, 8 + g.pick(23), at));
        }
        static constexpr uint32_t kRegimm[] = {0, 1, 16, 17};
        switch (g.pick(6)) {
            case 0: loop.push_back(I(4, cond, 0, 2)); break;    // beq cond, zero
            case 1: loop.push_back(I(5, cond, 0, 2)); break;    // bne cond, zero
            case 2: loop.push_back(I(6, cond, 0, 2)); break;    // blez
            case 3: loop.push_back(I(7, cond, 0, 2)); break;    // bgtz
            case 4: loop.push_back(I(1, cond, kRegimm[g.pick(4)], 2)); break;
            default: loop.push_back(I(4 + g.pick(2), g.any(), g.any(), 2)); break;
        }
        const auto slot = static_cast<uint32_t>(loop.size());
        if (rewrites && g.pick(4) == 0)
            loop.push_back(I(43, 6, 8 + g.pick(23), (slot + 1) * 4));  // the slot rewrites the skipped word
        else if (g.pick(6) == 0)
            loop.push_back(I(32 + g.pick(7), rewrites ? 6 : 1, g.dest(), 4 * g.pick(8)));  // a load in the slot
        else
            loop.push_back(registerWord(g));
        loop.push_back(registerWord(g));
        // Now and then the skip's target is an instruction the step takes, so that
        // the run stops right where the skip lands.
        static constexpr uint32_t kDeclined[] = {kJrRa, R(12, 0, 0, 0), R(32, 7, 7, 8 + 1)};
        if (g.pick(6) == 0) loop.push_back(kDeclined[g.pick(std::size(kDeclined))]);
    };
    // Half the work registers hold words that only write a register, to be stored.
    runLoops(7919, group, [](ProgramGenerator& g) { return registerWord(g); });
}

// Every SPECIAL function and every opcode as the word a skip of one instruction jumps
// over, the branch taken and not, with a register write or a load in the slot: the ones
// that only write a register run branch-free, the others go on as in sequence.
TEST(IopInterpreterFast, EveryKindOfSkippedWordMatchesThePlainStep) {
    std::vector<uint32_t> skipped;
    for (uint32_t f = 0; f < 64; ++f) skipped.push_back(R(f, 9, 10, 11, 3));
    for (uint32_t op = 1; op < 64; ++op) skipped.push_back(I(op, 9, 11, 0x8765));
    // One pair of machines for all (a machine is costly to make): what a case leaves in
    // memory is the same on both.
    Machine fast, plain;
    for (const uint32_t word : skipped)
        for (const uint32_t cond : {0u, 1u})
            for (const uint32_t slot : {R(33, 12, 13, 14), I(35, 1, 11, 4)}) {
                // beq t0, zero, +2; slot; the skipped word; addiu t4, t4, 1; beq zero, zero, start; nop
                const uint32_t prog[] = {I(4, 8, 0, 2), slot, word, I(9, 12, 12, 1), I(4, 0, 0, static_cast<uint32_t>(-5)), 0};
                ProgramGenerator g(word ^ cond);
                for (Machine* m : {&fast, &plain}) {
                    m->memory.writeBlock(0x1000, prog, sizeof prog);
                    m->memory.write32(kData + 4, 0x7FFF0000);
                    m->cpu = IopCpuState{};
                    m->cpu.pc = 0x1000;
                    m->cpu.gpr[1] = kData;
                    for (int i = 8; i < 16; ++i) m->cpu.gpr[i] = 0x9E3779B9u * static_cast<uint32_t>(i);
                    m->cpu.gpr[8] = cond;
                    // rs and rt negative, so that the shifts differ and ADD overflows
                    m->cpu.gpr[9] = 0x80000001;
                    m->cpu.gpr[10] = 0x80000123;
                    m->cpu.hi = 0x1234;
                    m->cpu.lo = 0x5678;
                }
                uint64_t fastSteps = 0;
                runBoth(fast, plain, g, 60, fastSteps);
                if (HasFatalFailure()) FAIL() << std::hex << "word " << word << " cond " << cond << " slot " << slot;
            }
}

// A compare of gcc's compare-and-branch (slt, sltu, slti, sltiu) into `d`.
uint32_t compareWord(ProgramGenerator& g, uint32_t d) {
    switch (g.pick(4)) {
        case 0: return R(42, g.any(), g.any(), d);
        case 1: return R(43, g.any(), g.any(), d);
        default: return I(10 + g.pick(2), g.any(), d, g.pick(65536));
    }
}

// The branch after it: mostly beq or bne of `d` against r0, now and then a near miss
// (another register, r0 on the other side, a second register that is not r0).
uint32_t testWord(ProgramGenerator& g, uint32_t d, uint32_t offset) {
    const uint32_t op = 4 + g.pick(2);
    switch (g.pick(8)) {
        case 0: return I(op, g.dest(), 0, offset);
        case 1: return I(op, 0, d, offset);
        case 2: return I(op, d, g.any(), offset);
        default: return I(op, d, 0, offset);
    }
}

// Programs made of compare-and-branch pairs, both of whose branches (a skip of one
// instruction or a jump ahead or back in the loop) and both of whose slots (a nop, a
// register write, a load) occur; now and then the compare writes r0. On odd seeds the
// loop stores registers holding such branches over the word right after a compare (the
// branch it would run with) and over the slot, right ahead of the pc; on even seeds its
// loads and stores go to data in its own code page. The random limits end the budget
// between the two words too.
TEST(IopInterpreterFast, CompareAndBranchPairsMatchThePlainStep) {
    auto group = [](ProgramGenerator& g, bool rewrites, std::vector<uint32_t>& loop) {
        const uint32_t d = g.pick(10) == 0 ? 0 : g.dest();
        if (rewrites && g.pick(3) == 0) {
            // Over the branch or the slot of this pair, two or three words ahead.
            const auto at = static_cast<uint32_t>(loop.size() + 2 + g.pick(2)) * 4;
            loop.push_back(I(43, 6, 8 + g.pick(23), at));
        }
        loop.push_back(compareWord(g, d));
        const auto here = static_cast<uint32_t>(loop.size());
        // A skip of one, a jump ahead within the loop, or one back to an earlier pair.
        int32_t offset = 2;
        if (g.pick(2)) offset = g.pick(2) ? 1 + static_cast<int32_t>(g.pick(6)) : -1 - static_cast<int32_t>(g.pick(here));
        loop.push_back(testWord(g, d, static_cast<uint32_t>(offset)));
        switch (g.pick(6)) {
            case 0: loop.push_back(0); break;
            case 1: loop.push_back(I(32 + g.pick(7), rewrites ? 6 : 1, g.dest(), 4 * g.pick(8))); break;
            default: loop.push_back(registerWord(g)); break;
        }
        loop.push_back(registerWord(g));
    };
    // Half the work registers hold branches of the pairs' kind, to be stored.
    runLoops(104729, group, [](ProgramGenerator& g) { return testWord(g, g.dest(), 2 + g.pick(3)); });
}

// A compare and the beq or bne of its result against r0, at every budget from the
// compare alone to past the slot: into r0 too (where the branch reads 0, not the
// result), taken or not, to the word after the next, ahead and back, with a nop, a
// register write or a load in the slot, and the near misses beside each pair (the
// register on the other side, another register, a second register that is not r0).
TEST(IopInterpreterFast, CompareAndBranchAtEveryBudgetMatchesThePlainStep) {
    const uint32_t compares[] = {R(42, 2, 3, 0), R(43, 2, 3, 0), I(10, 2, 0, 2), I(11, 2, 0, 2)};
    const uint32_t slots[] = {0, I(9, 5, 5, 1), I(35, 1, 7, 0)};
    Machine fast, plain;
    setUp(fast, {}, {});
    setUp(plain, {}, {});
    for (const uint32_t compare : compares)
        for (const uint32_t d : {0u, 9u})
            for (const uint32_t op : {4u, 5u})
                for (const uint32_t offset : {2u, 3u, 0xFFFEu})
                    for (const uint32_t miss : {0u, 1u, 2u, 3u})
                        for (const uint32_t slot : slots) {
                            // The compare's destination is rd or rt; the branch's registers are
                            // the pair's or one of its near misses.
                            const uint32_t c = compare >> 26 ? compare | d << 16 : compare | d << 11;
                            const uint32_t rs = miss == 1 ? 0 : miss == 2 ? 8 : d;
                            const uint32_t rt = miss == 1 ? d : miss == 3 ? 3 : 0;
                            const uint32_t words[] = {c, I(op, rs, rt, offset), slot, I(9, 6, 6, 1), I(9, 6, 6, 2)};
                            for (Machine* m : {&fast, &plain}) m->memory.writeBlock(0x1000, words, sizeof words);
                            for (const uint32_t a : {1u, 3u, 0xFFFFFFFFu})
                                for (uint64_t budget = 1; budget <= 8; ++budget) {
                                    fast.cpu = IopCpuState{};
                                    fast.cpu.pc = 0x1000;
                                    fast.cpu.gpr[1] = kData;
                                    fast.cpu.gpr[2] = a;
                                    fast.cpu.gpr[3] = 2;
                                    fast.cpu.gpr[8] = 1;
                                    plain.cpu = fast.cpu;
                                    const uint64_t n = iopInterpretRun(fast.memory, fast.cpu, budget);
                                    ASSERT_EQ(n, budget);
                                    for (uint64_t k = 0; k < n; ++k) iopInterpretStep(plain.memory, plain.cpu);
                                    expectSameCpu(fast.cpu, plain.cpu, "after the run");
                                    if (HasFatalFailure())
                                        FAIL() << std::hex << "compare " << c << " branch " << words[1] << " slot "
                                               << slot << " rs value " << a << std::dec << " budget " << budget;
                                }
                        }
}

// The words that look at the word after the current one, in RAM's last words, so that
// the word they look at is past RAM: a compare before its branch, a branch with a nop
// slot, a skip of one instruction and its slot; the run stops where the step takes over.
TEST(IopInterpreterFast, LooksPastRamsLastWordMatchThePlainStep) {
    const uint32_t end = IopMemory::kRamSize;
    const std::vector<std::vector<uint32_t>> programs = {
        // sltiu t0, t1, 5; bne t0, zero, -2; addiu t1, t1, 1
        {I(11, 9, 8, 5), I(5, 8, 0, static_cast<uint32_t>(-2)), I(9, 9, 9, 1)},
        // addiu t1, t1, 1; bne t1, zero, -2; nop
        {I(9, 9, 9, 1), I(5, 9, 0, static_cast<uint32_t>(-2)), 0},
        // beq t0, zero, +2; addiu t1, t1, 1; addiu t2, t2, 1
        {I(4, 8, 0, 2), I(9, 9, 9, 1), I(9, 10, 10, 1)},
    };
    for (const auto& words : programs)
        for (const uint32_t at : {end - 12, end - 8, end - 4})
            for (const uint32_t t0 : {0u, 1u}) {
                Machine fast, plain;
                for (Machine* m : {&fast, &plain}) {
                    m->memory.writeBlock(at, words.data(), std::min<uint32_t>(12, end - at));  // as far as RAM goes
                    m->cpu = IopCpuState{};
                    m->cpu.pc = at;
                    m->cpu.gpr[8] = t0;
                }
                ProgramGenerator g(at + t0);
                uint64_t fastSteps = 0;
                runBoth(fast, plain, g, 40, fastSteps);
                if (HasFatalFailure()) FAIL() << std::hex << "word " << words[0] << " at " << at << " t0 " << t0;
            }
}

// Branches relative to their pc whose targets lie just outside RAM: past its last word,
// or below its first, where the target's segment is no longer the branch's; taken or
// not, with a nop slot (which retires with the branch) or a register write in it. Each
// pc is given in the unmapped segment and in the one cached through KSEG0.
TEST(IopInterpreterFast, RelativeBranchesOutOfRamMatchThePlainStep) {
    const uint32_t end = IopMemory::kRamSize;
    struct Case {
        uint32_t at;      // RAM offset of the branch
        uint32_t offset;  // its 16-bit offset, in words
    };
    const Case cases[] = {
        {end - 8, 1},        // to the word right after RAM's guard
        {end - 8, 3},        // further past the end
        {end - 12, 0x7FFF},  // the farthest forward
        {end - 16, 2},       // a skip of one whose target is the guard itself
        {0, 0xFFFD},         // to 8 bytes below RAM's first word
        {4, 0xFFFC},         // the same from one word on
        {8, 0x8000},         // the farthest back
        {12, 0xFFFC},        // to RAM's first word exactly, which stays in RAM
    };
    // One pair of machines for all: what a case leaves in memory is the same on both.
    Machine fast, plain;
    for (const Case& c : cases)
        for (const uint32_t segment : {0u, 0x80000000u})
            for (const uint32_t op : {4u, 5u})  // beq, bne of t0 against zero
                for (const uint32_t slot : {0u, I(9, 9, 9, 1)})
                    for (const uint32_t t0 : {0u, 1u}) {
                        const uint32_t words[] = {I(9, 10, 10, 1), I(op, 8, 0, c.offset), slot, I(9, 11, 11, 1)};
                        const uint32_t from = c.at >= 4 ? c.at - 4 : c.at, skip = c.at >= 4 ? 0 : 1;
                        for (Machine* m : {&fast, &plain}) {
                            m->memory.writeBlock(from, words + skip, std::min<uint32_t>(sizeof words - 4 * skip, end - from));
                            m->cpu = IopCpuState{};
                            m->cpu.pc = segment | from;
                            m->cpu.gpr[8] = t0;
                        }
                        // The fast path runs nothing outside RAM: a run that leaves it stops
                        // at the first word there, the branch's target or the word after RAM.
                        const uint64_t n = iopInterpretRun(fast.memory, fast.cpu, 6);
                        for (uint64_t i = 0; i < n; ++i) iopInterpretStep(plain.memory, plain.cpu);
                        expectSameCpu(fast.cpu, plain.cpu, "after the first run");
                        const uint32_t target = (segment | c.at) + 4 + (static_cast<uint32_t>(static_cast<int16_t>(c.offset)) << 2);
                        if ((fast.cpu.pc & IopMemory::kAddressMask) >= end) {
                            EXPECT_TRUE(fast.cpu.pc == target || fast.cpu.pc == (segment | end)) << std::hex << fast.cpu.pc;
                        }
                        ProgramGenerator g(c.at ^ op ^ t0);
                        uint64_t fastSteps = 0;
                        runBoth(fast, plain, g, 6 - n, fastSteps);
                        if (HasFatalFailure())
                            FAIL() << std::hex << "at " << c.at << " offset " << c.offset << " segment " << segment
                                   << " op " << op << " slot " << slot << " t0 " << t0;
                    }
}

// Jumps through a register (jr, jalr) to targets the run may not fetch from (misaligned,
// past RAM) or in another segment than the jump's, after a nop, a register write or a
// load in the slot, from a jump in sequence, from one right after a load and from one
// in the slot of a skip of one instruction: the run stops at the target where the step
// must take it, and goes on there where it can.
TEST(IopInterpreterFast, RegisterJumpsToAnyTargetMatchThePlainStep) {
    const uint32_t end = IopMemory::kRamSize;
    // Misaligned ones near RAM's end too, where a fetch in sequence from them would
    // read RAM's guard as part of a word.
    const uint32_t targets[] = {0x2000,     0x2001,     0x2002,     0x2003,  0x80002000, 0xA0002000,
                                0x80002002, end - 4,    end - 3,    end - 2, end - 1,    0x80000000 | (end - 2),
                                end,        end + 4,    0x80000000 | end, 0x1FC00000, 0xFFFFFFFC,
                                0x80000000 | (end - 4)};
    const uint32_t slots[] = {0, I(9, 9, 9, 1), I(35, 1, 10, 0)};
    // jr t3 in sequence; after a load; in the slot of a skip (beq zero, zero, +2), which
    // the jump's own slot follows; jalr t3 links to ra
    enum Form { kInSequence, kAfterALoad, kInASkip, kLinked };
    // One pair of machines for all: what a case leaves in memory is the same on both.
    Machine fast, plain;
    for (const uint32_t target : targets)
        for (const uint32_t slot : slots)
            for (const Form form : {kInSequence, kAfterALoad, kInASkip, kLinked}) {
                std::vector<uint32_t> words = {I(9, 10, 10, 1)};
                if (form == kAfterALoad) words.push_back(I(35, 1, 12, 4));
                if (form == kInASkip) words.push_back(I(4, 0, 0, 2));
                words.push_back(form == kLinked ? R(9, 11, 0, 31) : R(8, 11, 0, 0));
                words.push_back(slot);
                words.push_back(I(9, 13, 13, 1));
                // what the target holds where it is in RAM (the code there is the same on both)
                const uint32_t at = target & IopMemory::kAddressMask & ~3u;
                for (Machine* m : {&fast, &plain}) {
                    m->memory.writeBlock(0x1000, words.data(), words.size() * 4);
                    m->memory.write32(kData, 0x1234);
                    m->memory.write32(kData + 4, 0x5678);
                    if (at < end) m->memory.write32(at, I(9, 14, 14, 1));
                    m->cpu = IopCpuState{};
                    m->cpu.pc = 0x1000;
                    m->cpu.gpr[1] = kData;
                    m->cpu.gpr[11] = target;
                }
                ProgramGenerator g(target ^ slot ^ form);
                uint64_t fastSteps = 0;
                runBoth(fast, plain, g, 10, fastSteps);
                if (HasFatalFailure()) FAIL() << std::hex << "target " << target << " slot " << slot << " form " << form;
            }
}

struct Declined {
    const char* name;
    uint32_t word;
    uint32_t base;  // value of r1, the address register
};

void PrintTo(const Declined& d, std::ostream* os) { *os << d.name; }

class IopInterpreterFastDeclines : public testing::TestWithParam<Declined> {};

// Each of these needs the step (a trap, an access off RAM, a possible import stub):
// the fast path runs the instruction before it and stops there, touching nothing.
TEST_P(IopInterpreterFastDeclines, StopsBeforeTheInstruction) {
    IopMemory mem;
    IopCpuState cpu;
    cpu.pc = 0x1000;
    cpu.gpr[1] = GetParam().base;
    cpu.gpr[2] = 0x7FFFFFFF;
    const uint32_t prog[] = {I(9, 0, 8, 5), GetParam().word, I(9, 0, 9, 7)};
    mem.writeBlock(0x1000, prog, sizeof prog);
    const uint64_t generation = mem.codeGeneration(), stale = mem.staleRangeCount();
    const bool written = mem.isWritten(0x1F0000, 4);
    EXPECT_EQ(iopInterpretRun(mem, cpu, 10), 1u);
    EXPECT_EQ(cpu.pc, 0x1004u);
    EXPECT_EQ(cpu.gpr[8], 5u);
    EXPECT_EQ(cpu.gpr[9], 0u);
    EXPECT_EQ(cpu.exceptionRaised, 0);
    EXPECT_EQ(mem.codeGeneration(), generation);
    EXPECT_EQ(mem.staleRangeCount(), stale);
    EXPECT_EQ(mem.isWritten(0x1F0000, 4), written);
    EXPECT_EQ(iopInterpretRun(mem, cpu, 10), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IopInterpreterFastDeclines,
    testing::Values(Declined{"JrRa", kJrRa, 0}, Declined{"Syscall", R(12, 0, 0, 0), 0},
                    Declined{"Break", R(13, 0, 0, 0), 0}, Declined{"ReservedFunct", R(1, 0, 0, 0), 0},
                    Declined{"ReservedOp", 0x3Fu << 26, 0}, Declined{"Mfc0", 16u << 26 | 10u << 16 | 12u << 11, 0},
                    Declined{"AddOverflow", R(32, 2, 2, 10), 0}, Declined{"AddiOverflow", I(8, 2, 10, 1), 0},
                    Declined{"SubOverflow", R(34, 2, 1, 10), 0x80000000u},
                    Declined{"LoadOffRam", I(35, 1, 10, 0), 0x1F801070}, Declined{"LoadMisaligned", I(35, 1, 10, 2), 0x2000},
                    Declined{"HalfMisaligned", I(33, 1, 10, 1), 0x2000}, Declined{"StoreOffRam", I(43, 1, 2, 0), 0x1F801070},
                    Declined{"ByteStoreOffRam", I(40, 1, 2, 0), 0x1F900000}, Declined{"StoreMisaligned", I(41, 1, 2, 1), 0x1F0000},
                    Declined{"SwlOffRam", I(42, 1, 2, 1), 0x1F801071}, Declined{"LwrOffRam", I(38, 1, 10, 2), 0x1D000000}),
    [](const testing::TestParamInfo<Declined>& info) { return info.param.name; });

// A loaded state may hold a dirty r0: the step's first instruction still reads it, the
// next ones read 0, whichever path takes them.
TEST(IopInterpreterFast, ADirtyR0IsReadOnceThenZero) {
    IopMemory mem;
    IopCpuState cpu;
    cpu.pc = 0x1000;
    cpu.gpr[0] = 0x1234;
    cpu.gpr[1] = 0x2000;
    const uint32_t prog[] = {I(43, 1, 0, 0), I(43, 1, 0, 4), I(43, 1, 0, 8)};  // sw r0, 0/4/8(r1)
    mem.writeBlock(0x1000, prog, sizeof prog);
    mem.write32(0x2004, 0xFFFFFFFF);
    for (int done = 0; done < 3;) {
        const uint64_t n = iopInterpretRun(mem, cpu, 3 - done);
        done += static_cast<int>(n);
        if (n == 0) {
            iopInterpretStep(mem, cpu);
            ++done;
        }
    }
    EXPECT_EQ(mem.read32(0x2000), 0x1234u);
    EXPECT_EQ(mem.read32(0x2004), 0u);
    EXPECT_EQ(mem.read32(0x2008), 0u);
}

// Only a loaded state holds a delay slot with a load in flight; whichever path runs the
// slot, the load lands at its end as the step lands it, under each kind of slot word.
TEST(IopInterpreterFast, ALoadInFlightInADelaySlotLandsAsTheStepLandsIt) {
    // addu t2, t1, t1 (reads the load's register); addiu t1, zero, 5 (writes it); lw t1
    // (loads it again); lwl t1 (merges into it); nop
    const uint32_t slots[] = {R(33, 9, 9, 10), I(9, 0, 9, 5), I(35, 1, 9, 0), I(34, 1, 9, 1), 0};
    Machine fast, plain;
    for (const uint32_t slot : slots) {
        const uint32_t words[] = {slot, I(9, 11, 11, 1), R(33, 9, 0, 12), I(9, 13, 13, 1)};
        for (Machine* m : {&fast, &plain}) {
            m->memory.writeBlock(0x1000, words, sizeof words);
            m->memory.write32(kData, 0xCAFEF00D);
            m->cpu = IopCpuState{};
            m->cpu.pc = 0x1000;
            m->cpu.gpr[1] = kData;
            m->cpu.gpr[9] = 0x1111;
            m->cpu.inDelaySlot = 1;
            m->cpu.branchTarget = 0x1008;
            m->cpu.loadDelayPending = 1;
            m->cpu.loadDelayReg = 9;
            m->cpu.loadDelayValue = 0x2222;
        }
        ProgramGenerator g(slot);
        uint64_t fastSteps = 0;
        runBoth(fast, plain, g, 3, fastSteps);
        if (HasFatalFailure()) FAIL() << std::hex << "slot " << slot;
        // the word at the target reads what landed, or the slot's own write, which wins
        EXPECT_EQ(fast.cpu.gpr[12], slot == I(9, 0, 9, 5) ? 5u : 0x2222u) << std::hex << slot;
    }
}

TEST(IopInterpreterFast, StopsAtTheLimitAndAtTheEdgeOfRam) {
    IopMemory mem;
    IopCpuState cpu;
    cpu.pc = 0x1000;
    // An endless loop: addiu t0, t0, 1; beq zero, zero, -2; nop.
    const uint32_t loop[] = {I(9, 8, 8, 1), I(4, 0, 0, static_cast<uint32_t>(-2)), 0};
    mem.writeBlock(0x1000, loop, sizeof loop);
    EXPECT_EQ(iopInterpretRun(mem, cpu, 301), 301u);
    EXPECT_EQ(cpu.gpr[8], 101u);
    EXPECT_EQ(iopInterpretRun(mem, cpu, 0), 0u);
    // The last RAM word runs; the fetch past it is the step's.
    cpu = IopCpuState{};
    cpu.pc = 0x801FFFF8;
    EXPECT_EQ(iopInterpretRun(mem, cpu, 10), 2u);
    EXPECT_EQ(cpu.pc, 0x80200000u);
    cpu.pc = 0x1002;
    EXPECT_EQ(iopInterpretRun(mem, cpu, 10), 0u);
}

// A run that goes on past RAM's last word, in sequence or into the delay slot of a
// branch there, stops at the word after it on a new memory, after a reset and after a
// loaded state alike.
TEST(IopInterpreterFast, StopsAfterRamsLastWordAfterAResetAndALoadedState) {
    IopMemory mem;
    std::vector<uint8_t> saved;
    mem.saveState(saved);
    for (const char* way : {"new", "reset", "loaded"}) {
        if (way[0] == 'r') mem.reset();
        size_t position = 0;
        if (way[0] == 'l') {
            ASSERT_TRUE(mem.loadState(saved.data(), saved.size(), position));
        }
        for (const uint32_t last : {I(9, 8, 8, 1), I(5, 8, 0, static_cast<uint32_t>(-2))}) {
            // addiu t0, t0, 1; then another or bne t0, zero, back
            const uint32_t words[] = {I(9, 8, 8, 1), last};
            mem.writeBlock(IopMemory::kRamSize - 8, words, sizeof words);
            IopCpuState cpu;
            cpu.pc = 0x801FFFF8;
            const bool branch = last >> 26 == 5;
            EXPECT_EQ(iopInterpretRun(mem, cpu, 10), 2u) << way;
            EXPECT_EQ(cpu.pc, 0x80200000u) << way;
            EXPECT_EQ(cpu.gpr[8], branch ? 1u : 2u) << way;
            EXPECT_EQ(cpu.inDelaySlot, branch ? 1 : 0) << way;
            EXPECT_EQ(cpu.branchTarget, branch ? 0x801FFFF8u : 0u) << way;
        }
    }
}

}  // namespace
