// The road choice, the host rounding mode and the reference stepper's control flow,
// with stand-in decoders and executors.
#include <xmmintrin.h>

#include <gtest/gtest.h>

#include <ostream>

#include "tests/vu/vu_test_support.h"
#include "vu/jit/vu_jit.h"

using namespace vutest;

namespace {

// A unit with its own machine; `owned` runs on the machine's micro memory.
struct Rig {
    FakeMachine machine;
    // Declared before vu, so it outlives the unit that is given its address.
    StandInOps ops;
    VectorUnit vu;
    std::vector<uint8_t> foreignMicro;
    std::vector<uint8_t> data;

    explicit Rig(int unit) : vu(unit), foreignMicro(unit ? 0x4000 : 0x1000), data(unit ? 0x4000 : 0x1000) {
        // The unit gets a pointer to ops, so hooks set later on rig.ops take effect and its
        // records can be read after a run.
        vu.setStepperOps(&ops);
    }
    // Chooses between the machine's own micro memory and a separate buffer. Programs must be
    // written through the same choice that start and resume use, or the unit runs other bytes.
    std::vector<uint8_t>& micro(bool owned) { return owned ? machine.micro[vu.unitIndex] : foreignMicro; }
    void start(bool owned, uint32_t pc, uint32_t budget) {
        std::vector<uint8_t>& m = micro(owned);
        // The machine pointer goes along only for owned memory. The size passed is the vector's
        // current one, so a test can shrink the memory by resizing foreignMicro.
        vu.startProgram(m.data(), static_cast<uint32_t>(m.size()), data.data(), static_cast<uint32_t>(data.size()),
                        nullptr, owned ? &machine : nullptr, pc, 0, 0, budget);
    }
    void resume(bool owned, uint32_t budget) {
        std::vector<uint8_t>& m = micro(owned);
        // Takes no start address: the run goes on at the tpc in the registers.
        vu.continueProgram(m.data(), static_cast<uint32_t>(m.size()), data.data(),
                           static_cast<uint32_t>(data.size()), nullptr, owned ? &machine : nullptr, 0, 0, budget);
    }
};

constexpr uint32_t kCallerMxcsr = 0x1F80 | 0x0001;  // round to nearest, masks, an exception flag left standing

struct RoadCase {
    const char* name;
    int unit;
    bool owned;
    uint32_t pair1Lower;  // the delay slot of pair 0
    bool endBit;          // pair 0 carries the E bit
    // Expected bits under the mask 0xE040. The value 0x6000 is rounding toward zero alone; 0xE040
    // adds flush-to-zero and denormals-are-zero.
    uint32_t mxcsrModeSeen;
    // Expected preciseMode after the run; in the table it is 0 exactly where 0xE040 is expected.
    uint8_t precise;
};

inline void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class Roads : public testing::TestWithParam<RoadCase> {};

TEST_P(Roads, SetTheRoundingModeForTheRunAndRestoreTheCallers) {
    const RoadCase c = GetParam();
    Rig rig(c.unit);
    putPair(rig.micro(c.owned), 0, kLowerNop, c.endBit ? kEBit : 0u);
    putPair(rig.micro(c.owned), 1, c.pair1Lower, 0);
    MxcsrGuard caller(kCallerMxcsr, true);
    // The budget of 64 also ends the case without an E bit, which would otherwise keep running.
    rig.start(c.owned, 0, 64);
    EXPECT_EQ(_mm_getcsr(), kCallerMxcsr);
    ASSERT_FALSE(rig.ops.executed.empty());
    // The control word is read from the first executed pair, because after the run the caller's
    // value is back.
    EXPECT_EQ(rig.ops.executed[0].mxcsr & 0xE040u, c.mxcsrModeSeen);
    EXPECT_EQ(rig.ops.executed[0].mxcsr & 0x3Fu, 1u);  // the caller's flags are not touched
    EXPECT_EQ(rig.vu.preciseMode, c.precise);
}

// The first case is the fast one, and each of the others changes one condition: a flag read in the
// delay slot, no E bit, micro memory that is not the machine's, or unit 0.
INSTANTIATE_TEST_SUITE_P(
    Units, Roads,
    testing::Values(RoadCase{"Vu1NoFlagReadEnds", 1, true, kLowerNop, true, 0xE040, 0},
                    RoadCase{"Vu1FsandInTheDelaySlot", 1, true, kLowerFsand, true, 0x6000, 1},
                    RoadCase{"Vu1NoEndBit", 1, true, kLowerNop, false, 0x6000, 1},
                    RoadCase{"Vu1ForeignMicroMemory", 1, false, kLowerNop, true, 0x6000, 1},
                    RoadCase{"Vu0AlwaysPrecise", 0, true, kLowerNop, true, 0x6000, 1}),
    [](const testing::TestParamInfo<RoadCase>& i) { return std::string(i.param.name); });

TEST(Roads, AFsandBehindAnUnreachedBranchTargetStaysFast) {
    Rig rig(1);
    auto& m = rig.micro(true);
    // Branch offsets count from the pair behind the branch: 0 + 1 + 2 = 3. Pair 1 is the delay
    // slot and still runs, while pair 2 is jumped over.
    putPair(m, 0, lowerBranch(2), 0);  // B to pair 3
    putPair(m, 3, kLowerNop, kEBit);
    putPair(m, 1, kLowerNop, 0);
    putPair(m, 2, kLowerFsand, 0);  // skipped by the branch
    rig.start(true, 0, 64);
    EXPECT_EQ(rig.vu.preciseMode, 0);
    // The entry state is remembered per start pair until the program changes.
    EXPECT_EQ(rig.vu.jit->entryStates[0], VuJit::kEntryFast);
    // Now the flag read is in a pair that does run, but the version is unchanged, so the
    // remembered answer still holds.
    putPair(m, 1, kLowerFsand, 0);
    rig.start(true, 0, 64);
    EXPECT_EQ(rig.vu.preciseMode, 0);
    // The new version makes the next start bind the program again and look at it afresh, which
    // finds the FSAND in the delay slot.
    ++rig.machine.version[1];
    const int binds = rig.ops.binds;
    rig.start(true, 0, 64);
    EXPECT_EQ(rig.ops.binds, binds + 1);
    EXPECT_EQ(rig.vu.preciseMode, 1);
}

TEST(Stepper, AnEndBitStopsAfterItsDelaySlotAndTheDrainLandsItsResults) {
    Rig rig(1);
    auto& m = rig.micro(false);
    putPair(m, 0, kLowerNop, kEBit);
    // The arguments are register, latency and value: vf5 receives 0x42 four cycles after the pair
    // issues.
    putPair(m, 1, lowerWriteVf(5, 4, 0x42), 0);
    putPair(m, 2, lowerWriteVf(6, 1, 0x43), 0);  // never runs
    rig.start(false, 0, 0x10000);
    EXPECT_EQ(rig.ops.executed.size(), 2u);
    EXPECT_EQ(rig.vu.regs().vf[5][0], 0x42u);
    EXPECT_EQ(rig.vu.regs().vf[6][0], 0u);
    EXPECT_EQ(rig.vu.vfWriteQueueMask, 0u);
    // Pairs are 8 bytes, so 16 is the address right behind the delay slot.
    EXPECT_EQ(rig.vu.regs().tpc, 16u);
    EXPECT_EQ(rig.vu.regs().endPending, 0);
    EXPECT_EQ(rig.vu.cycle, 1u + 4u);  // the write issued at cycle 1 lands at 5
}

struct StopCase {
    const char* name;
    uint32_t lower0, upper0;
    uint8_t dEnable, tEnable;
    // Expected number of executed pairs, delay slots included; tpcAfter is in bytes, 8 per pair.
    uint32_t pairsRun;
    uint32_t tpcAfter;
    uint8_t byD, byT;
};

inline void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Stops : public testing::TestWithParam<StopCase> {};

TEST_P(Stops, FollowTheOrderOfTheStopRules) {
    const StopCase c = GetParam();
    Rig rig(1);
    auto& m = rig.micro(false);
    putPair(m, 0, c.lower0, c.upper0);
    putPair(m, 1, kLowerNop, 0);
    // Ends the runs that no D or T bit stops, and is also the branch target: lowerBranch(4) in
    // pair 0 leads to 0 + 1 + 4 = 5.
    putPair(m, 5, kLowerNop, kEBit);
    rig.vu.regs().dBitEnable = c.dEnable;
    rig.vu.regs().tBitEnable = c.tEnable;
    rig.start(false, 0, 0x10000);
    EXPECT_EQ(rig.ops.executed.size(), c.pairsRun);
    EXPECT_EQ(rig.vu.regs().tpc, c.tpcAfter);
    EXPECT_EQ(rig.vu.regs().stoppedByD, c.byD);
    EXPECT_EQ(rig.vu.regs().stoppedByT, c.byT);
    // Whichever rule stopped the run, no pending stop may be left over.
    EXPECT_EQ(rig.vu.regs().endPending | rig.vu.regs().debugStopPending, 0);
}

// With D disabled the run goes through pairs 0 to 5 and the delay slot of the E bit: 7 pairs,
// ending at 56. On a branch two pairs run and tpc is already the target, 5 * 8 = 40.
INSTANTIATE_TEST_SUITE_P(
    Pairs, Stops,
    testing::Values(
        // D on a plain pair stops right after it, and wins over an E bit in the same pair.
        StopCase{"DBit", kLowerNop, kDBit, 1, 0, 1, 8, 1, 0},
        StopCase{"DBitWinsOverEnd", kLowerNop, kDBit | kEBit, 1, 0, 1, 8, 1, 0},
        StopCase{"TBit", kLowerNop, kTBit, 0, 1, 1, 8, 0, 1},
        StopCase{"DBitDisabled", kLowerNop, kDBit, 0, 1, 7, 56, 0, 0},
        // On a branch the stop waits for the delay slot; there the E bit wins.
        StopCase{"DBitOnBranch", lowerBranch(4), kDBit, 1, 0, 2, 40, 1, 0},
        StopCase{"EndWinsOnBranch", lowerBranch(4), kDBit | kEBit, 1, 0, 2, 40, 0, 0}),
    [](const testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

TEST(Stepper, ThePairAtTheEndOfMicroMemoryContinuesAtZero) {
    Rig rig(0);
    // Four pairs of memory, so the start address 24 is the last one. The wrap follows the size
    // passed in, not the real size of VU0.
    rig.foreignMicro.assign(32, 0);
    rig.start(false, 24, 3);
    ASSERT_EQ(rig.ops.executed.size(), 3u);
    EXPECT_EQ(rig.ops.executed[0].tpc, 24u);
    EXPECT_EQ(rig.ops.executed[1].tpc, 0u);
    EXPECT_EQ(rig.ops.executed[2].tpc, 8u);
    EXPECT_EQ(rig.vu.regs().tpc, 16u);
}

TEST(Stepper, AReservedPairIsReportedAndHaltsWithoutDraining) {
    struct Case {
        uint32_t lower, upper;
        const char* line;
    } cases[] = {
        {kLowerReserved, 0, "[VU1 reserved lower] cycle=2 pc=0x10 instruction=0x82000000\n"},
        {kLowerNop, kUpperReserved, "[VU1 reserved upper] cycle=2 pc=0x10 instruction=0x30\n"},
    };
    for (const Case& c : cases) {
        Rig rig(1);
        auto& m = rig.micro(false);
        // A latency of 15 keeps this write in the queue when pair 2 is reached at cycle 2, so a
        // drain would be visible in vf9 and in the cycle count.
        putPair(m, 0, lowerWriteVf(9, 15, 0x11), 0);  // still in flight at the fault
        putPair(m, 2, c.lower, c.upper);
        // The capture has to begin before the run, as the report is written during it.
        testing::internal::CaptureStderr();
        rig.start(false, 0, 0x10000);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(rig.vu.halted, 1);
        EXPECT_EQ(rig.vu.regs().tpc, 0x10u);
        EXPECT_EQ(rig.vu.cycle, 2u);
        EXPECT_NE(rig.vu.vfWriteQueueMask, 0u);  // not drained
        EXPECT_EQ(rig.vu.regs().vf[9][0], 0u);
        // The next start runs clean again.
        putPair(m, 2, kLowerNop, kEBit);
        // A halt does not outlast the next start, which clears it.
        rig.start(false, 0, 0x10000);
        EXPECT_EQ(rig.vu.halted, 0);
    }
}

// A write issued at cycle 0 that lands at 12, then a branch from pair 1 to 1 + 1 + 2 = 4, where
// the E bit ends the program. After two cycles both the write and the branch are still open.
void budgetProgram(std::vector<uint8_t>& m) {
    putPair(m, 0, lowerWriteVf(7, 12, 0x55), 0);
    putPair(m, 1, lowerBranch(2), 0);  // B to pair 4
    putPair(m, 4, kLowerNop, kEBit);
}

TEST(Stepper, ABudgetPauseKeepsPcBranchAndPoolsForContinue) {
    Rig rig(1);
    budgetProgram(rig.micro(false));
    rig.start(false, 0, 2);  // the write and the branch; the delay slot is still to come
    EXPECT_EQ(rig.vu.cycle, 2u);
    EXPECT_EQ(rig.vu.regs().tpc, 16u);
    EXPECT_EQ(rig.vu.regs().branchPending, 1);
    EXPECT_NE(rig.vu.vfWriteQueueMask, 0u);
    EXPECT_EQ(rig.vu.regs().vf[7][0], 0u);

    // Three more pairs bring the cycle to 5 and tpc to 6 * 8 = 48; the drain then moves on to 12,
    // when the write lands.
    rig.resume(false, 0x10000);  // delay slot, pair 4 (E), pair 5, then the drain
    EXPECT_EQ(rig.vu.regs().tpc, 48u);
    EXPECT_EQ(rig.vu.regs().vf[7][0], 0x55u);
    EXPECT_EQ(rig.vu.regs().branchPending, 0);
    EXPECT_EQ(rig.vu.cycle, 12u);  // the drain waited for the write
}

TEST(Stepper, ANewStartDropsAProgramTheBudgetPaused) {
    Rig rig(1);
    budgetProgram(rig.micro(false));
    rig.start(false, 0, 2);
    // Starts at pair 3 for one cycle, so tpc becomes 0x20. Had the old branch survived, it would
    // have led the new run elsewhere.
    rig.start(false, 0x18, 1);
    EXPECT_EQ(rig.vu.vfWriteQueueMask, 0u);
    EXPECT_EQ(rig.vu.regs().branchPending, 0);
    EXPECT_EQ(rig.vu.regs().tpc, 0x20u);
    rig.resume(false, 0x10000);
    // The write from the dropped run must not land later, even though this run is drained to its
    // end.
    EXPECT_EQ(rig.vu.regs().vf[7][0], 0u);
    EXPECT_EQ(rig.vu.regs().tpc, 48u);
}

TEST(Stepper, AnOperandStallWaitsAndAStallPastTheBudgetPausesBeforeThePair) {
    Rig rig(1);
    auto& m = rig.micro(false);
    putPair(m, 0, kLowerNop, 0);
    putPair(m, 1, kLowerNop, kEBit);
    // Pair 1 reads something pair 0 makes ready at cycle 40.
    rig.ops.afterPair = [](VectorUnit& vu, const VuDecodedPair&) {
        // While the hook runs, tpc still holds the address of the pair being executed.
        if (vu.regs().tpc == 0) vu.maxVfReady = 40;
    };
    rig.ops.readyCycle = [](const VectorUnit& vu, const VuDecodedPair&) {
        // Returning the current cycle means there is nothing to wait for.
        return vu.regs().tpc == 8 ? uint64_t{40} : vu.cycle;
    };
    // The stall would last until cycle 40, beyond the budget of 30. The run stops at 30 with pair
    // 1 not executed and tpc still on it.
    rig.start(false, 0, 30);
    EXPECT_EQ(rig.ops.executed.size(), 1u);
    EXPECT_EQ(rig.vu.cycle, 30u);
    EXPECT_EQ(rig.vu.regs().tpc, 8u);
    rig.resume(false, 100);
    ASSERT_EQ(rig.ops.executed.size(), 3u);
    // After the resume the rest of the stall is waited out: pair 1 runs at 40, its delay slot at
    // 41, and the count ends at 42.
    EXPECT_EQ(rig.ops.executed[1].cycle, 40u);
    EXPECT_EQ(rig.vu.cycle, 42u);
}

TEST(Stepper, AccLandsOneCycleLaterAndAFullAccQueueIsReported) {
    Rig rig(1);
    auto& m = rig.micro(false);
    putPair(m, 0, kLowerNop, kUpperWriteAcc);
    putPair(m, 1, kLowerNop, kEBit);
    // The initial values are the opposite of what is expected, so the test also fails if the hook
    // is never reached.
    uint32_t accDuringPair = 1, queuedDuringPair = 0;
    rig.ops.afterPair = [&](VectorUnit& vu, const VuDecodedPair&) {
        if (vu.regs().tpc != 0) return;
        accDuringPair = vu.regs().acc[0];
        queuedDuringPair = vu.accWriteQueueMask;
    };
    rig.start(false, 0, 100);
    EXPECT_EQ(accDuringPair, 0u);  // still the old ACC within its own pair
    EXPECT_EQ(queuedDuringPair, 1u);
    EXPECT_EQ(rig.vu.regs().acc[0], 0x11u);
    EXPECT_EQ(rig.vu.accWriteQueueMask, 0u);

    Rig full(1);
    putPair(full.micro(false), 0, kLowerNop, kUpperWriteAcc);
    // One cycle at pair 1 leaves a paused program at cycle 1. The queue is filled by hand after
    // that and the run goes on with resume, which keeps writes in flight, whereas a new start
    // drops them.
    full.start(false, 8, 1);
    full.vu.regs().tpc = 0;
    full.vu.accWriteQueueMask = 0xFF;
    // With the latest possible ready time no entry lands, so the ACC write of pair 0 finds no free
    // slot.
    for (VuAccWrite& w : full.vu.accWriteQueue) w.ready = ~uint64_t{0};
    testing::internal::CaptureStderr();
    full.resume(false, 100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[VU1 reserved upper] cycle=1 pc=0x0 instruction=0xfffffff5\n");
    EXPECT_EQ(full.vu.halted, 1);
    EXPECT_EQ(full.vu.regs().tpc, 8u);  // the run ends after the pair
}

}  // namespace
