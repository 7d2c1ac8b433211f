// The block interpreters against the reference stepper: random programs on every road
// from the same state, and hand-written programs for the timing and stop rules, the
// flag shortcuts and the results where the interpreters must not follow the letter
// of their shortcuts.
#include <gtest/gtest.h>

#include "tests/vu/vu_encoder.h"
#include "tests/vu/vu_program_gen.h"
#include "tests/vu/vu_test_support.h"
#include "vu/jit/vu_jit.h"

using namespace vuenc;

namespace {

uint32_t fb(float f) { return vuBitsOf(f); }

// --- random programs ----------------------------------------------------------------------

struct RandomSet {
    const char* name;
    int unit;
    bool flagReads;
    vugen::Road road;
    uint32_t seed;
};
void PrintTo(const RandomSet& s, std::ostream* os) { *os << s.name; }

class RandomPrograms : public testing::TestWithParam<RandomSet> {};

TEST_P(RandomPrograms, MatchTheStepper) {
    const RandomSet s = GetParam();
    int precise = 0, fast = 0, compiled = 0;
    for (uint32_t n = 0; n < 150; ++n) {
        vugen::Choices c(s.seed * 1000 + n);
        const vugen::Case k = vugen::makeCase(c, s.unit, s.flagReads, 8 + c.next(40));
        const std::string d = vugen::compareRoads(k, s.road);
        ASSERT_EQ(d, "") << "program " << n << "\n" << vugen::listing(k);
        vugen::Runner probe(k, vugen::Road::Stepper);
        (probe.start(k.budget1).preciseMode ? precise : fast)++;
        if (s.road == vugen::Road::Compiled || s.road == vugen::Road::CompiledAnyBudget) {
            vugen::Runner road(k, s.road);
            road.start(k.budget1);
            road.resume(k.budget2);
            const VuJit& j = road.vu.jitState();
            if (j.codeUsed > j.codeResetPoint) ++compiled;
        }
    }
    // The compiled sets really run compiled blocks.
    if (s.road == vugen::Road::Compiled) {
        EXPECT_GT(compiled, 50);
    } else if (s.road == vugen::Road::CompiledAnyBudget) {
        EXPECT_GT(compiled, 120);
    }
    // Each set reaches the road it is meant for.
    if (s.unit == 0 || s.flagReads) {
        EXPECT_GE(precise, 75);
    } else {
        EXPECT_GT(fast, 50);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RandomPrograms,
    testing::Values(RandomSet{"Vu0Precise", 0, true, vugen::Road::Chosen, 1},
                    RandomSet{"Vu1FlagReadsPrecise", 1, true, vugen::Road::Chosen, 2},
                    RandomSet{"Vu1Fast", 1, false, vugen::Road::Chosen, 3},
                    RandomSet{"Vu1FastProgramsOnThePreciseInterpreter", 1, false, vugen::Road::ForcedPrecise, 4},
                    RandomSet{"Vu0Compiled", 0, true, vugen::Road::Compiled, 5},
                    RandomSet{"Vu1FlagReadsCompiled", 1, true, vugen::Road::Compiled, 6},
                    RandomSet{"Vu1FastCompiled", 1, false, vugen::Road::Compiled, 7},
                    RandomSet{"Vu0CompiledAnyBudget", 0, true, vugen::Road::CompiledAnyBudget, 8},
                    RandomSet{"Vu1FlagReadsCompiledAnyBudget", 1, true, vugen::Road::CompiledAnyBudget, 9},
                    RandomSet{"Vu1FastCompiledAnyBudget", 1, false, vugen::Road::CompiledAnyBudget, 10}),
    [](const testing::TestParamInfo<RandomSet>& i) { return std::string(i.param.name); });

// --- hand-written programs ------------------------------------------------------------------

using vugen::Rig;

struct Played {
    vugen::Runner runner;
    vugen::Outcome out;
    Played(const vugen::Case& k, vugen::Road road, uint32_t budget) : runner(k, road), out(runner.start(budget)) {}
};

constexpr vugen::Road kInterpreted = vugen::Road::Chosen;

TEST(InterpreterTiming, AReaderOfALoadedLaneWaitsFourCyclesAnotherLaneDoesNot) {
    for (uint32_t lane : {0u, 1u}) {  // ADDbc.x VF6 = VF1.x + VF5.bc
        Rig rig;
        rig.k.vf[1][0] = fb(1.0f);
        rig.putWord(0, fb(2.0f));
        rig.put(0, lq(X, 5, 0, 0));
        rig.put(1, kLNop, upper(0x00 + lane, X, 6, 1, 5) | kE);
        rig.put(2, kLNop);
        for (vugen::Road road : {vugen::Road::Stepper, kInterpreted}) {
            // A budget of 2 ends inside the stall: the reader is not issued yet.
            Played paused(rig.k, road, 2);
            EXPECT_EQ(paused.out.cycle, 2u);
            EXPECT_EQ(paused.out.regs.tpc, lane == 0 ? 8u : 16u) << lane;
            Played whole(rig.k, road, 100);
            // x: the pair issues at 4 and its result lands at 8; y: it issues at 1.
            EXPECT_EQ(whole.out.cycle, lane == 0 ? 8u : 5u) << lane;
            EXPECT_EQ(whole.out.regs.vf[6][0], lane == 0 ? fb(3.0f) : fb(1.0f)) << lane;
        }
    }
}

TEST(InterpreterTiming, IlwThenIaddWaitsThreeCycles) {
    Rig rig;
    rig.putWord(0x20, 21);
    rig.put(0, ilw(X, 2, 0, 2));
    rig.put(1, iadd(3, 2, 2), kUNop | kE);
    rig.put(2, kLNop);
    for (vugen::Road road : {vugen::Road::Stepper, kInterpreted}) {
        Played run(rig.k, road, 100);
        EXPECT_EQ(run.out.regs.vi[3], 42u);
        EXPECT_EQ(run.out.cycle, 6u);  // IADD at 4, its delay slot at 5
        Played paused(rig.k, road, 3);  // the load has not landed yet
        EXPECT_EQ(paused.out.regs.vi[2], 0u);
    }
}

TEST(InterpreterTiming, IaddiuThenIbeqComparesTheOldValueWithoutAStall) {
    Rig rig;
    rig.put(0, iaddiu(2, 0, 5));
    rig.put(1, ibeq(2, 0, 2));    // VI2 was 0 before the IADDIU: taken, to pair 4
    rig.put(2, kLNop);            // delay slot
    rig.put(3, iaddiu(5, 0, 1), kUNop | kE);  // not reached
    rig.put(4, iaddiu(4, 0, 1), kUNop | kE);
    rig.put(5, kLNop);
    for (vugen::Road road : {vugen::Road::Stepper, kInterpreted}) {
        Played run(rig.k, road, 100);
        EXPECT_EQ(run.out.regs.vi[2], 5u);
        EXPECT_EQ(run.out.regs.vi[4], 1u);
        EXPECT_EQ(run.out.regs.vi[5], 0u);
        EXPECT_EQ(run.out.cycle, 5u);
    }
}

TEST(InterpreterStops, EBitInTheDelaySlotOfATakenBranchJumpsAndEnds) {
    Rig rig;
    rig.put(0, b(4));                       // to pair 5
    rig.put(1, iaddiu(1, 0, 1), kUNop | kE);  // delay slot with the E bit
    rig.put(2, iaddiu(2, 0, 1));            // the E bit's own delay slot is the target
    rig.put(5, iaddiu(3, 0, 1));
    rig.put(6, iaddiu(4, 0, 1));
    for (vugen::Road road : {vugen::Road::Stepper, kInterpreted}) {
        Played run(rig.k, road, 100);
        EXPECT_EQ(run.out.regs.vi[1], 1u);
        EXPECT_EQ(run.out.regs.vi[2], 0u);
        EXPECT_EQ(run.out.regs.vi[3], 1u);  // pair 5 runs as the E bit's delay slot
        EXPECT_EQ(run.out.regs.vi[4], 0u);
        EXPECT_EQ(run.out.regs.tpc, 6u * 8);
        EXPECT_EQ(run.out.cycle, 3u);
    }
}

TEST(InterpreterStops, EBitOnTheLastPairWrapsTpc) {
    Rig rig;
    rig.put(0x7FE, kLNop, kUNop | kE);
    rig.put(0x7FF, iaddiu(1, 0, 7));
    rig.k.words.resize(0x4000 / 4);
    vugen::Runner r(rig.k, kInterpreted);
    std::vector<uint8_t>& micro = r.machine.micro[1];
    r.vu.startProgram(micro.data(), 0x4000, r.data.data(), 0x4000, nullptr, &r.machine, 0x7FE * 8, 0, 0, 100);
    EXPECT_EQ(r.vu.regs().vi[1], 7u);
    EXPECT_EQ(r.vu.regs().tpc, 0u);
}

TEST(InterpreterStops, DBitStopsAfterItsPairOrAfterABranchsDelaySlot) {
    for (bool onBranch : {false, true}) {
        Rig rig;
        rig.put(0, onBranch ? b(3) : iaddiu(1, 0, 1), kUNop | (1u << 28));
        rig.put(1, iaddiu(2, 0, 1));
        rig.put(2, iaddiu(3, 0, 1), kUNop | kE);
        rig.put(3, kLNop);
        rig.put(4, iaddiu(4, 0, 1));
        for (vugen::Road road : {vugen::Road::Stepper, kInterpreted}) {
            vugen::Runner r(rig.k, road);
            r.vu.regs().dBitEnable = 1;
            std::vector<uint8_t>& micro = r.machine.micro[1];
            r.vu.startProgram(micro.data(), 0x4000, r.data.data(), 0x4000, nullptr, &r.machine, 0, 0, 0, 100);
            EXPECT_EQ(r.vu.regs().stoppedByD, 1u);
            EXPECT_EQ(r.vu.regs().vi[2], onBranch ? 1u : 0u);
            EXPECT_EQ(r.vu.regs().vi[4], 0u);
            EXPECT_EQ(r.vu.regs().tpc, onBranch ? 32u : 8u);
        }
    }
}

TEST(InterpreterFaults, AReservedLowerWordAtTheStartRunsNothing) {
    Rig rig;
    rig.put(0, 0x82000000u, add(X, 3, 0, 0));
    rig.put(1, kLNop, kUNop | kE);
    Played run(rig.k, kInterpreted, 100);
    EXPECT_EQ(run.out.halted, 1u);
    EXPECT_EQ(run.out.cycle, 0u);
    EXPECT_EQ(run.out.regs.tpc, 0u);
    EXPECT_EQ(run.runner.vu.fmacRingMask, 0u);
}

TEST(InterpreterFlags, ThreeFmacResultsBeforeAnEndAreInTheFlagsWhenTheCallReturns) {
    Rig rig(0);
    rig.k.vf[1][0] = fb(1.0f);
    rig.k.vf[2][0] = fb(-1.0f);
    rig.put(0, kLNop, add(X, 3, 1, 1));   // 2: nothing
    rig.put(1, kLNop, add(X, 4, 2, 2));   // -2: S
    rig.put(2, kLNop, add(X, 5, 1, 2) | kE);  // 0 from 1 + -1: Z by the shortcut
    rig.put(3, kLNop);
    for (vugen::Road road : {vugen::Road::Stepper, kInterpreted}) {
        Played run(rig.k, road, 100);
        EXPECT_EQ(run.out.regs.macFlag, 0x0008u);
        EXPECT_EQ(run.out.regs.statusFlag, 0x0C1u);  // Z now; ZS and SS sticky
        EXPECT_EQ(run.out.cycle, 6u);
        EXPECT_EQ(run.runner.vu.flagPipeMask, 0u);
    }
}

// Flag cases where the shortcuts must step aside for the per-lane rules (VU0: precise,
// every upper executed).
struct FlagCase {
    const char* name;
    uint32_t upperWord;
    uint32_t fs, ft, acc;  // x lanes of VF1, VF2 and ACC
    uint32_t mac, status;
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }
class InterpreterFlagRules : public testing::TestWithParam<FlagCase> {};

TEST_P(InterpreterFlagRules, GiveTheStepperFlags) {
    const FlagCase c = GetParam();
    Rig rig(0);
    rig.k.vf[1][0] = c.fs;
    rig.k.vf[2][0] = c.ft;
    rig.k.acc[0] = c.acc;
    rig.put(0, kLNop, c.upperWord | kE);
    rig.put(1, kLNop);
    Played oracle(rig.k, vugen::Road::Stepper, 100), road(rig.k, kInterpreted, 100);
    EXPECT_EQ(oracle.out.regs.macFlag, c.mac);
    EXPECT_EQ(oracle.out.regs.statusFlag, c.status);
    EXPECT_EQ(vugen::differences(oracle.out, road.out), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterpreterFlagRules,
    testing::Values(
        // 1e-30 x 1e-30 underflows; ACC = 1 is ordinary: U and Z come from the product.
        FlagCase{"MaddxProductUnderflows", maddbc(0, X, 3, 1, 2), 0x0DA24260u, 0x0DA24260u, fb(1.0f), 0x0000u, 0x140u},
        FlagCase{"AddxOneAndMinusOne", add(X, 3, 1, 2), fb(1.0f), fb(-1.0f), 0, 0x0008u, 0x041u},
        // 2 x 3 - 6 = 0 exactly: Z, no product flags.
        FlagCase{"MaddaxExactZero", upperExt(0x29, X, 1, 2), fb(2.0f), fb(3.0f), fb(-6.0f), 0x0008u, 0x041u},
        FlagCase{"MulxOverflows", mul(X, 3, 1, 2), 0x7149F2CAu, 0x7149F2CAu, 0, 0x8000u, 0x208u},
        // 2^-150 exactly, stored as 0: the per-lane rules see the underflow.
        FlagCase{"MaddxTinyCancellation", maddbc(0, X, 3, 1, 2), 0x25800001u, 0x25800001u, 0x8B800002u, 0x0808u,
                 0x145u},
        FlagCase{"AddIntoVf0StillSetsFlags", add(XYZW, 0, 1, 2), fb(-1.0f), fb(-2.0f), 0, 0x0087u, 0x0C3u}),
    [](const testing::TestParamInfo<FlagCase>& i) { return std::string(i.param.name); });

TEST(InterpreterSkips, AnUpperWithoutRegisterResultIsSkippedOnlyWhereItsFlagsAreDead) {
    // VU1 without flag reads runs fast: the ADD into VF0 leaves no trace.
    Rig rig;
    rig.k.vf[1][0] = fb(-1.0f);
    rig.put(0, kLNop, add(XYZW, 0, 1, 1) | kE);
    rig.put(1, kLNop);
    Played fast(rig.k, kInterpreted, 0x10000);
    EXPECT_EQ(fast.out.preciseMode, 0u);
    EXPECT_EQ(fast.out.regs.macFlag, 0u);
    EXPECT_EQ(fast.out.cycle, 2u);
    // The precise interpreter with a short budget executes every upper instruction.
    Played precise(rig.k, vugen::Road::ForcedPrecise, 4000);
    EXPECT_EQ(precise.out.regs.macFlag, 0x0087u);
    EXPECT_EQ(precise.out.cycle, 4u);  // the drain waits for the flag
}

TEST(InterpreterEsum, AddsWPlusZThenYPlusX) {
    Rig rig;
    rig.k.vf[1][0] = fb(1.0f);
    rig.k.vf[1][1] = fb(1.0f);
    rig.k.vf[1][2] = fb(33554432.0f);
    rig.k.vf[1][3] = fb(-33554432.0f);
    rig.put(0, lowerScalar(0x76, 1, 0, 0, 0), kUNop | kE);
    rig.put(1, kLNop);
    Played stepper(rig.k, vugen::Road::Stepper, 100), fast(rig.k, kInterpreted, 100),
        precise(rig.k, vugen::Road::ForcedPrecise, 100);
    EXPECT_EQ(stepper.out.regs.p, 0u);  // ((x + y) + z) + w loses the 2 to rounding
    EXPECT_EQ(fast.out.regs.p, fb(2.0f));
    EXPECT_EQ(precise.out.regs.p, fb(2.0f));
}

// --- where the interpreters keep to the stepper rather than to their shortcuts ----------

TEST(InterpreterMends, FtoiResultsWithSpecialPatternsAreClampedWhenRead) {
    // FTOI of -1.0 gives 0xFFFFFFFF, which reads as -max; the ADD reading it must clamp.
    for (int unit : {0, 1}) {
        Rig rig(unit);
        rig.k.vf[2][0] = fb(-1.0f);
        rig.put(0, kLNop, upperExt(0x14, X, 2, 1));  // FTOI0.x VF1, VF2
        for (uint32_t n = 1; n <= 3; ++n) rig.put(n, kLNop);
        rig.put(4, kLNop, add(X, 3, 1, 0) | kE);
        rig.put(5, kLNop);
        Played oracle(rig.k, vugen::Road::Stepper, 100), road(rig.k, kInterpreted, 100);
        EXPECT_EQ(oracle.out.regs.vf[3][0], 0xFF7FFFFFu);
        EXPECT_EQ(vugen::differences(oracle.out, road.out), "") << unit;
    }
}

TEST(InterpreterMends, FastMaxOfATinyLaneStoresTheZeroTheStepperStores) {
    Rig rig;
    rig.k.vf[1][0] = 0x00000005u;  // a denormal pattern, read as 0 and so above -1
    rig.k.vf[2][0] = fb(-1.0f);
    rig.put(0, kLNop, upper(0x2B, X, 3, 1, 2) | kE);  // MAX.x VF3, VF1, VF2
    rig.put(1, kLNop);
    Played oracle(rig.k, vugen::Road::Stepper, 100), road(rig.k, kInterpreted, 100);
    EXPECT_EQ(road.out.preciseMode, 0u);
    EXPECT_EQ(road.out.regs.vf[3][0], 0u);
    EXPECT_EQ(vugen::differences(oracle.out, road.out), "");
}

TEST(InterpreterMends, AFlagOnlyTailDrainsAsLongAsOnTheStepper) {
    Rig rig;
    rig.k.vf[1][0] = fb(3.0f);
    rig.k.vf[2][3] = fb(1.0f);
    rig.put(0, kLNop, clip(1, 2) | kE);
    rig.put(1, kLNop);
    Played oracle(rig.k, vugen::Road::Stepper, 100), road(rig.k, kInterpreted, 100);
    EXPECT_EQ(oracle.out.cycle, 4u);
    EXPECT_EQ(oracle.out.regs.clipFlag, 1u);
    EXPECT_EQ(vugen::differences(oracle.out, road.out), "");
}

TEST(InterpreterMends, FlagsOfABranchsDelaySlotStayLiveAtTheTarget) {
    // VU1 with the whole budget: only flags the liveness pass marks live are kept. The
    // ADD in the delay slot sets MAC S.x, read by FMAND at the branch target.
    Rig rig;
    rig.k.vf[1][0] = fb(-1.0f);
    rig.k.vi[2] = 0xFFFF;
    rig.put(0, b(3));                                // to pair 4
    rig.put(1, kLNop, add(X, 3, 1, 1));              // delay slot: -2, S
    rig.put(2, kLNop, add(X, 3, 0, 0));              // not run (its Z would end the S)
    for (uint32_t n = 4; n <= 6; ++n) rig.put(n, kLNop);
    rig.put(7, lower(0x1A, 0, 4, 2, 0));             // FMAND VI4 = VI2 AND MAC
    rig.put(8, kLNop, kUNop | kE);
    rig.put(9, kLNop);
    Played oracle(rig.k, vugen::Road::Stepper, 0x10000), road(rig.k, kInterpreted, 0x10000);
    EXPECT_EQ(road.out.preciseMode, 1u);
    EXPECT_EQ(oracle.out.regs.vi[4], 0x80u);
    EXPECT_EQ(road.out.regs.vi[4], 0x80u);
}

TEST(InterpreterMends, ATransferFaultDuringAStallEndsTheRunBeforeThePair) {
    // Tag 1 (two PACKED quadwords) is followed by an IMAGE tag far beyond the staging
    // buffer: the transfer faults while the WAITQ pair stalls behind DIV, with two flag
    // results in the pipe (which made the stepper's advance step cycle by cycle, and so
    // never move again once halted).
    Rig rig;
    const uint64_t tag1 = 2u | (1ull << 60), regs = 0xE, tag2 = 0x7FFFu | (1ull << 15) | (2ull << 58);
    std::memcpy(&rig.k.data[0x100], &tag1, 8);
    std::memcpy(&rig.k.data[0x108], &regs, 8);
    std::memcpy(&rig.k.data[0x130], &tag2, 8);
    rig.k.vi[1] = 0x10;
    rig.k.vf[1][0] = fb(2.0f);
    rig.put(0, xgkick(1), add(X, 2, 1, 1));
    rig.put(1, div(1, 0, 1, 0), add(X, 3, 1, 1));
    rig.put(2, kWaitq);
    rig.put(3, iaddiu(4, 0, 1), kUNop | kE);
    rig.put(4, fsand(5, 1));
    for (vugen::Road road : {vugen::Road::Stepper, kInterpreted}) {
        Played run(rig.k, road, 100);
        EXPECT_EQ(run.out.halted, 1u);
        EXPECT_EQ(run.out.regs.tpc, 16u);  // WAITQ not issued
        EXPECT_EQ(run.out.regs.vi[4], 0u);
        EXPECT_LT(run.out.cycle, 9u);
    }
}

TEST(InterpreterMends, AnFssetKeepsTheStatusOfEarlierPairsLive) {
    // FSSET replaces its own pair's status update, so FSAND still sees pair 0's S.
    Rig rig;
    rig.k.vf[1][0] = fb(-1.0f);
    rig.k.vf[2][0] = fb(1.0f);
    rig.put(0, kLNop, add(X, 3, 1, 1));  // -2: S
    rig.put(4, fsset(0), add(X, 4, 2, 2));  // 2: would clear S
    rig.put(9, fsand(5, 0x002));
    rig.put(10, kLNop, kUNop | kE);
    rig.put(11, kLNop);
    Played oracle(rig.k, vugen::Road::Stepper, 0x10000), road(rig.k, kInterpreted, 0x10000);
    EXPECT_EQ(road.out.preciseMode, 1u);
    EXPECT_EQ(oracle.out.regs.vi[5], 2u);
    EXPECT_EQ(road.out.regs.vi[5], 2u);
}

TEST(InterpreterMends, AContinueInADelaySlotKeepsThePreciseRoad) {
    // Paused right after a taken branch: the walk from the delay slot reaches an E bit
    // and no flag read, but the branch leads to the FMAND that reads the slot's MAC.
    Rig rig;
    rig.k.vf[1][0] = fb(-1.0f);
    rig.k.vi[2] = 0xFFFF;
    rig.put(0, b(2));                           // to pair 3
    rig.put(1, kLNop, add(X, 3, 1, 1));         // delay slot: -2, S
    rig.put(2, kLNop, kUNop | kE);
    for (uint32_t n = 3; n <= 5; ++n) rig.put(n, kLNop);
    rig.put(6, lower(0x1A, 0, 4, 2, 0));        // FMAND VI4 = VI2 AND MAC
    rig.put(7, kLNop, kUNop | kE);
    rig.put(8, kLNop);
    rig.put(9, kLNop);
    for (vugen::Road road : {vugen::Road::Stepper, kInterpreted}) {
        vugen::Runner r(rig.k, road);
        r.start(1);
        ASSERT_EQ(r.vu.regs().branchPending, 1u);
        const vugen::Outcome out = r.resume(0x10000);
        EXPECT_EQ(out.preciseMode, 1u);
        EXPECT_EQ(out.regs.vi[4], 0x80u);
    }
}

}  // namespace
