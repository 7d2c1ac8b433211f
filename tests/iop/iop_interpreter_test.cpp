/*
 * Runs short hand-encoded MIPS programs through the IOP interpreter one instruction at a time and
 * compares registers, coprocessor 0 state and memory with worked-out values. Every test but the
 * last pairs a map-backed bus with a fresh CPU state, writes instruction words at the program
 * counter, seeds registers and then steps an exact number of instructions. Delay slots take a step
 * of their own, so the step count decides whether a load has landed or a jump has happened when
 * the checks run. The last test drives the same interpreter through the real IOP memory, where
 * writes also update the written map and the code marks.
 */
#include "iop/machine/iop_interpreter.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "iop/machine/iop_memory.h"

using namespace qorv::iop::detail;

namespace {

// A plain byte map: every access is visible, nothing is special.
struct MapBus {
    std::map<uint32_t, uint8_t> bytes;
    // Counts bytes, not instructions: one store32 adds 4. Loading a program does not touch it, so
    // it is still 0 when the first instruction runs.
    int stores = 0;
    // An address that was never written reads as 0, which also decodes as a NOP when fetched.
    uint8_t get(uint32_t a) const {
        auto it = bytes.find(a);
        return it == bytes.end() ? 0 : it->second;
    }
    uint32_t fetch(uint32_t pc) { return load32(pc); }
    uint8_t load8(uint32_t a) { return get(a); }
    // Little-endian, with no alignment check, so an address error seen in a test has to come from
    // the interpreter.
    uint16_t load16(uint32_t a) { return static_cast<uint16_t>(get(a) | get(a + 1) << 8); }
    uint32_t load32(uint32_t a) { return load16(a) | uint32_t{load16(a + 2)} << 16; }
    void store8(uint32_t a, uint8_t v) {
        bytes[a] = v;
        ++stores;
    }
    void store16(uint32_t a, uint16_t v) {
        store8(a, static_cast<uint8_t>(v));
        store8(a + 1, static_cast<uint8_t>(v >> 8));
    }
    void store32(uint32_t a, uint32_t v) {
        store16(a, static_cast<uint16_t>(v));
        store16(a + 2, static_cast<uint16_t>(v >> 16));
    }
    // Writes the map directly instead of going through store8, which keeps the store count for
    // executed instructions only.
    void program(uint32_t at, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) {
            for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(w >> (8 * i));
            at += 4;
        }
    }
};

enum Reg : uint32_t { zero = 0, v0 = 2, a0 = 4, a1 = 5, t0 = 8, t1 = 9, t2 = 10, ra = 31 };
// Takes the fields in encoding order (rs, rt, rd), while the wrappers below take the destination
// first. ADDU(t1, t0, zero) becomes R(33, 8, 0, 9), the word 0x01004821.
constexpr uint32_t R(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sh = 0) {
    return rs << 21 | rt << 16 | rd << 11 | sh << 6 | funct;
}
// The mask keeps a negative immediate out of the register fields: -1 is encoded as 0xFFFF.
constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
constexpr uint32_t ADDU(uint32_t d, uint32_t s, uint32_t t) { return R(33, s, t, d); }
constexpr uint32_t ADD(uint32_t d, uint32_t s, uint32_t t) { return R(32, s, t, d); }
constexpr uint32_t ADDIU(uint32_t t, uint32_t s, uint32_t i) { return I(9, s, t, i); }
constexpr uint32_t LW(uint32_t t, uint32_t i, uint32_t s) { return I(35, s, t, i); }
constexpr uint32_t LWL(uint32_t t, uint32_t i, uint32_t s) { return I(34, s, t, i); }
constexpr uint32_t LWR(uint32_t t, uint32_t i, uint32_t s) { return I(38, s, t, i); }
constexpr uint32_t SWL(uint32_t t, uint32_t i, uint32_t s) { return I(42, s, t, i); }
constexpr uint32_t SWR(uint32_t t, uint32_t i, uint32_t s) { return I(46, s, t, i); }
// The offset counts words from the delay slot, not from the branch: at 0x1000 an offset of 8 leads
// to 0x1004 + 32 = 0x1024.
constexpr uint32_t BEQ(uint32_t s, uint32_t t, int off) { return I(4, s, t, static_cast<uint32_t>(off)); }
constexpr uint32_t JAL(uint32_t target) { return 3u << 26 | (target >> 2 & 0x3FFFFFF); }
constexpr uint32_t NOP = 0;

struct Cpu {
    MapBus bus;
    IopCpuState cpu;
    explicit Cpu(uint32_t pc = 0x1000) { cpu.pc = pc; }
    void step(int n = 1) {
        for (int i = 0; i < n; ++i) iopInterpretStepOn(bus, cpu);
    }
};

// The first ADDU sits in the load's delay slot and must still read 7; the load lands after it, so
// the second ADDU reads the new word.
TEST(IopInterpreter, LoadDelaySlotShowsTheOldValueOnce) {
    Cpu c;
    c.bus.program(0x2000, {0x12345678});
    c.cpu.gpr[a0] = 0x2000;
    c.cpu.gpr[t0] = 7;
    c.bus.program(0x1000, {LW(t0, 0, a0), ADDU(t1, t0, zero), ADDU(t2, t0, zero)});
    c.step(3);
    EXPECT_EQ(c.cpu.gpr[t1], 7u);
    EXPECT_EQ(c.cpu.gpr[t2], 0x12345678u);
}

TEST(IopInterpreter, DirectWriteWinsOverALandingLoad) {
    Cpu c;
    c.bus.program(0x2000, {0x12345678});
    c.cpu.gpr[a0] = 0x2000;
    // The ADDIU writes t0 in the delay slot of a load to the same register. The NOP gives the
    // older load one more step in which it could wrongly overwrite the 5.
    c.bus.program(0x1000, {LW(t0, 0, a0), ADDIU(t0, zero, 5), NOP});
    c.step(3);
    EXPECT_EQ(c.cpu.gpr[t0], 5u);
}

// LWR runs while the result of LWL is still in flight, so it has to merge with that pending value
// and not with the register. With off = 1, LWL takes 0x55 from 0x2004 as the top byte and LWR
// takes three bytes from 0x2001, giving 0x55443322; merging with the stale register would leave
// 0xDE on top.
TEST(IopInterpreter, UnalignedPairMergesWithThePendingLoad) {
    for (uint32_t off = 0; off < 4; ++off) {
        Cpu c;
        c.bus.program(0x2000, {0x44332211, 0x88776655});
        c.cpu.gpr[a0] = 0x2000 + off;
        c.cpu.gpr[t0] = 0xDEADBEEF;
        c.bus.program(0x1000, {LWL(t0, 3, a0), LWR(t0, 0, a0), NOP});
        c.step(3);
        // The expected word is rebuilt byte by byte from the bus, so it does not depend on how the
        // interpreter splits the access.
        const uint32_t want = c.bus.load8(0x2000 + off) | c.bus.load8(0x2001 + off) << 8 |
                              c.bus.load8(0x2002 + off) << 16 | uint32_t{c.bus.load8(0x2003 + off)} << 24;
        EXPECT_EQ(c.cpu.gpr[t0], want) << off;
    }
}

// With off = 1, SWL puts 0x44 at 0x2004 and SWR puts 0x11, 0x22, 0x33 at 0x2001 to 0x2003. The
// filler bytes on both sides show that neither half writes too far.
TEST(IopInterpreter, UnalignedStorePairWritesTheWord) {
    for (uint32_t off = 0; off < 4; ++off) {
        Cpu c;
        c.bus.program(0x2000, {0xAAAAAAAA, 0xBBBBBBBB});
        c.cpu.gpr[a0] = 0x2000 + off;
        c.cpu.gpr[t0] = 0x44332211;
        c.bus.program(0x1000, {SWL(t0, 3, a0), SWR(t0, 0, a0)});
        c.step(2);
        EXPECT_EQ(c.bus.load8(0x2000 + off), 0x11) << off;
        EXPECT_EQ(c.bus.load8(0x2003 + off), 0x44) << off;
        // At offset 0 the byte before the word is 0x1FFF, which was never filled and would read 0
        // instead of 0xAA.
        if (off) {
            EXPECT_EQ(c.bus.load8(0x1FFF + off), 0xAA) << off;
        }
        if (off != 3) {
            EXPECT_EQ(c.bus.load8(0x2004 + off), 0xBB) << off;
        }
    }
}

TEST(IopInterpreter, BranchInADelaySlotDoesNotRedirectButItsLinkStays) {
    Cpu c;
    // 0x1000: beq zero,zero,+4 -> 0x1014; delay slot: jal 0x3000 (link 0x100C, ignored jump)
    c.bus.program(0x1000, {BEQ(zero, zero, 4), JAL(0x3000)});
    c.step(2);
    EXPECT_EQ(c.cpu.pc, 0x1014u);
    // The link is the address of the jal itself plus 8, 0x1004 + 8, although its jump is dropped.
    EXPECT_EQ(c.cpu.gpr[ra], 0x100Cu);
    EXPECT_EQ(c.cpu.inDelaySlot, 0);
}

TEST(IopInterpreter, JalrLinksThroughR31WhenRdIsZeroAndJumpsAfterTheWrite) {
    Cpu c;
    c.cpu.gpr[t0] = 0x4000;
    c.bus.program(0x1000, {R(9, t0, 0, 0), NOP});
    c.step(2);
    EXPECT_EQ(c.cpu.gpr[ra], 0x1008u);
    EXPECT_EQ(c.cpu.pc, 0x4000u);
    // The link is written before the target register is read. With t0 as both, the jump goes to
    // 0x1008 and the old 0x4000 is lost.
    Cpu d;
    d.cpu.gpr[t0] = 0x4000;
    d.bus.program(0x1000, {R(9, t0, 0, t0), NOP});  // jalr t0, t0: the link is the target
    d.step(2);
    EXPECT_EQ(d.cpu.pc, 0x1008u);
}

TEST(IopInterpreter, ArithmeticTable) {
    // The operands s and t go into a0 and a1. For divisions lo is the quotient and hi the
    // remainder; for products they are the low and high words. Division by zero and 0x80000000 /
    // -1 have fixed results on this CPU but are undefined in C++, so they cannot be left to the
    // host's division.
    struct Case {
        const char* name;
        uint32_t insn, s, t;
        uint32_t wantLo, wantHi;
    } cases[] = {
        {"div by zero, negative", R(26, a0, a1, 0), static_cast<uint32_t>(-5), 0, 1, static_cast<uint32_t>(-5)},
        {"div by zero, positive", R(26, a0, a1, 0), 5, 0, 0xFFFFFFFF, 5},
        {"div overflow", R(26, a0, a1, 0), 0x80000000, 0xFFFFFFFF, 0x80000000, 0},
        {"div truncates", R(26, a0, a1, 0), static_cast<uint32_t>(-7), 2, static_cast<uint32_t>(-3),
         static_cast<uint32_t>(-1)},
        {"divu by zero", R(27, a0, a1, 0), 9, 0, 0xFFFFFFFF, 9},
        {"mult", R(24, a0, a1, 0), static_cast<uint32_t>(-2), 3, static_cast<uint32_t>(-6), 0xFFFFFFFF},
        {"multu", R(25, a0, a1, 0), 0xFFFFFFFF, 2, 0xFFFFFFFE, 1},
    };
    for (const auto& k : cases) {
        Cpu c;
        c.cpu.gpr[a0] = k.s;
        c.cpu.gpr[a1] = k.t;
        c.bus.program(0x1000, {k.insn});
        c.step();
        EXPECT_EQ(c.cpu.lo, k.wantLo) << k.name;
        EXPECT_EQ(c.cpu.hi, k.wantHi) << k.name;
    }
}

TEST(IopInterpreter, OverflowTrapsEvenIntoR0AndAdduNever) {
    Cpu c;
    c.cpu.gpr[a0] = 0x7FFFFFFF;
    c.cpu.gpr[a1] = 1;
    // The sum would be thrown away in r0, yet the overflow must still be raised.
    c.bus.program(0x1000, {ADD(zero, a0, a1)});
    c.step();
    EXPECT_TRUE(c.cpu.exceptionRaised);
    EXPECT_EQ((c.cpu.cop0[kCop0Cause] >> 2) & 31, kIopExcOverflow);
    EXPECT_EQ(c.cpu.cop0[kCop0Epc], 0x1000u);
    EXPECT_EQ(c.cpu.pc, 0x80000080u);
    Cpu d;
    d.cpu.gpr[a0] = 0x7FFFFFFF;
    d.cpu.gpr[a1] = 1;
    // The second instruction is addi with -1: 0x7FFFFFFF - 1 carries out of bit 31 but is no
    // signed overflow, so it must not trap.
    d.bus.program(0x1000, {ADDU(t0, a0, a1), I(8, a0, t1, 0xFFFF)});
    d.step(2);
    EXPECT_FALSE(d.cpu.exceptionRaised);
    EXPECT_EQ(d.cpu.gpr[t0], 0x80000000u);
    EXPECT_EQ(d.cpu.gpr[t1], 0x7FFFFFFEu);
}

TEST(IopInterpreter, ExceptionInADelaySlotPointsAtTheBranch) {
    Cpu c;
    c.cpu.gpr[a0] = 0x2001;
    // Bit 22 selects the boot exception vectors, hence the 0xBFC00180 below. The low six bits are
    // three KU/IE pairs, 00 01 01; the exception shifts them left by one pair to 01 01 00, which
    // is 0x14.
    c.cpu.cop0[kCop0Status] = 1u << 22 | 0x5;
    c.bus.program(0x1000, {BEQ(zero, zero, 8), LW(t0, 0, a0)});
    c.step(2);
    EXPECT_EQ(c.cpu.cop0[kCop0Epc], 0x1000u);
    EXPECT_EQ(c.cpu.cop0[kCop0Cause] >> 31, 1u);
    EXPECT_EQ((c.cpu.cop0[kCop0Cause] >> 2) & 31, kIopExcAddressLoad);
    EXPECT_EQ(c.cpu.cop0[kCop0BadVAddr], 0x2001u);
    EXPECT_EQ(c.cpu.pc, 0xBFC00180u);
    EXPECT_EQ(c.cpu.cop0[kCop0Status] & 0x3F, 0x14u);
    // RFE pops the KU/IE stack.
    c.cpu.pc = 0x1100;
    c.bus.program(0x1100, {16u << 26 | 16u << 21 | 16});
    c.step();
    // The return copies the upper two pairs down and leaves the oldest in place: 01 01 00 becomes
    // 01 01 01, or 0x15.
    EXPECT_EQ(c.cpu.cop0[kCop0Status] & 0x3F, 0x15u);
}

TEST(IopInterpreter, AnExceptionDropsThePendingLoad) {
    Cpu c;
    c.bus.program(0x2000, {0x99});
    c.cpu.gpr[a0] = 0x2000;
    // The syscall occupies the load's delay slot, so 0x99 is still pending when the exception is
    // taken and must never reach t0.
    c.bus.program(0x1000, {LW(t0, 0, a0), 12u /* syscall */});
    c.step(2);
    EXPECT_EQ(c.cpu.gpr[t0], 0u);
    EXPECT_EQ((c.cpu.cop0[kCop0Cause] >> 2) & 31, kIopExcSyscall);
    EXPECT_EQ(c.cpu.loadDelayPending, 0);
}

TEST(IopInterpreter, ReservedInstructionsTouchNothing) {
    // Samples each level of decoding: primary opcodes, function codes under opcode 0, the rt
    // selector of opcode 1 and the rs selector of opcode 16.
    const uint32_t words[] = {0x3Fu << 26, 17u << 26, 39u << 26, R(1, 0, 0, 0), R(40, 0, 0, 0), I(1, 0, 2, 0),
                              16u << 26 | 2u << 21, 47u << 26 | 4u << 21};
    for (uint32_t w : words) {
        Cpu c;
        c.bus.program(0x1000, {w});
        c.step();
        EXPECT_EQ((c.cpu.cop0[kCop0Cause] >> 2) & 31, kIopExcReserved) << std::hex << w;
        EXPECT_EQ(c.bus.stores, 0) << std::hex << w;
    }
}

TEST(IopInterpreter, BranchAndLinkTestsTheRegisterAfterTheLink) {
    Cpu c;
    // bltzal ra: ra = 0x1008 (positive) first, so the branch is not taken.
    c.cpu.gpr[ra] = 0x80000000;
    // Testing the old, negative ra would take the branch and end at 0x1014.
    c.bus.program(0x1000, {I(1, ra, 16, 4), NOP, NOP});
    c.step(2);
    EXPECT_EQ(c.cpu.gpr[ra], 0x1008u);
    EXPECT_EQ(c.cpu.pc, 0x1008u);
}

TEST(IopInterpreter, MemoryBusMarksWritesAndReadsTheMap) {
    IopMemory mem;
    IopCpuState cpu;
    cpu.pc = 0x1000;
    // Builds 0xBF801070 with lui and ori, loads from it, then stores a halfword and a word of the
    // result. The NOP lets the load land before the first store reads t0.
    const uint32_t prog[] = {I(15, 0, a0, 0xBF80), I(13, a0, a0, 0x1070), LW(t0, 0, a0), NOP,
                             I(41, zero, t0, 0x3002), I(43, zero, t0, 0x3004)};
    mem.writeBlock(0x1000, prog, sizeof prog);
    mem.iStat = 0xABCD;
    mem.markCode(0x3000, 0x3100);
    const uint64_t stale = mem.staleRangeCount();
    // Stops after the halfword store, so its effects are checked before the word store marks
    // anything itself.
    for (int i = 0; i < 5; ++i) iopInterpretStep(mem, cpu);
    EXPECT_EQ(cpu.gpr[t0], 0xABCDu);
    EXPECT_EQ(mem.read16(0x3002), 0xABCDu);
    EXPECT_TRUE(mem.isWritten(0x3002, 2));
    EXPECT_EQ(mem.staleRangeCount(), stale + 1);
    // The store at 0x3002 clears the code mark of the word that holds it, 0x3000 to 0x3003, and
    // leaves the next word marked.
    EXPECT_FALSE(mem.isCode(0x3000));
    EXPECT_TRUE(mem.isCode(0x3004));
    iopInterpretStep(mem, cpu);
    EXPECT_EQ(mem.read32(0x3004), 0xABCDu);
}

}  // namespace
