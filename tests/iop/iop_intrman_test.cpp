/*
 * Calls the interrupt manager by function number, as IOP code would through its import stubs, and
 * checks the interrupt registers, the handler table and the saved state that result. The fixture
 * places arguments in the CPU registers and swaps guest execution for a recorder, so a dispatched
 * handler shows up as a list entry. The last test uses a whole machine instead and lets a DMA
 * completion run real handler code.
 */
#include "iop/machine/iop_intrman.h"

#include <gtest/gtest.h>

#include "fake_iop_host.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"

using namespace qorv::iop;
using namespace qorv::iop::detail;

namespace {

// Records nested calls instead of running IOP code.
struct RecordingExecutor : IopGuestExecutor {
    struct Call {
        uint32_t pc, a0, a1, a2, a3, gp, budget;
    };
    std::vector<Call> calls;
    uint32_t result = 0;
    uint32_t call(uint32_t pc, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp) override {
        // A budget of 0 marks a call made without one, which tells the two entry points apart in
        // the list.
        calls.push_back({pc, a0, a1, a2, a3, gp, 0});
        return result;
    }
    uint32_t callWithBudget(uint32_t pc, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp,
                            uint32_t budget) override {
        calls.push_back({pc, a0, a1, a2, a3, gp, budget});
        return result;
    }
};

struct IntrmanTest : ::testing::Test {
    // Must stay declared before the manager, which is constructed with a reference to it.
    IopMemory mem;
    IntrmanHle intr{mem};
    RecordingExecutor exec;
    IopCpuState cpu;
    // Arguments travel in a0 to a3 (registers 4 to 7) and the result comes back in v0 (register
    // 2). Register 28, the gp, is left alone, so a test sets it beforehand.
    uint32_t call(uint16_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
        cpu.gpr[4] = a0, cpu.gpr[5] = a1, cpu.gpr[6] = a2, cpu.gpr[7] = a3;
        EXPECT_TRUE(intr.handle(fn, cpu, exec)) << fn;
        return cpu.gpr[2];
    }
};

TEST_F(IntrmanTest, LinesBelow32MirrorIntoTheMask) {
    EXPECT_EQ(call(6, 36), 0u);
    EXPECT_EQ(mem.iMask, 0u);
    EXPECT_TRUE(intr.enabled().at(36));
    call(6, 3);
    EXPECT_EQ(mem.iMask, 8u);
    call(7, 3, 0x100);
    EXPECT_EQ(mem.iMask, 0u);
    EXPECT_EQ(mem.read32(0x100), 3u);
    EXPECT_FALSE(intr.enabled().at(3));
    mem.write32(0x104, 0xAA);
    call(7, 5, 0x104);
    EXPECT_EQ(mem.read32(0x104), 5u) << "disable writes the line to a1";
}

TEST_F(IntrmanTest, HandlersRunOnlyOnEnabledLinesWithTheirGp) {
    cpu.gpr[28] = 0x8000;
    // Function 4 registers a handler: a0 is the line, a2 the code address and a3 the argument it
    // will receive. The gp is kept at this point, because the dispatch is given no CPU state to
    // take it from.
    call(4, 40, 99, 0x2000, 0x1234);
    EXPECT_FALSE(intr.dispatchInterrupt(40, exec)) << "never enabled";
    EXPECT_TRUE(exec.calls.empty());
    call(6, 40);
    EXPECT_TRUE(intr.dispatchInterrupt(40, exec));
    ASSERT_EQ(exec.calls.size(), 1u);
    EXPECT_EQ(exec.calls[0].pc, 0x2000u);
    EXPECT_EQ(exec.calls[0].a0, 0x1234u);
    EXPECT_EQ(exec.calls[0].gp, 0x8000u);
    EXPECT_EQ(exec.calls[0].budget, IntrmanHle::kHandlerBudget);
    call(5, 40);
    EXPECT_FALSE(intr.dispatchInterrupt(40, exec));
    EXPECT_FALSE(intr.dispatchInterrupt(41, exec));
}

TEST_F(IntrmanTest, SwitchesSuspendResumeAndCalls) {
    call(8);
    EXPECT_EQ(mem.iCtrl, 0u);
    call(9);
    EXPECT_EQ(mem.iCtrl, 1u);
    // Function 17 stores the previous switch value at the address in a0 and then clears the
    // switch; function 18 takes the value itself, not its address.
    call(17, 0x200);
    EXPECT_EQ(mem.read32(0x200), 1u);
    EXPECT_EQ(mem.iCtrl, 0u);
    call(18, mem.read32(0x200));
    EXPECT_EQ(mem.iCtrl, 1u);
    call(18, 0);
    EXPECT_EQ(mem.iCtrl, 0u);
    // A null function address answers 0 without reaching the executor.
    EXPECT_EQ(call(14, 0, 1, 2, 3), 0u);
    EXPECT_TRUE(exec.calls.empty());
    exec.result = 44;
    cpu.gpr[28] = 0x9000;
    EXPECT_EQ(call(14, 0x3000, 1, 2, 3), 44u);
    ASSERT_EQ(exec.calls.size(), 1u);
    // The arguments move down one place, since a0 named the function: a1 arrives as a0, and a3 is
    // filled with 0.
    EXPECT_EQ(exec.calls[0].a0, 1u);
    EXPECT_EQ(exec.calls[0].a3, 0u);
    EXPECT_EQ(exec.calls[0].gp, 0x9000u);
    EXPECT_EQ(exec.calls[0].budget, 100000u);
    // v0 still holds 44 when this list starts, so the first 0 has to be written by the call.
    for (uint16_t fn : {3, 15, 16, 23, 24, 25, 28, 30}) EXPECT_EQ(call(fn), 0u);
    for (uint16_t fn : {2, 10, 13, 19, 22, 26, 27, 29, 31}) EXPECT_FALSE(intr.handle(fn, cpu, exec)) << fn;
}

TEST_F(IntrmanTest, StateRoundTripsAndRefusesBadPieces) {
    cpu.gpr[28] = 0x77;
    call(4, 36, 0, 0x2000, 5);
    // A negative line checks that the sign survives saving and loading.
    call(4, static_cast<uint32_t>(-2), 0, 0x2100, 6);
    call(6, 36);
    call(7, 9);
    std::vector<uint8_t> piece;
    intr.writeState(piece);
    IopMemory otherMem;
    IntrmanHle other(otherMem);
    size_t pos = 0;
    ASSERT_TRUE(other.readState(piece.data(), piece.size(), pos));
    EXPECT_EQ(pos, piece.size());
    ASSERT_EQ(other.handlers().size(), 2u);
    EXPECT_EQ(other.handlers().at(-2).function, 0x2100u);
    EXPECT_EQ(other.handlers().at(36).gp, 0x77u);
    EXPECT_EQ(other.enabled(), intr.enabled());

    // A refused piece must leave the read position at 0 and the handler table empty, so nothing
    // from a half-read piece stays behind.
    auto refused = [&](std::vector<uint8_t> bad) {
        IntrmanHle fresh(otherMem);
        fresh.handle(6, cpu, exec);
        size_t p = 0;
        const bool ok = fresh.readState(bad.data(), bad.size(), p);
        return !ok && p == 0 && fresh.handlers().empty();
    };
    auto v2 = piece;
    v2[0] = 2;
    EXPECT_TRUE(refused(v2));
    auto many = piece;
    // Bytes 4 and 5 are the low end of the little-endian handler count, here raised to 0x1001.
    many[4] = 0x01, many[5] = 0x10;  // 4097 handlers
    EXPECT_TRUE(refused(many));
    auto cut = piece;
    cut.pop_back();
    EXPECT_TRUE(refused(cut));
}

TEST_F(IntrmanTest, RegistrationsStopAtWhatAStateCanCarry) {
    for (uint32_t line = 0; line < IntrmanHle::kMaxStateEntries; ++line) call(4, line + 100, 0, 0x2000, 0);
    EXPECT_EQ(call(4, 5, 0, 0x2000, 0), static_cast<uint32_t>(-101));
    EXPECT_EQ(call(4, 100, 0, 0x2200, 0), 0u) << "replacing an existing line still works";
    // Enabled lines have a limit of their own; a full handler table does not block them.
    for (uint32_t line = 0; line < IntrmanHle::kMaxStateEntries; ++line) call(6, line + 100);
    EXPECT_EQ(call(6, 3), static_cast<uint32_t>(-101));
    EXPECT_EQ(mem.iMask, 0u);
    std::vector<uint8_t> piece;
    intr.writeState(piece);
    IntrmanHle other(mem);
    size_t pos = 0;
    // A table filled to the limit must still load, so the limit on registering may not exceed the
    // one on reading.
    EXPECT_TRUE(other.readState(piece.data(), piece.size(), pos));
}

// Through the machine: a SPU2 DMA completion reaches the registered handler.
TEST(IntrmanMachine, DmaCompletionCallsTheHandler) {
    test::FakeIopHost host;
    IopEmulator machine(host);
    IopMemory& m = machine.memory();
    // handler: sw a0, 0x400(zero); jr ra; nop
    m.write32(0x2000, 0xAC040400);
    m.write32(0x2004, 0x03E00008);
    m.write32(0x2008, 0);
    IopCpuState cpu;
    cpu.gpr[4] = 36, cpu.gpr[6] = 0x2000, cpu.gpr[7] = 0xBEEF;
    ASSERT_TRUE(machine.intrman().handle(4, cpu, machine.executor()));
    cpu.gpr[4] = 36;
    ASSERT_TRUE(machine.intrman().handle(6, cpu, machine.executor()));
    m.write32(IopMemory::kDma4Control - 4, 0x00010010);
    // Bit 24 starts the transfer, so the block register has to be filled in first.
    m.write32(IopMemory::kDma4Control, 1u << 24);
    // Scheduling happens when IOP code runs; a one-instruction call schedules it.
    m.write32(0x1000, 0x03E00008);
    m.write32(0x1004, 0);
    machine.executor().call(0x1000, 0, 0, 0, 0, 0);
    machine.advance(10000);
    EXPECT_EQ(m.read32(0x400), 0xBEEFu);
}

}  // namespace
