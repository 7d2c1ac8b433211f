// The VU block compiler: block formation, the timing decisions of both modes, and
// hand-written programs run on compiled blocks against the reference stepper (the
// random programs are in vu_interpreter_test.cpp). The bytes of compiled blocks are
// decoded with objdump.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/support/test_support.h"
#include "tests/vu/vu_encoder.h"
#include "tests/vu/vu_program_gen.h"
#include "vu/jit/vu_jit_compiler.h"

using namespace vuenc;

namespace {

// Registers hold raw 32-bit words here, so expected values are compared as bit patterns. That
// tells +0 from -0 and needs no tolerance.
uint32_t fb(float f) { return vuBitsOf(f); }

// --- block formation ----------------------------------------------------------------------

// A table of 2048 NOP pairs with the given records changed.
struct Table {
    VuJit j;
    Table() {
        // Formation reads the pair count and mask straight from the VuJit, so setting them by hand
        // is enough to call it; no program is bound and no code buffer is needed.
        j.pairCount = VuJit::kPairs;
        j.pairMask = VuJit::kPairs - 1;
    }
};

// When `formed` is false the test returns before it looks at the plan, so the four values after it
// are placeholders in such a row.
struct FormationCase {
    const char* name;
    std::function<void(VuJit&)> setup;
    uint32_t start;
    bool formed;
    size_t pairs;
    bool cutShort, endsWithE, endsWithBranch;
};
void PrintTo(const FormationCase& c, std::ostream* os) { *os << c.name; }

class Formation : public testing::TestWithParam<FormationCase> {};

TEST_P(Formation, TakesThePairsItCanAndClosesBranchesWithTheirDelaySlot) {
    const FormationCase& c = GetParam();
    Table t;
    c.setup(t.j);
    VuJitBlockPlan plan;
    // The host feature is granted here, so no row is cut merely because it holds a multiply-add.
    // The test without FMA3 below covers that refusal.
    const bool formed = vuJitFormBlock(t.j, c.start, 0x3FFF, VuJitHostFeatures{true}, plan);
    // This has to be an ASSERT: after an unexpected refusal the plan may be empty, and `front()`
    // on an empty vector is undefined.
    ASSERT_EQ(formed, c.formed);
    if (!formed) return;
    EXPECT_EQ(plan.pairs.size(), c.pairs);
    EXPECT_EQ(plan.pairs.front(), c.start);
    EXPECT_EQ(plan.cutShort, c.cutShort);
    EXPECT_EQ(plan.endsWithE, c.endsWithE);
    EXPECT_EQ(plan.endsWithBranch, c.endsWithBranch);
}

// Marks pair n as an unconditional branch in both places a record says so. The flag is or-ed in,
// so flags the record already carries survive.
void branchAt(VuJit& j, uint32_t n) {
    j.analysis[n].pairFlags |= kPairBranch;
    j.analysis[n].lowerKind = kVuLowerB;
}

// The expected counts follow from the start pair. A reserved word at 9 with start 5 leaves pairs 5
// to 8, so 4 pairs and a cut; an E bit at 5 takes pairs 0 to 6, the delay slot included, so 7. A
// branch at 63 would need pair 64 as its slot, a 65th pair, so the block stops at 63 pairs.
// Reaching the limit of 64 without a branch is not counted as a cut.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Formation,
    testing::Values(
        FormationCase{"SixtyThreeStraightPairsThenABranchAreCutBeforeIt", [](VuJit& j) { branchAt(j, 63); }, 0, true, 63,
                      true, false, false},
        FormationCase{"SixtyFourStraightPairsLinkOn", [](VuJit&) {}, 0, true, 64, false, false, false},
        FormationCase{"ABranchInADelaySlotCutsBeforeTheFirstBranch",
                      [](VuJit& j) {
                          // Pair 4 would be the delay slot of pair 3 and is a branch itself. A
                          // branch is not taken without its slot, so both are left out and pairs 0
                          // to 2 remain.
                          branchAt(j, 3);
                          branchAt(j, 4);
                      },
                      0, true, 3, true, false, false},
        FormationCase{"ABranchWithABranchInItsDelaySlotAtTheStartIsNotCompiled",
                      [](VuJit& j) {
                          // The same two branches as in the row before, but with no pair ahead of
                          // them. Cutting before the first one would leave an empty block, so
                          // formation reports failure instead.
                          branchAt(j, 10);
                          branchAt(j, 11);
                      },
                      10, false, 0, false, false, false},
        FormationCase{"AReservedUpperAtTheStartIsNotCompiled", [](VuJit& j) { j.analysis[7].upperKind = kVuUpperReserved; },
                      7, false, 0, false, false, false},
        FormationCase{"EexpAtTheStartIsNotCompiled", [](VuJit& j) { j.analysis[7].lowerKind = kVuLowerOther; }, 7, false, 0,
                      false, false, false},
        FormationCase{"AReservedWordLaterCutsTheBlock", [](VuJit& j) { j.analysis[9].pairFlags = kPairReserved; }, 5, true,
                      4, true, false, false},
        FormationCase{"AnEBitEndsTheBlockAfterItsDelaySlot", [](VuJit& j) { j.analysis[5].pairFlags = kPairEnd; }, 0, true,
                      7, false, true, false},
        FormationCase{"ABranchEndsTheBlockAfterItsDelaySlot", [](VuJit& j) { branchAt(j, 2); }, 0, true, 4, false, false,
                      true},
        FormationCase{"ADelaySlotThatWaitsForTheDivisionUnitIsLeftToTheInterpreter",
                      [](VuJit& j) {
                          // The slot at pair 5 can't be taken, and the branch can't be taken
                          // without it. The cut therefore falls before pair 4 and the block is
                          // pairs 0 to 3, with `endsWithBranch` false.
                          branchAt(j, 4);
                          j.analysis[5].waitMask = kWaitQ;
                          j.analysis[5].lowerKind = kVuLowerWaitq;
                      },
                      0, true, 4, true, false, false}),
    [](const testing::TestParamInfo<FormationCase>& i) { return std::string(i.param.name); });

// One record seen from two starts: at pair 3 there is nothing to form, while from pair 0 the block
// keeps pairs 0 to 2 and is cut before the multiply-add.
TEST(Formation, WithoutFma3AMultiplyAddPairIsNotTaken) {
    Table t;
    t.j.analysis[3].upperKind = kVuUpperMsuba;
    VuJitBlockPlan plan;
    EXPECT_FALSE(vuJitFormBlock(t.j, 3, 0x3FFF, VuJitHostFeatures{false}, plan));
    ASSERT_TRUE(vuJitFormBlock(t.j, 0, 0x3FFF, VuJitHostFeatures{false}, plan));
    EXPECT_EQ(plan.pairs.size(), 3u);
    EXPECT_TRUE(plan.cutShort);
}

// --- timing analysis ------------------------------------------------------------------------

struct Timing {
    // Drives the timing analysis alone. The plan is filled by hand with pairs 0 to n-1 and never
    // goes through formation, so `t[n]` in a result always belongs to pair n of the table.
    Table t;
    VuJitBlockPlan plan;
    explicit Timing(size_t pairs) {
        for (uint32_t n = 0; n < pairs; ++n) plan.pairs.push_back(n);
    }
    VuPairAnalysis& pair(uint32_t n) { return t.j.analysis[n]; }
    // Makes pair n an ADD, whose result is ready four cycles after issue. The stall counts
    // expected below rest on that: a reader k pairs later waits 4 - k cycles when nothing else
    // intervenes.
    void writes(uint32_t n, uint8_t reg, uint8_t mask) {
        pair(n).upperKind = kVuUpperAdd;
        pair(n).upperVfDest = reg;
        pair(n).upperVfMask = mask;
    }
    // Appends one source and keeps the register set in step with the list, as register 3 sets bit
    // 3. A pair can be given more than one source by calling this again.
    void reads(uint32_t n, uint8_t reg, uint8_t mask) {
        VuPairAnalysis& a = pair(n);
        a.vfSourceReg[a.vfSourceCount] = reg;
        a.vfSourceMask[a.vfSourceCount] = mask;
        ++a.vfSourceCount;
        a.vfSourceSet |= 1u << reg;
    }
    std::vector<VuJitPairTiming> run(bool precise) { return vuJitAnalyzeTiming(t.j, plan, precise); }
};

// The first three pairs may read results still in flight from before the block, so they compare
// without a known writer. Pair 5 is far enough in that such a result has landed. Pair 8 reads what
// pair 6 wrote two cycles earlier and compares lane x alone, the lane it reads, although four were
// written.
TEST(TimingPrecise, TheFirstThreePairsCompareEverySourceLaterOnesOnlyRecentWrites) {
    Timing tm(12);
    for (uint32_t n = 0; n < 3; ++n) tm.reads(n, 2, XYZW);
    tm.reads(5, 3, X | Y);  // last written before the block
    tm.writes(6, 4, XYZW);
    tm.reads(8, 4, X);
    const auto t = tm.run(true);
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_TRUE(t[n].checkVfSources) << n;
        EXPECT_EQ(t[n].vfCheckMask[0], XYZW) << n;
    }
    EXPECT_FALSE(t[5].checkVfSources);
    EXPECT_TRUE(t[8].checkVfSources);
    EXPECT_EQ(t[8].vfCheckMask[0], X);
    EXPECT_TRUE(t[6].recordUpperReady);  // its reader compares
    // Pairs 9 to 11 are the last three of twelve. Pair 6 is ready at cycle 10, inside the block,
    // so the maximum that matters after the block need not include it.
    EXPECT_FALSE(t[6].recordUpperMax);
    // Precise mode leaves waiting to the run-time comparison. A counted stall on top of it would
    // be charged twice.
    for (const VuJitPairTiming& p : t) EXPECT_EQ(p.stallCycles, 0u);
}

// The ADD issues in cycle 10 and is ready in 14; its reader would issue in 11, hence 3 cycles. The
// distance is known at compile time, so neither the writer nor the reader has to touch the ready
// cycles.
TEST(TimingFast, AReaderDeepInABlockCountsTheStallWithoutTheScoreboard) {
    Timing tm(20);
    tm.writes(10, 1, XYZW);
    tm.reads(11, 1, X);
    const auto t = tm.run(false);
    EXPECT_EQ(t[11].stallCycles, 3u);
    EXPECT_FALSE(t[11].checkVfSources);
    EXPECT_FALSE(t[10].recordUpperReady);
}

// Register 5 may have been written before the block, which the analysis can't see, so pair 0
// compares at run time. Any wait there delays pair 0 and pair 1 alike, so the distance between
// them stays one cycle and the stall of pair 1 can still be counted as 4 - 1 = 3.
TEST(TimingFast, TheSecondPairCountsItsStallTheFirstComparesAtRunTime) {
    Timing tm(20);
    tm.reads(0, 5, XYZW);
    tm.writes(0, 1, XYZW);
    tm.reads(1, 1, X);
    const auto t = tm.run(false);
    EXPECT_TRUE(t[0].checkVfSources);
    EXPECT_EQ(t[1].stallCycles, 3u);
    EXPECT_FALSE(t[1].checkVfSources);
}

// How long pair 11 waits for the division unit is known only at run time, so the distance from
// pair 10 to pair 12 is too. A fixed count of 4 - 2 = 2 could be too long; the reader compares
// instead, and that obliges the writer to record.
TEST(TimingFast, AReaderAfterADivisionComparesAtRunTimeAndItsProducerRecords) {
    Timing tm(20);
    tm.writes(10, 1, XYZW);
    tm.pair(11).lowerKind = kVuLowerDiv;
    tm.pair(11).waitMask = kWaitQ;
    tm.reads(12, 1, Y);
    const auto t = tm.run(false);
    EXPECT_TRUE(t[12].checkVfSources);
    EXPECT_EQ(t[12].vfCheckMask[0], Y);
    EXPECT_EQ(t[12].stallCycles, 0u);
    EXPECT_TRUE(t[10].recordUpperReady);
}

// Of twelve pairs, a write in pair 9 is ready at cycle 13, after the block's end at 12, so the
// next block must be able to see it. A write in pair 7 is ready at 11 and has no reader here, so
// recording it would be wasted work.
TEST(TimingBothModes, AResultInTheLastThreePairsRecordsItsReadyCycleAndTheMaximum) {
    for (bool precise : {false, true}) {
        Timing tm(12);
        tm.writes(9, 3, Y);
        tm.writes(7, 2, Y);
        const auto t = tm.run(precise);
        EXPECT_TRUE(t[9].recordUpperReady && t[9].recordUpperMax) << precise;
        EXPECT_FALSE(t[7].recordUpperReady) << precise;
    }
}

TEST(TimingBothModes, PairsBeforeAYieldPointRecordWhatIsInFlight) {
    // Code may leave at the yield point; an interpreter after it must see the stall.
    for (bool precise : {false, true}) {
        // With twenty pairs, the writes in 8 and 9 are far from the block's last three, and
        // nothing reads them. They are ready at cycles 12 and 13, after the XGKICK in pair 10, and
        // that alone makes them record.
        Timing tm(20);
        tm.writes(8, 2, XYZW);
        tm.writes(9, 3, XYZW);
        tm.pair(10).lowerKind = kVuLowerXgkick;
        tm.pair(10).waitMask = kWaitXgkick;
        const auto t = tm.run(precise);
        EXPECT_TRUE(t[8].recordUpperReady && t[8].recordUpperMax) << precise;
        EXPECT_TRUE(t[9].recordUpperReady && t[9].recordUpperMax) << precise;
    }
}

// The load of pair 10 would be ready at cycle 14 and cost the reader in pair 12 two cycles. The
// later write of the same register is ready at 12, and the newest write decides, so there is
// neither a stall nor a comparison.
TEST(TimingFast, AnImmediateViWriteOvertakesADelayedLoad) {
    Timing tm(20);
    tm.pair(10).viDest = 3;
    tm.pair(10).viLatency = 4;
    tm.pair(10).pairFlags = kPairViDelayed;
    tm.pair(11).viDest = 3;
    tm.pair(11).viLatency = 1;
    tm.pair(12).viSourceMask = 1u << 3;
    const auto t = tm.run(false);
    EXPECT_EQ(t[12].stallCycles, 0u);
    EXPECT_FALSE(t[12].checkViSources);
}

// --- hand-written programs on compiled blocks ----------------------------------------------

using Program = vugen::Rig;

// Runs the program on the stepper and on compiled blocks (with the real budget rule and
// with any budget) and expects no difference; returns the compiled run's unit state.
struct Compared {
    // The declaration order matters: members are initialised in this order, and `want` and `got`
    // are produced by starting the two runners, which must already exist.
    vugen::Runner oracle, compiled;
    vugen::Outcome want, got;
    Compared(const vugen::Case& k, uint32_t budget, vugen::Road road = vugen::Road::CompiledAnyBudget)
        : oracle(k, vugen::Road::Stepper), compiled(k, road), want(oracle.start(budget)), got(compiled.start(budget)) {}
    std::string difference() { return vugen::differences(want, got); }
    // True once code has been emitted past the reset point. The null test covers a compiler whose
    // buffer was never set up. It guards against a comparison that agrees just because the
    // interpreter ran the whole program.
    bool ranCompiled() {
        const VuJit& j = compiled.vu.jitState();
        return j.codeBase && j.codeUsed > j.codeResetPoint;
    }
};

struct HandCase {
    const char* name;
    std::function<void(Program&)> build;
    // Runs once, on the compiled unit after the full budget. A case with an empty check leaves its
    // verdict to the comparison with the stepper.
    std::function<void(const VectorUnit&)> check;
};
void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

// XGKICK in pair 0 of an empty tag, then of one whose data cannot fit the staging
// buffer: the transfer faults at the end of the cycle of pair 2.
void faultingTransfer(Program& p) {
    // VI addresses count quadwords, so 0x300 is byte 0x3000, where the empty tag lies, and the
    // second tag follows at 0x3010. Its loop count is 0x7FFF with one register per loop, which
    // asks for 32767 quadwords, or 524272 bytes. Pair 0 is taken by this helper, so callers place
    // their own code from pair 1 on.
    p.k.vi[15] = 0x300;
    const uint64_t tooLong = 0x7FFFu | (1ull << 60);
    std::memcpy(&p.k.data[0x3010], &tooLong, 8);
    p.put(0, xgkick(15));
}

class HandPrograms : public testing::TestWithParam<HandCase> {};

TEST_P(HandPrograms, MatchTheStepperOnCompiledBlocks) {
    const HandCase& c = GetParam();
    Program p;
    c.build(p);
    // The whole program, then budgets that end it at every block boundary it reaches.
    std::vector<uint32_t> budgets = {0x10000u};
    for (uint32_t b = 1; b <= 120; ++b) budgets.push_back(b);
    for (uint32_t budget : budgets) {
        // Both runners are built anew for each budget, so no register, memory or compiled block
        // carries over from the run before.
        Compared r(p.k, budget);
        ASSERT_EQ(r.difference(), "") << "budget " << budget << "\n" << vugen::listing(p.k);
        // A short budget can stop the program before its results exist, so the fixed expectations
        // below hold for the full run alone.
        if (budget != 0x10000) continue;
        EXPECT_TRUE(r.ranCompiled());
        if (c.check) c.check(r.compiled.vu);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Compiled, HandPrograms,
    testing::Values(
        HandCase{"MaddRoundsOnce",
                 [](Program& p) {
                     // ACC - fs x ft is exactly 2^-24 fused, 0 with a rounded product.
                     p.k.vf[1][0] = fb(1.0f + 1.0f / 4096);
                     // The square of 1 + 2^-12 is 1 + 2^-11 + 2^-24, one bit more than a float
                     // holds. Adding this negative ACC leaves 2^-24, whose exponent field is 127 -
                     // 24 = 103, giving 0x33800000. Rounding the product first would lose that
                     // last bit.
                     p.k.acc[0] = fb(-(1.0f + 1.0f / 2048));
                     p.put(0, kLNop, madd(X, 2, 1, 1));
                     p.end(1);
                 },
                 [](const VectorUnit& vu) { EXPECT_EQ(vu.regs().vf[2][0], 0x33800000u); }},
        HandCase{"AMultiplyAddWithANegativeProductSetsTheStickySign",
                 [](Program& p) {
                     // 10 + 1 x -2: a positive result, a negative product.
                     p = Program(0);
                     // Assigning a new Rig discards everything set in the old one, so the
                     // registers have to be filled in after it.
                     p.k.vf[1][0] = fb(1.0f);
                     p.k.vf[2][0] = fb(-2.0f);
                     p.k.acc[0] = fb(10.0f);
                     p.put(0, kLNop, madd(X, 3, 1, 2));
                     p.end(1);
                 },
                 [](const VectorUnit& vu) {
                     EXPECT_EQ(vu.regs().vf[3][0], fb(8.0f));
                     // 0x80 is the sticky sign. The mask also covers the live flags and sticky Z,
                     // so the equality shows that the negative product left no trace in the live
                     // sign, which follows the result +8.
                     EXPECT_EQ(vu.regs().statusFlag & 0xFFu, 0x80u);
                 }},
        HandCase{"ATinyProductOfAnOrdinaryMultiplyAddSetsTheStickyUnderflow",
                 [](Program& p) {
                     // 1 + 1e-30 x 1e-10: the result is 1, the product underflows.
                     p = Program(0);
                     // The product is 1e-40, below the smallest normal float of about 1.18e-38. It
                     // vanishes when added to 1, so the flags are the one place where the
                     // underflow can be seen.
                     p.k.vf[1][1] = fb(1e-30f);
                     p.k.vf[2][1] = fb(1e-10f);
                     p.k.acc[1] = fb(1.0f);
                     p.put(0, kLNop, madd(Y, 3, 1, 2));
                     p.end(1);
                 },
                 [](const VectorUnit& vu) {
                     EXPECT_EQ(vu.regs().vf[3][1], fb(1.0f));
                     EXPECT_EQ(vu.regs().statusFlag & 0x140u, 0x140u);  // sticky Z and U
                 }},
        HandCase{"Ftoi4BeyondTheSingleRangeSaturates",
                 [](Program& p) {
                     // FTOI4 scales by 16, so 2e9 becomes 3.2e10, above the largest signed word.
                     // The x86 conversion yields 0x80000000 for a value out of range, whatever its
                     // sign, so the positive side needs a correction of its own. Lane y gives the
                     // ordinary case, -3 x 16 = -48.
                     p.k.vf[1][0] = fb(2.0e9f);
                     p.k.vf[1][1] = fb(-3.0f);
                     p.put(0, kLNop, upperExt(0x15, XYZW, 1, 2));  // FTOI4 vf2, vf1
                     p.end(1);
                 },
                 [](const VectorUnit& vu) {
                     EXPECT_EQ(vu.regs().vf[2][0], 0x7FFFFFFFu);
                     EXPECT_EQ(vu.regs().vf[2][1], static_cast<uint32_t>(-48));
                 }},
        HandCase{"DivByMinusOneAndSqrtOfMinusFour",
                 [](Program& p) {
                     p.k.vf[1][0] = fb(6.0f);
                     p.k.vf[1][1] = fb(-1.0f);
                     p.k.vf[1][2] = fb(-4.0f);
                     p.put(0, div(1, 0, 1, 1));
                     p.put(1, kWaitq, mul(XYZW, 3, 1, 0) | 0);
                     p.put(2, lowerScalar(0x39, 0, 0, 1, 2));  // SQRT vf1.z
                     p.put(3, kWaitq);
                     p.end(4);
                 },
                 [](const VectorUnit& vu) { EXPECT_EQ(vu.regs().q, fb(2.0f)); }},
        HandCase{"DivThenWaitqTwoPairsLaterLandsQ",
                 [](Program& p) {
                     p.k.vf[1][0] = fb(1.0f);
                     p.k.vf[1][1] = fb(4.0f);
                     p.put(0, div(1, 0, 1, 1));
                     p.put(1, kLNop);
                     p.put(2, kWaitq);
                     p.put(3, kLNop, upper(0x1C, XYZW, 4, 1, 0));  // MULq vf4, vf1
                     p.end(4);
                 },
                 [](const VectorUnit& vu) {
                     EXPECT_EQ(vu.regs().q, fb(0.25f));
                     EXPECT_EQ(vu.regs().statusFlag & 0x30u, 0u);
                 }},
        HandCase{"AWaitqThatWaitsLandsTheFlagsDueOnTheWayFirst",
                 [](Program& p) {
                     // Flag results fall due in three of the four cycles WAITQ waits.
                     p.k.vf[1][0] = fb(1.5f);
                     p.k.vf[1][1] = fb(-3.0f);
                     p.k.vf[1][2] = fb(-4.0f);
                     // SQRT issues in cycle 0 and lands in cycle 7, while WAITQ comes up in cycle
                     // 3. In between, the ADD lands in 4, the MUL in 5 and FSSET in 6.
                     p.put(0, lowerScalar(0x39, 0, 0, 1, 2), add(XYZW, 3, 1, 1));  // SQRT vf1.z
                     p.put(1, kLNop, mul(XYZW, 4, 1, 1));
                     p.put(2, fsset(0x800));
                     p.put(3, kWaitq);
                     // FSAND reads the status register, so the flags must be exact at this point
                     // and not just at the end of the program.
                     p.put(4, fsand(2, 0xFFF), upper(0x1C, XYZW, 5, 1, 0));  // MULq vf5, vf1
                     p.end(5);
                 },
                 [](const VectorUnit& vu) {
                     EXPECT_EQ(vu.regs().q, fb(2.0f));
                     EXPECT_EQ(vu.regs().statusFlag & 0xC10u, 0xC10u);  // FSSET's sticky D, then Q's I
                 }},
        HandCase{"AFlagSetDueInQsCycleLandsBeforeQ",
                 [](Program& p) {
                     // FSSET 0 lands first in that cycle, so Q's sticky I survives it.
                     p.k.vf[1][2] = fb(-4.0f);
                     p.put(0, lowerScalar(0x39, 0, 0, 1, 2));  // SQRT vf1.z
                     p.put(1, kLNop);
                     p.put(2, kLNop);
                     // Issued in cycle 3, FSSET lands in cycle 7, the same cycle in which the SQRT
                     // of pair 0 lands. The order within that one cycle decides the result.
                     p.put(3, fsset(0));
                     p.put(4, kWaitq);
                     p.put(5, fsand(2, 0xFFF));
                     p.end(6);
                 },
                 [](const VectorUnit& vu) {
                     EXPECT_EQ(vu.regs().vi[2] & 0x410u, 0x410u);
                 }},
        HandCase{"AWaitqThatWaitsWithoutFlagReads",
                 [](Program& p) {
                     p.k.vf[1][0] = fb(3.0f);
                     p.k.vf[1][1] = fb(-12.0f);
                     p.put(0, div(1, 0, 1, 1), add(XYZW, 3, 1, 1));
                     p.put(1, kWaitq);
                     p.put(2, kLNop, upper(0x1C, XYZW, 5, 1, 0));  // MULq vf5, vf1
                     p.put(3, rsqrt(1, 0, 1, 0));
                     p.put(4, kWaitq);
                     p.put(5, kLNop, upper(0x1C, XYZW, 6, 1, 0));
                     p.end(6);
                 },
                 [](const VectorUnit& vu) {
                     // Q is 3 / -12 = -0.25, and MULq gives 3 x -0.25 = -0.75. No pair here reads
                     // the flags, unlike in the two cases before.
                     EXPECT_EQ(vu.regs().vf[5][0], fb(-0.75f));
                 }},
        HandCase{"LqiAndLqdWithVi0",
                 [](Program& p) {
                     // Every word of the first quadword gets the bytes 1, 2, 3, 4, which read
                     // little-endian as 0x04030201. Register 0 stays zero through both the
                     // increment and the decrement, so LQD has to read this quadword again and not
                     // the one before address 0.
                     for (uint32_t a = 0; a < 16; a += 4) std::memcpy(&p.k.data[a], "\x01\x02\x03\x04", 4);
                     p.put(0, lqi(XYZW, 1, 0));
                     p.put(1, lowerExt(0x36, XYZW, 2, 0));  // LQD vf2, (--vi0)
                     p.end(2);
                 },
                 [](const VectorUnit& vu) {
                     EXPECT_EQ(vu.regs().vi[0], 0u);
                     EXPECT_EQ(vu.regs().vf[1][0], 0x04030201u);
                     EXPECT_EQ(vu.regs().vf[2][0], 0x04030201u);
                 }},
        HandCase{"MoveCopiesTheSpecialMarkAPartialMoveKeepsIt",
                 [](Program& p) {
                     p.k.vf[1][0] = 0x7F800000u;  // exponent 255: an ADD of it clamps
                     p.k.vf[2][0] = fb(1.0f);
                     p.put(0, lowerExt(0x30, XYZW, 3, 1));  // MOVE vf3, vf1
                     p.put(1, lowerExt(0x30, Y, 1, 2));     // MOVE.y vf1, vf2
                     // This writes lane y alone. The mark belongs to lane x of vf1, so an update
                     // that rebuilt it for the whole register would lose it.
                     p.end(2);
                     p.put(6, kLNop, add(XYZW, 4, 3, 0));
                     p.put(7, kLNop, add(XYZW, 5, 1, 0));
                     p.end(8);
                 },
                 [](const VectorUnit& vu) {
                     // An x86 add of 0x7F800000 and 0 gives infinity again. The clamped
                     // 0x7F7FFFFF, the largest finite float, shows that the compiled code knew the
                     // operand needed special treatment.
                     EXPECT_EQ(vu.regs().vf[4][0], 0x7F7FFFFFu);
                     EXPECT_EQ(vu.regs().vf[5][0], 0x7F7FFFFFu);
                 }},
        HandCase{"IswWithMaskXzWritesTheZeroExtendedValue",
                 [](Program& p) {
                     // The upper sixteen bits are set as well, so storing the whole register would
                     // give 0xFFFFFFFF where the zero-extended value is 0x0000FFFF. The store goes
                     // to quadword 3, lanes x and z, at bytes 0x30 and 0x38.
                     p.k.vi[1] = 0xFFFFFFFFu;
                     p.k.vi[2] = 3;
                     p.put(0, lower(0x05, X | Z, 1, 2, 0));  // ISW.xz vi1, 0(vi2)
                     p.end(1);
                 },
                 [](const VectorUnit&) {}},
        HandCase{"AnIlwThatABranchComparesNextIsSeenOld",
                 [](Program& p) {
                     p.k.vi[1] = 7;
                     p.k.vi[2] = 7;
                     // Byte 0x14 is lane y of quadword 1, the word the ILW below loads.
                     p.k.data[0x14] = 9;
                     p.put(0, ilw(Y, 1, 0, 1));     // vi1 = 9 four cycles later
                     p.put(1, ibeq(1, 2, 3));       // stalls, then compares 9 and 7
                     p.put(2, kLNop);
                     p.put(3, iaddiu(3, 0, 1));
                     // 9 and 7 differ, so the branch falls through and pair 3 sets vi3 to 1. Had
                     // it compared the old 7 with 7, it would have jumped to pair 5 and left pair
                     // 3 out.
                     p.end(4);
                 },
                 [](const VectorUnit& vu) { EXPECT_EQ(vu.regs().vi[3], 1u); }},
        HandCase{"AJumpThroughAViAboveThePairCountKeepsOnlyThePairBits",
                 [](Program& p) {
                     // 5 x 2048 + 4 = 10244, and the low eleven bits of that are 4. A jump that
                     // didn't mask the address would look far outside the block table.
                     p.k.vi[1] = 5 * 2048 + 4;                // pair 4 of VU1's 2048
                     p.put(0, lower(0x25, 0, 2, 1, 0));      // JALR vi2, vi1
                     p.put(1, kLNop);
                     p.put(2, iaddiu(3, 0, 1));              // jumped over
                     p.put(3, kLNop);
                     p.put(4, iaddiu(4, 0, 5));
                     p.end(5);
                 },
                 [](const VectorUnit& vu) {
                     EXPECT_EQ(vu.regs().vi[2], 2u) << "the link is the pair after the delay slot";
                     EXPECT_EQ(vu.regs().vi[3], 0u);
                     EXPECT_EQ(vu.regs().vi[4], 5u);
                 }},
        HandCase{"AnIaddiuThenIbneSeeTheOldValueAcrossABlockBoundary",
                 [](Program& p) {
                     p.k.vi[5] = 4;
                     p.k.vi[6] = 4;
                     for (uint32_t n = 0; n < 63; ++n) p.put(n, kLNop);
                     p.put(63, iaddiu(5, 5, 1));  // the last pair of a 64-pair block
                     p.put(64, ibne(6, 5, 2));    // compares the old 4 with 4: not taken
                     p.put(65, kLNop);
                     p.put(66, iaddiu(7, 0, 1));
                     // The branch must see 4 although vi5 already holds 5, so the block ending at
                     // pair 63 has to hand the old value on to the next one. With 5 the branch
                     // would be taken to pair 67, past the write of vi7.
                     p.end(67);
                 },
                 [](const VectorUnit& vu) { EXPECT_EQ(vu.regs().vi[7], 1u); }},
        HandCase{"AnIntegerWriteOvertakesADelayedLoadOnTheScoreboard",
                 [](Program& p) {
                     p.put(0, ilw(X, 3, 0, 0));
                     p.put(1, b(1));               // to pair 3
                     p.put(2, iaddiu(3, 0, 5));    // lands at once, before the load would
                     for (uint32_t n = 3; n < 12; ++n) p.put(n, kLNop);
                     // Far enough on for the load to have landed, had it still been queued. The
                     // sum 5 + 5 = 10 shows it was dropped when the delay slot wrote the same
                     // register. The branch puts that write and this read in different blocks.
                     p.put(12, iadd(4, 3, 3));
                     p.end(13);
                 },
                 [](const VectorUnit& vu) { EXPECT_EQ(vu.regs().vi[4], 10u); }},
        HandCase{"AnAddBeforeAnInterpretedEexpStallsItsRead",
                 [](Program& p) {
                     // The block ends before EEXP; the interpreter reads vf1.x four
                     // cycles after the compiled ADD wrote it.
                     p.k.vf[2][0] = fb(1.0f);
                     p.put(0, kLNop, add(XYZW, 1, 2, 2));
                     // Read one cycle after the ADD issued, vf1.x costs three cycles of waiting.
                     // The interpreter can learn that only from a ready cycle the compiled block
                     // recorded.
                     p.put(1, efu(0x7E, 1, 0));  // EEXP vf1.x
                     p.put(2, kWaitp);
                     p.end(3);
                 },
                 [](const VectorUnit&) {}},
        HandCase{"ThreeLongEfuOperationsWaitPastTheBudget",
                 [](Program& p) {
                     p.k.vf[1][0] = fb(2.0f);
                     p.k.vf[1][1] = fb(3.0f);
                     p.k.vf[1][2] = fb(4.0f);
                     // The second and third operation each wait for the one before, so these few
                     // pairs take far longer than one cycle apiece. Budgets that let the first
                     // pair start can run out during such a wait.
                     for (uint32_t n = 0; n < 3; ++n) p.put(n, efu(0x73, 1, 0));  // ERLENG
                     p.put(3, kWaitp);
                     p.end(4);
                 },
                 [](const VectorUnit&) {}},
        HandCase{"OpmsubWithWWaitsForItsWLanesForTheProductFlags",
                 [](Program& p) {
                     // Lane w stores +0 but takes its product flags from fs.w x ft.w: the
                     // loaded maximum overflows there only once the load has landed.
                     p = Program(0);
                     // With this old value the product in lane w is 1 times the largest float,
                     // which does not overflow. With the loaded word it does, so the sticky
                     // overflow flag tells whether OPMSUB waited for the load.
                     p.k.vf[3][3] = fb(1.0f);
                     p.k.vf[6][3] = 0x7F7FFFFFu;
                     p.putWord(12, 0x7F7FFFFFu);
                     p.put(0, lq(W, 3, 0, 0));
                     p.put(1, kLNop, upper(0x2E, XYZW, 7, 6, 3));  // OPMSUB vf7, vf6, vf3
                     p.end(2);
                 },
                 [](const VectorUnit& vu) {
                     EXPECT_EQ(vu.regs().statusFlag & 0x200u, 0x200u);  // overflow, sticky
                     EXPECT_EQ(vu.regs().vf[7][3], 0u);
                 }},
        HandCase{"ABranchAfterAWriteThatOvertakesALoadSeesTheValueBeforeTheLoad",
                 [](Program& p) {
                     p.k.vi[4] = static_cast<uint32_t>(-2);
                     p.putWord(0, 5);
                     p.put(0, ilw(X, 4, 0, 0));
                     p.put(1, iaddi(4, 0, 7));  // lands before the load, which is dropped
                     p.put(2, ibltz(4, 2));     // the -2 from before both writes: taken
                     p.put(3, kLNop);
                     p.put(4, iaddiu(7, 0, 1));
                     p.end(5);
                 },
                 [](const VectorUnit& vu) {
                     // Taken, the branch goes from pair 2 to pair 5 and misses the write of vi7.
                     // With either the 7 or the loaded 5 it would not have been taken, and vi7
                     // would be 1.
                     EXPECT_EQ(vu.regs().vi[7], 0u);
                     EXPECT_EQ(vu.regs().vi[4], 7u);
                 }},
        HandCase{"AFaultWhileALoadIsInFlightLeavesItQueued",
                 [](Program& p) {
                     faultingTransfer(p);  // halts the unit two cycles after the load
                     p.k.vi[4] = static_cast<uint32_t>(-2);
                     p.putWord(0, 5);
                     // Issued in cycle 1, the load is due in cycle 5. The unit halts at the end of
                     // cycle 2, with the load still on its way.
                     p.put(1, ilw(X, 4, 0, 0));
                     p.put(2, kLNop);
                     p.end(3);
                 },
                 [](const VectorUnit& vu) {
                     // The register holds its old value, the load waits in the queue, as
                     // the stepper leaves a unit that halted (nothing drains).
                     EXPECT_EQ(vu.halted, 1);
                     EXPECT_EQ(vu.regs().vi[4], static_cast<uint32_t>(-2));
                     // Exactly one entry is queued, in slot 0. It is asserted because the next
                     // line reads that slot, whose contents mean nothing while its mask bit is
                     // clear.
                     ASSERT_EQ(vu.viWriteQueueMask, 1u);
                     EXPECT_EQ(vu.viWriteQueue[0].value, 5u);
                 }},
        HandCase{"ATransferFaultInTheEndsDelaySlotLeavesTheEndPending",
                 [](Program& p) {
                     faultingTransfer(p);  // faults in the cycle of the delay slot
                     p.put(1, kLNop, kUNop | kE);
                     p.put(2, kLNop);
                     p.put(3, kLNop);
                 },
                 [](const VectorUnit& vu) {
                     EXPECT_EQ(vu.halted, 1);
                     EXPECT_EQ(vu.regs().endPending, 1);
                     // 0x18 is pair 3 at eight bytes a pair: the delay slot in pair 2 has run, but
                     // the end it leads to has not been carried out.
                     EXPECT_EQ(vu.regs().tpc, 0x18u);
                 }},
        HandCase{"ATransferFaultInABranchsCycleLeavesItPendingAlsoToItsFallThrough",
                 [](Program& p) {
                     faultingTransfer(p);  // faults in the cycle of the branch
                     p.put(1, kLNop);
                     p.put(2, ibeq(0, 0, 1));  // taken, to the pair after its delay slot
                     p.put(3, kLNop);
                     p.end(4);
                 },
                 [](const VectorUnit& vu) {
                     EXPECT_EQ(vu.halted, 1);
                     EXPECT_EQ(vu.regs().branchPending, 1);
                     // 0x20 is pair 4, the target, while the program counter stands at pair 3, the
                     // delay slot. Target and fall-through are the same pair, yet the branch must
                     // still be recorded as pending.
                     EXPECT_EQ(vu.regs().branchTarget, 0x20u);
                     EXPECT_EQ(vu.regs().tpc, 0x18u);
                 }},
        HandCase{"ASecondTransferWaitingPastTheBudgetStaysUnissued",
                 [](Program& p) {
                     // 41 quadwords take 82 cycles: the second XGKICK's wait runs past
                     // every budget that let the block start.
                     p.k.vi[15] = 0x300;
                     // Forty loops of one register each, the last packet of its transfer, with
                     // register code 0xE. Together with the tag that makes the 41 quadwords.
                     const uint64_t tag = 40u | (1ull << 15) | (1ull << 60), regs = 0xE;
                     std::memcpy(&p.k.data[0x3000], &tag, 8);
                     std::memcpy(&p.k.data[0x3008], &regs, 8);
                     p.put(0, xgkick(15));
                     p.put(1, xgkick(15));
                     p.end(2);
                 },
                 [](const VectorUnit&) {}},
        HandCase{"AStoreIntoTheRunningTransferWaitsForItsRead",
                 [](Program& p) {
                     vugen::putPacket(p.k.data);
                     p.k.vi[15] = 0x300;
                     p.k.vi[2] = 0x301;
                     p.k.vf[3][0] = 0x11111111u;
                     p.put(0, xgkick(15));
                     // Register vi2 points at 0x301, the quadword after the tag, which the first
                     // transfer may not have read yet. Written too early, the new value would slip
                     // into the first packet; it belongs to the second XGKICK alone.
                     p.put(1, sq(XYZW, 3, 2, 0));  // the packet's first data quadword
                     p.put(2, kLNop);
                     p.put(3, xgkick(15));
                     p.end(4);
                 },
                 [](const VectorUnit&) {}}),
    [](const testing::TestParamInfo<HandCase>& i) { return std::string(i.param.name); });

// A load in a branch's delay slot, overtaken early in the target block: the branch
// there sees the value from before the load, also when a short budget hands the run to
// the interpreters between the two blocks (the load is queued again there).
TEST(HandProgramsFullBudget, AWriteEarlyInABlockOvertakesALoadOfThePreviousBlock) {
    Program p;
    p.k.vi[4] = static_cast<uint32_t>(-2);
    p.putWord(0, 5);
    p.put(0, b(1));             // to pair 2, which starts a block
    p.put(1, ilw(X, 4, 0, 0));  // delay slot
    p.put(2, iaddi(4, 0, 7));
    // Pair 3 branches to pair 6. Seeing the 7 or the loaded 5 instead of -2 would let pair 5 run
    // and set vi7 to 1.
    p.put(3, ibltz(4, 2));      // the -2 from before the load: taken
    p.put(4, kLNop);
    p.put(5, iaddiu(7, 0, 1));
    p.end(6);
    for (vugen::Road road : {vugen::Road::Compiled, vugen::Road::CompiledAnyBudget}) {
        Compared r(p.k, 0x10000, road);
        ASSERT_EQ(r.difference(), "");
        EXPECT_TRUE(r.ranCompiled());
        EXPECT_EQ(r.compiled.vu.regs().vi[7], 0u);
    }
    // Compiled code is not required here, since a budget this small may leave the whole run to the
    // interpreters. What counts is that the state matches wherever the run is cut.
    for (uint32_t budget = 1; budget <= 40; ++budget) {
        Compared r(p.k, budget);
        EXPECT_EQ(r.difference(), "") << "budget " << budget;
    }
}

// --- the block header, links and the code buffer -------------------------------------------

// A loop of `pairs` pairs from pair 1 (pair 0 runs first on the interpreter, which binds
// the program): NOPs, then B back to pair 1 and its delay slot.
vugen::Case loopProgram(uint32_t pairs) {
    Program p;
    p.put(0, kLNop);
    for (uint32_t n = 1; n + 2 <= pairs; ++n) p.put(n, kLNop);
    // With 10 pairs the branch sits in pair 9 and its offset is -9, counted from the pair after
    // it: 9 + 1 - 9 = 1. The loop block is then pairs 1 to 10. There is no E bit, so the budget
    // alone ends a run.
    p.put(pairs - 1, b(-static_cast<int32_t>(pairs - 1)));
    p.put(pairs, kLNop);
    return p.k;
}

// The limit is strict: with 66 cycles left the ten-pair block is refused, with 67 it is entered.
// Refusal must leave both the cycle count and the program counter alone, so that the interpreter
// can carry on from the same pair, and it is not reported as a stop.
TEST(BlockHeader, ATenPairBlockIsEnteredOnlyWhenItsWorstCaseFitsTheBudget) {
    for (uint32_t left : {65u, 66u, 67u}) {
        vugen::Case k = loopProgram(10);
        vugen::Runner r(k, vugen::Road::Compiled);
        r.start(1);  // the interpreter runs pair 0
        VuJit& j = r.vu.jitState();
        ASSERT_TRUE(j.initialize());
        ASSERT_EQ(r.vu.regs().tpc, 8u);
        const uint64_t before = r.vu.cycle;
        bool stopped = false;
        // The budget is passed as an absolute end cycle, which is why `left` is added to the
        // current one.
        j.run(r.vu, r.data.data(), static_cast<uint32_t>(r.data.size()), 0x4000, 0, before + left, stopped);
        EXPECT_FALSE(stopped);
        if (left <= 66) {
            EXPECT_EQ(r.vu.cycle, before) << left;
            EXPECT_EQ(r.vu.regs().tpc, 8u) << left;
        } else {
            EXPECT_GT(r.vu.cycle, before) << left;
        }
    }
}

TEST(BlockLinks, AJumpToAnUncompiledBlockIsPatchedOnceThatBlockExists) {
    Program p;
    p.put(0, b(9));  // to pair 10
    p.put(1, kLNop);
    p.end(10);
    vugen::Runner r(p.k, vugen::Road::Compiled);
    r.start(0x10000);
    const VuJit& j = r.vu.jitState();
    EXPECT_NE(j.blockTables[0][0], j.compileStub);
    EXPECT_NE(j.blockTables[0][10], j.compileStub);
    // Pair 0 is compiled before pair 10 exists, so its jump first has to wait on this list. An
    // entry left for pair 10 would mean the jump was never patched.
    for (const VuJitLink& l : j.pendingLinks[0]) EXPECT_NE(l.target, 10u);
    // The same program again runs without compiling anything.
    const uint64_t used = j.codeUsed;
    r.start(0x10000);
    EXPECT_EQ(j.codeUsed, used);
}

TEST(BlockLinks, AConditionalBranchToItsOwnFallThroughLinksOnce) {
    Program p;
    // Taken or not, both exits lead to pair 0 + 1 + 1 = 2. They must share a single waiting link.
    p.put(0, ibeq(1, 2, 1));  // target = fall-through = pair 2
    p.put(1, kLNop);
    p.end(2);
    vugen::Runner r(p.k, vugen::Road::Compiled);
    r.start(0x10000);
    // Block 0 waited for block 2 through exactly one link.
    const VuJit& j = r.vu.jitState();
    EXPECT_NE(j.blockTables[0][2], j.compileStub);
    // With the block at pair 2 in place, no exit may be left waiting. A second entry for the same
    // target would show up here.
    EXPECT_TRUE(j.pendingLinks[0].empty());
}

TEST(CodeBuffer, LessThanSixtyFourKibibytesLeftDropsEveryBlockOfBothModes) {
    vugen::Case k = loopProgram(10);
    vugen::Runner r(k, vugen::Road::Compiled);
    r.start(0x10000);
    VuJit& j = r.vu.jitState();
    const int mode = r.vu.preciseMode, other = 1 - mode;
    ASSERT_NE(j.blockTables[mode][1], j.compileStub);
    // The same address is entered in the other mode's table, just to see whether that entry is
    // dropped too. It is never run.
    j.blockTables[other][5] = j.blockTables[mode][1];  // a block of the other mode
    // Leaves 0x8000 bytes, or 32 KiB, half of what compiling a block requires to be free.
    j.codeUsed = j.codeCapacity - 0x8000;
    // Pair 20 lies outside the loop, so compiling it doesn't refill the entry for pair 1 that is
    // checked next.
    void* block = j.compileBlock(r.vu, 20, false);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(j.blockTables[mode][1], j.compileStub);
    EXPECT_EQ(j.blockTables[other][5], j.compileStub);
    // The new block was written near the start of the buffer, not after the old code.
    EXPECT_LT(j.codeUsed, 0x10000u);
}

TEST(CodeBuffer, CompiledBlocksDecodeWithObjdump) {
    // A mix of every kind of pair, in both modes.
    vugen::Choices c(77);
    // Gathered over both rounds, because either program alone may happen to hold no multiply-add.
    bool fused = false;
    for (bool flagReads : {false, true}) {
        vugen::Case k = vugen::makeCase(c, 1, flagReads, 40);
        k.budget1 = 0x10000;
        vugen::Runner r(k, vugen::Road::Compiled);
        r.start(0x10000);
        const VuJit& j = r.vu.jitState();
        // Without any compiled bytes the file would be empty and objdump would find nothing wrong
        // with it.
        ASSERT_GT(j.codeUsed, j.codeResetPoint);
        lqtest::TempDir dir;
        const auto file = dir / "blocks.bin";
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before objdump opens it; a named stream could still hold bytes in its
        // buffer.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(j.codeBase + j.codeResetPoint),
                   static_cast<std::streamsize>(j.codeUsed - j.codeResetPoint));
        const auto out = lqtest::runProcess("/usr/bin/objdump",
                                            {"-D", "-b", "binary", "-mi386:x86-64", "-M", "intel", file.string()});
        ASSERT_EQ(out.exitCode, 0) << out.err;
        // objdump prints "(bad)" for bytes it can't decode. It reads straight through the buffer,
        // so data placed between instructions would be decoded as code as well.
        EXPECT_EQ(out.out.find("(bad)"), std::string::npos) << out.out;
        fused = fused || out.out.find("vfmadd231ps") != std::string::npos ||
                out.out.find("vfnmadd231ps") != std::string::npos;
    }
    // Needs a host with FMA3: without it, multiply-add pairs are not taken into blocks and no
    // fused instruction appears.
    EXPECT_TRUE(fused);
}

}  // namespace
