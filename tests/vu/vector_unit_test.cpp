/*
 * Checks how VectorUnit sets up, clears and starts. The state tests write straight into the unit's
 * fields, call one reset method and read the fields back, so no program has to run. The start
 * tests install a StandInOps object before startProgram and then read from it which step was
 * executed. The last test passes null micro memory and expects the unit to stay as it was.
 */
#include "vu/vector_unit.h"

#include <gtest/gtest.h>

#include "tests/vu/vu_test_support.h"
#include "vu/jit/vu_jit.h"

using namespace vutest;

TEST(VectorUnitState, ConstructionAndResetGiveTheArchitecturalStartValues) {
    for (int unit = 0; unit < 2; ++unit) {
        VectorUnit vu(unit);
        // The first pass sees what the constructor left and the second what reset() left, so both
        // are held to one list of values. The fields are dirtied in between, or a reset that
        // skipped one would still look right.
        for (int pass = 0; pass < 2; ++pass) {
            const VuRegisters& r = vu.regs();
            EXPECT_EQ(vu.unitIndex, unit);
            EXPECT_EQ(r.vf[0][0], 0u);
            EXPECT_EQ(r.vf[0][1], 0u);
            EXPECT_EQ(r.vf[0][2], 0u);
            EXPECT_EQ(r.vf[0][3], 0x3F800000u);
            EXPECT_EQ(r.q, 0x3F800000u);
            EXPECT_EQ(r.r, 0x3F800000u);
            EXPECT_EQ(r.p, 0u);
            EXPECT_EQ(r.i, 0u);
            EXPECT_EQ(r.macFlag | r.statusFlag | r.clipFlag, 0u);
            EXPECT_EQ(vu.cycle, 0u);
            EXPECT_EQ(vu.preciseMode, 1);
            EXPECT_EQ(vu.jit, nullptr);  // created on first use only
            // Dirty everything reset clears, then reset for the second pass.
            vu.regs().vf[3][1] = 7;
            vu.regs().vi[4] = 9;
            vu.regs().q = vu.regs().p = vu.regs().i = 5;
            vu.regs().macFlag = vu.regs().statusFlag = vu.regs().clipFlag = 0xFF;
            vu.regs().endPending = vu.regs().stoppedByD = vu.regs().branchPending = 1;
            vu.cycle = 1234;
            vu.preciseMode = 0;
            vu.flagPipeMask = 3;
            vu.reset();
            EXPECT_EQ(vu.regs().vf[3][1], 0u);
            EXPECT_EQ(vu.regs().vi[4], 0u);
            EXPECT_EQ(vu.regs().endPending | vu.regs().stoppedByD | vu.regs().branchPending, 0);
            EXPECT_EQ(vu.flagPipeMask, 0u);
        }
    }
}

// resetRunState separates work in flight from lasting state: queued writes, busy times and stop
// flags go, while registers, the cycle counter and the write sequence stamps stay.
TEST(VectorUnitState, ResetRunStateClearsPoolsAndKeepsRegistersCycleAndStamps) {
    VectorUnit vu(1);
    vu.cycle = 100;
    vu.regs().vf[7][2] = 0x40000000;
    vu.regs().clipFlag = 0xABCDEF;
    vu.writeSeq = 55;
    vu.vfLastWriteSeq[7][2] = 54;
    vu.viLastWriteSeq[3] = 53;
    vu.flagPipeMask = 0x81;
    vu.flagPipe[7].valid = 1;
    vu.qPending.pending = 1;
    vu.pPipeMask = 1;
    vu.storeQueueMask = 2;
    vu.vfWriteQueueMask = 4;
    vu.vfWriteQueue[2].active = 1;
    vu.viWriteQueueMask = 8;
    vu.accWriteQueueMask = 16;
    vu.fmacRingMask = 1;
    vu.accPendingMask = 15;
    vu.accPendingReady = 120;
    vu.xgkickBuffer[5] = 0x77;
    vu.xgkickActive = 1;
    vu.xgkickCopied = 32;
    vu.xgkickCredit = 3;
    vu.vfReadyCycle[7][2] = 140;  // ahead of cycle: the table is cleared
    vu.maxVfReady = 140;
    vu.viReadyCycle[3] = 90;  // behind: the table may stay
    vu.maxViReady = 90;
    vu.flagPipeNextEvent = 104;
    vu.efuBusyUntil = 130;
    vu.viOldValid = 1;
    vu.halted = 1;
    vu.pendingStopD = 1;
    // jitState() creates the JIT state, which is null until first use. Without this call vu.jit
    // would point to nothing when nextEventCycle is read below.
    vu.jitState().nextEventCycle = 101;

    vu.resetRunState();
    EXPECT_EQ(vu.flagPipeMask | vu.pPipeMask | vu.storeQueueMask | vu.vfWriteQueueMask | vu.viWriteQueueMask |
                  vu.accWriteQueueMask,
              0u);
    EXPECT_EQ(vu.flagPipe[7].valid, 0);
    EXPECT_EQ(vu.vfWriteQueue[2].active, 0);
    EXPECT_EQ(vu.qPending.pending, 0);
    EXPECT_EQ(vu.fmacRingMask | vu.accPendingMask, 0);
    EXPECT_EQ(vu.xgkickActive, 0);
    EXPECT_EQ(vu.xgkickCopied | vu.xgkickCredit, 0u);
    EXPECT_EQ(vu.xgkickBuffer[5], 0x77);  // the staged bytes stay
    EXPECT_EQ(vu.vfReadyCycle[7][2], 0u);
    // Both maxima drop to 0, even maxViReady, whose 90 was already behind cycle 100.
    // viReadyCycle[3] itself has no expectation.
    EXPECT_EQ(vu.maxVfReady | vu.maxViReady | vu.maxAccReady | vu.flagPipeNextEvent | vu.efuBusyUntil, 0u);
    // The shadow is loaded from the clipFlag register rather than cleared. In the same way
    // lastPipeUpdateCycle takes the current cycle, 100.
    EXPECT_EQ(vu.clipShadow, 0xABCDEFu);
    EXPECT_EQ(vu.accPendingReady, 0u);
    EXPECT_EQ(vu.lastPipeUpdateCycle, 100u);
    EXPECT_EQ(vu.viOldValid | vu.halted | vu.pendingStopD, 0);
    EXPECT_EQ(vu.jit->nextEventCycle, VuJit::kNoEvent);
    // Kept.
    EXPECT_EQ(vu.cycle, 100u);
    EXPECT_EQ(vu.regs().vf[7][2], 0x40000000u);
    EXPECT_EQ(vu.writeSeq, 55u);
    EXPECT_EQ(vu.vfLastWriteSeq[7][2], 54u);
    EXPECT_EQ(vu.viLastWriteSeq[3], 53u);
}

struct StartPcCase {
    int unit;
    uint32_t pc;
    uint32_t firstPc;
};

class StartPc : public testing::TestWithParam<StartPcCase> {};

// The start address wraps at the size of the unit's memory: 0x4008 & 0x3FFF is 0x8 on unit 1, and
// 0x1010 & 0xFFF is 0x10 on unit 0.
TEST_P(StartPc, IsMaskedToTheUnitsMicroMemory) {
    const StartPcCase c = GetParam();
    VectorUnit vu(c.unit);
    StandInOps ops;
    vu.setStepperOps(&ops);
    std::vector<uint8_t> micro(c.unit ? 0x4000 : 0x1000), data(micro.size());
    vu.regs().vf[0][3] = 0;  // a start sets VF0 again
    vu.startProgram(micro.data(), static_cast<uint32_t>(micro.size()), data.data(), static_cast<uint32_t>(data.size()),
                    nullptr, nullptr, c.pc, 3, 4, 1);
    ASSERT_EQ(ops.executed.size(), 1u);
    EXPECT_EQ(ops.executed[0].tpc, c.firstPc);
    EXPECT_EQ(vu.regs().top, 3u);
    EXPECT_EQ(vu.regs().itop, 4u);
    EXPECT_EQ(vu.regs().vf[0][3], 0x3F800000u);
}

INSTANTIATE_TEST_SUITE_P(Units, StartPc,
                         testing::Values(StartPcCase{1, 0x4008, 0x8}, StartPcCase{0, 0x1010, 0x10},
                                         StartPcCase{1, 0x3FF8, 0x3FF8}, StartPcCase{0, 0x0FF8, 0xFF8}));

TEST(VectorUnitState, ARunWithoutMicroMemoryDoesNothing) {
    VectorUnit vu(1);
    std::vector<uint8_t> data(0x4000);
    // The size and the last argument are nonzero, so the null pointer alone must stop the run.
    vu.startProgram(nullptr, 0x4000, data.data(), 0x4000, nullptr, nullptr, 0, 0, 0, 0x10000);
    EXPECT_EQ(vu.cycle, 0u);
    EXPECT_EQ(vu.halted, 0);
}
