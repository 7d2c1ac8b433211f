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

using namespace qorv::iop::detail;

namespace {

constexpr uint32_t R(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sh = 0) {
    return rs << 21 | rt << 16 | rd << 11 | sh << 6 | funct;
}
constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
constexpr uint32_t kJrRa = 0x03E00008;

constexpr uint32_t kCodeEnd = 0x2000;  // random code from 0 (the exception vector 0x80 included)
constexpr uint32_t kData = 0x8000, kDataSize = 0x1000;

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
    for (uint32_t p = 0; p < IopMemory::kRamSize; p += 0x100) ASSERT_EQ(a.isCodePage(p), b.isCodePage(p)) << p;
}

// Random MIPS I words weighted towards what compiled IOP code does: ALU work on
// t0-ra, loads and stores through the pointer registers 1-3 (data) and 6 (code, so that
// stores reach code pages), short branches, calls through 4-5 and ra, and now and then
// an instruction only the step takes.
struct ProgramGenerator {
    std::mt19937 rng;
    uint32_t lastLoadRt = 0;
    explicit ProgramGenerator(uint32_t seed) : rng(seed) {}
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    uint32_t dest() { return pick(50) == 0 ? pick(8) : 8 + pick(24); }
    uint32_t any() { return pick(32); }
    uint32_t base() {
        static constexpr uint32_t kBases[] = {1, 2, 3, 6};
        return pick(40) == 0 ? any() : kBases[pick(4)];
    }
    uint32_t offset() { return static_cast<uint32_t>(static_cast<int32_t>(pick(128)) - 64); }
    uint32_t word() {
        static constexpr uint32_t kAlu[] = {0, 2, 3, 4, 6, 7, 16, 17, 18, 19, 24, 25, 26, 27,
                                            32, 33, 34, 35, 36, 37, 38, 39, 42, 43};
        static constexpr uint32_t kLoads[] = {32, 33, 34, 35, 36, 37, 38};
        static constexpr uint32_t kStores[] = {40, 41, 42, 43, 46};
        // The unaligned pair right after a load into the same register merges with it.
        if (lastLoadRt && pick(3) == 0) return I(pick(2) ? 34 : 38, base(), std::exchange(lastLoadRt, 0), offset());
        lastLoadRt = 0;
        if (pick(8) == 0) return 0;  // nop: load and branch delay slots are full of them
        const uint32_t kind = pick(100);
        if (kind < 35) return R(kAlu[pick(std::size(kAlu))], any(), any(), dest(), pick(32));
        if (kind < 55) return I(8 + pick(8), any(), dest(), pick(65536));
        if (kind < 70) {
            const uint32_t rt = pick(6) == 0 ? 0 : (pick(3) == 0 ? any() : dest());
            lastLoadRt = rt;
            return I(kLoads[pick(std::size(kLoads))], base(), rt, offset());
        }
        if (kind < 80) return I(kStores[pick(std::size(kStores))], base(), any(), offset());
        if (kind < 88) {
            const uint32_t off = static_cast<uint32_t>(static_cast<int32_t>(pick(33)) - 16);
            const uint32_t op = 4 + pick(4);
            if (pick(4) == 0) {
                static constexpr uint32_t kRegimm[] = {0, 1, 16, 17, 2};
                return I(1, any(), kRegimm[pick(5)], off);
            }
            return I(op, any(), any(), off);
        }
        if (kind < 91) return (2 + pick(2)) << 26 | (pick(kCodeEnd / 4) & 0x3FFFFFF);
        if (kind < 94) {
            const uint32_t rs = pick(3) == 0 ? 31 : 4 + pick(2);
            return pick(2) ? R(8, rs, 0, 0) : R(9, rs, 0, pick(3) == 0 ? 0 : dest());
        }
        if (kind < 96) return kJrRa;
        if (kind < 98) {
            // COP0: MFC0 of Status/Cause/EPC/BadVAddr, MTC0 of a plain register, RFE.
            static constexpr uint32_t kCop0[] = {8, 12, 13, 14};
            switch (pick(3)) {
                case 0: return 16u << 26 | 0u << 21 | dest() << 16 | kCop0[pick(4)] << 11;
                case 1: return 16u << 26 | 4u << 21 | any() << 16 | 3u << 11;
                default: return 16u << 26 | 16u << 21 | 16;
            }
        }
        static constexpr uint32_t kOdd[] = {12, 13, 1, 5};  // SYSCALL, BREAK, reserved functs
        return pick(2) ? R(kOdd[pick(4)], 0, 0, 0) : (pick(64) | 48) << 26;  // reserved / COP opcodes
    }
};

struct Machine {
    IopMemory memory;
    IopCpuState cpu;
};

void setUp(Machine& m, const std::vector<uint32_t>& code, const std::vector<uint8_t>& data) {
    m.memory.writeBlock(0, code.data(), code.size() * 4);
    m.memory.writeBlock(kData, data.data(), data.size());
    m.memory.markCodePages(0, kCodeEnd);
    m.cpu = IopCpuState{};
    m.cpu.pc = 0x1000;
}

void initRegisters(IopCpuState& cpu, ProgramGenerator& g) {
    cpu.gpr[1] = kData + 0x100 + (g.pick(0x200) & ~3u);
    cpu.gpr[2] = kData + 0x400 + g.pick(0x200);
    cpu.gpr[3] = 0x80000000u | (kData + 0x800 + (g.pick(0x200) & ~1u));
    cpu.gpr[4] = 0x1000 + 4 * g.pick(0x100);
    cpu.gpr[5] = 0xA0000000u | (4 * g.pick(kCodeEnd / 4));
    cpu.gpr[6] = 0x1800 + (g.pick(0x100) & ~3u);
    cpu.gpr[7] = 0x7FFFFFF0u + g.pick(32);  // near the ADD overflow edge
    for (int i = 8; i < 32; ++i) cpu.gpr[i] = g.pick(4) == 0 ? 0x80000000u - g.pick(16) : g.pick(0x10000) - 0x8000;
    cpu.gpr[31] = 0x1000 + 4 * g.pick(0x200);
    if (g.pick(20) == 0) cpu.gpr[0] = 0x1234;  // a loaded state may hold a dirty r0
    if (g.pick(3) == 0) {
        cpu.loadDelayPending = 1;
        cpu.loadDelayReg = g.pick(32);
        cpu.loadDelayValue = g.pick(0xFFFFFFFFu);
    }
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

        uint64_t done = 0;
        const uint64_t total = 3000;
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
        allSteps += done;
        expectSameMemory(fast.memory, plain.memory);
        if (HasFatalFailure()) FAIL() << "seed " << seed;
    }
    // The comparison means little unless most instructions took the fast path.
    EXPECT_GT(fastSteps * 10, allSteps * 6) << fastSteps << " of " << allSteps;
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
    const uint64_t generation = mem.codeGeneration();
    const bool written = mem.isWritten(0x1F0000, 4);
    EXPECT_EQ(iopInterpretRun(mem, cpu, 10), 1u);
    EXPECT_EQ(cpu.pc, 0x1004u);
    EXPECT_EQ(cpu.gpr[8], 5u);
    EXPECT_EQ(cpu.gpr[9], 0u);
    EXPECT_EQ(cpu.exceptionRaised, 0);
    EXPECT_EQ(mem.codeGeneration(), generation);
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

}  // namespace
